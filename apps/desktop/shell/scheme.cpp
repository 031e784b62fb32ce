/*
 * Answers web view requests for the application scheme from the assets in the config.
 * register_scheme hands WebKit a pointer to the config, and on_request gets it back with each
 * request, decodes the path, asks assets::serve for a response and wraps body, status and headers
 * in WebKit objects. The config is only read here.
 */
#include "scheme.h"

#include <string>

#include <webkit2/webkit2.h>

#include "assets/serve.h"
#include "config.h"
#include "domain/text/percent.h"

namespace shell::scheme {

namespace {

void free_string(gpointer data) { delete static_cast<std::string*>(data); }

void on_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto& config = *static_cast<const config::Config*>(data);
    const char* raw = webkit_uri_scheme_request_get_path(request);
    // A path that does not decode (a broken escape, a NUL) names no file:
    // the entry page answers.
    using domain::text::Malformed;
    using domain::text::Plus;
    using domain::text::Zero;
    const std::string path =
        domain::text::percent_decode(raw != nullptr ? raw : "/", Plus::literal, Malformed::reject, Zero::reject)
            .value_or("/");
    assets::Response response = assets::serve(config, *config.assets, path, assets::random_nonce);

    // The string moves to the heap because WebKit may read the stream after this function returns.
    // The GBytes points into it without a copy and calls free_string when its last reference goes.
    auto* body = new std::string(std::move(response.body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(), free_string, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* answer =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
    webkit_uri_scheme_response_set_content_type(answer, response.media_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", response.media_type.c_str());
    for (const auto& [name, value] : response.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    // Takes ownership of headers, so they are not freed below, unlike the other three objects,
    // whose local references are dropped.
    webkit_uri_scheme_response_set_http_headers(answer, headers);
    webkit_uri_scheme_request_finish_with_response(request, answer);
    g_object_unref(answer);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace

void register_scheme(WebKitWebContext* context, const config::Config& config) {
    const std::string scheme(config::app_scheme);
    // The const cast only fits the gpointer parameter; on_request reads the config as const. The
    // null destroy callback leaves ownership of the config with the caller.
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_request, const_cast<config::Config*>(&config),
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace shell::scheme
