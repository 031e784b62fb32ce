#pragma once

// Sets (or, with nullptr, removes) an environment variable for the scope,
// putting back what was there. TZ is applied at once. Tests only: the
// environment is the whole process's.

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>
#include <string_view>

namespace support::testing {

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : m_name(name) {
        if (const char* old = std::getenv(name)) m_old = old;  // `name` may go before this guard
        set(value);
    }
    ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
    ScopedEnv(const char* name, const std::optional<std::string>& value)
        : ScopedEnv(name, value ? value->c_str() : nullptr) {}
    ~ScopedEnv() { set(m_old ? m_old->c_str() : nullptr); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void set(const char* value) {
        if (value) ::setenv(m_name.c_str(), value, 1);
        else ::unsetenv(m_name.c_str());
        if (m_name == "TZ") ::tzset();
    }

    std::string m_name;
    std::optional<std::string> m_old;
};

}  // namespace support::testing
