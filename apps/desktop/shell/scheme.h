#pragma once

// The application URL scheme (config::app_scheme): serves the embedded front
// end to the program's web views with its media types and policy header.

typedef struct _WebKitWebContext WebKitWebContext;

namespace shell::config {
struct Config;
}

namespace shell::scheme {

// Registers the scheme on `context` as secure and CORS-enabled. `config`
// must outlive the context.
void register_scheme(WebKitWebContext* context, const config::Config& config);

}  // namespace shell::scheme
