// The yardstick of the start-up benchmark: the least GTK and WebKitGTK
// program that shows a window loading the same front end, read from a folder
// through a scheme of its own. Prints "loaded" once the page has loaded.
//
//   kelvary-bench-baseline <folder>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

// Set once in main before the page loads. Request paths begin with a slash, so it is joined
// without one: "/tmp/dist" and "/index.html" give "/tmp/dist/index.html".
std::string folder;

// Matches the suffix with regard to case; an unlisted one such as ".woff2" gets the generic binary
// type.
const char* media_type(const std::string& path) {
    auto ends = [&](const char* s) { return path.size() >= std::strlen(s) && path.ends_with(s); };
    if (ends(".html")) return "text/html";
    if (ends(".js")) return "text/javascript";
    if (ends(".css")) return "text/css";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    if (ends(".webp")) return "image/webp";
    return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path == "/" || path.empty()) path = "/index.html";
    std::ifstream in(folder + path, std::ios::binary);
    if (!in) {
        // A path without a file, such as the front end's own route "/settings", gets the index
        // page. `path` changes too, so that the type sent is text/html.
        path = "/index.html";
        in.open(folder + path, std::ios::binary);
    }
    const std::string body(std::istreambuf_iterator<char>(in), {});
    // The stream may be read after this function returns, when `body` is gone, so it gets its own
    // copy, which g_free releases with the stream.
    GInputStream* stream = g_memory_input_stream_new_from_data(g_memdup2(body.data(), body.size()),
                                                               static_cast<gssize>(body.size()), g_free);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body.size()), media_type(path));
    g_object_unref(stream);
}

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    std::printf("loaded\n");
    // Output to a pipe is buffered in blocks; without the flush the benchmark waiting for this
    // line would not see it while the window stays open.
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    folder = argv[1];
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "bench", serve, nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1180, 780);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://localhost/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
