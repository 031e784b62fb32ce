#pragma once

// Sets (or, with nullptr, removes) an environment variable for a scope,
// putting back what was there. TZ is applied at once.

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>
#include <string_view>

namespace support::testing {

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : m_name(name) {
        if (const char* old = ::getenv(name)) m_old = old;
        set(value);
    }
    ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
    ~ScopedEnv() { set(m_old ? m_old->c_str() : nullptr); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void set(const char* value) {
        if (value) ::setenv(m_name, value, 1);
        else ::unsetenv(m_name);
        if (std::string_view(m_name) == "TZ") ::tzset();
    }

    const char* m_name;
    std::optional<std::string> m_old;
};

}  // namespace support::testing
