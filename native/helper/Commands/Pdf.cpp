#include "Commands/Pdf.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "Support/PdfText.h"

namespace helper::commands::pdf {

namespace fs = std::filesystem;

namespace {

// Paper and margins in points.
constexpr double paper_width = 595.28;
constexpr double paper_height = 841.89;
constexpr double margin_top = 46;
constexpr double margin_bottom = 46;
constexpr double margin_left = 50;
constexpr double margin_right = 50;
// The view the page is laid out in, in points.
constexpr int view_width = 660;
constexpr int view_height = 934;
// The whole job has the time-out from the start of the load.
constexpr guint job_timeout_s = 60;
// Asked of the loaded page in a script world of the helper's own: resolves
// once every font the page uses is loaded (images are by the time the load
// has finished), with the page's text: each text node outside the head and
// the language it is in, one pair after the other.
constexpr const char* laid_out_check = R"js(await document.fonts.ready;
const texts = [];
const walker = document.createTreeWalker(document.documentElement, NodeFilter.SHOW_TEXT);
for (let node = walker.nextNode(); node; node = walker.nextNode()) {
  const parent = node.parentElement;
  if (!parent || parent.closest('head, style, script, template, noscript')) continue;
  texts.push(parent.closest('[lang]')?.lang ?? '', node.data);
}
return texts;)js";
constexpr const char* check_world = "kelvary-print";

struct GFree {
    void operator()(void* p) const { g_free(p); }
};
using GString = std::unique_ptr<char, GFree>;

template <class T>
struct ObjectUnref {
    void operator()(T* object) const { g_object_unref(object); }
};

// WebKit, GTK and the processes WebKit starts write warnings to standard
// error; a successful run leaves it empty. Standard error points at
// /dev/null while this lives (the processes WebKit starts inherit that).
class QuietStandardError {
public:
    QuietStandardError() {
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null < 0) return;
        m_saved = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
        if (m_saved >= 0) ::dup2(null, 2);
        ::close(null);
    }
    QuietStandardError(const QuietStandardError&) = delete;
    QuietStandardError& operator=(const QuietStandardError&) = delete;
    ~QuietStandardError() {
        if (m_saved < 0) return;
        ::dup2(m_saved, 2);
        ::close(m_saved);
    }

private:
    int m_saved = -1;
};

// The pairs of language and text in the check's answer.
std::vector<support::glyph_text::Run> texts_of(JSCValue* value) {
    std::vector<support::glyph_text::Run> runs;
    if (!jsc_value_is_array(value)) return runs;
    std::unique_ptr<JSCValue, ObjectUnref<JSCValue>> length(jsc_value_object_get_property(value, "length"));
    const auto count = static_cast<guint>(jsc_value_to_double(length.get()));
    for (guint i = 0; i + 1 < count; i += 2) {
        std::unique_ptr<JSCValue, ObjectUnref<JSCValue>> language(jsc_value_object_get_property_at_index(value, i));
        std::unique_ptr<JSCValue, ObjectUnref<JSCValue>> text(jsc_value_object_get_property_at_index(value, i + 1));
        GString language_text(jsc_value_to_string(language.get()));
        GString text_text(jsc_value_to_string(text.get()));
        runs.push_back({language_text ? language_text.get() : "", text_text ? text_text.get() : ""});
    }
    return runs;
}

// One print job: an off-screen window holding the web view, the load, the
// delayed print and the time-out. Everything runs on the main thread; the
// first outcome ends the job and later ones are ignored.
class PagePrinter {
public:
    explicit PagePrinter(fs::path output);
    PagePrinter(const PagePrinter&) = delete;
    PagePrinter& operator=(const PagePrinter&) = delete;
    ~PagePrinter();

    // Loads the page and runs the main loop until the PDF has been written
    // or the job has failed.
    Result<void> print(const std::string& html, const std::string& base_uri);
    // The page's text as it was laid out, once printed.
    const std::vector<support::glyph_text::Run>& laid_out() const { return m_laid_out; }

private:
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer self);
    static void on_laid_out(GObject* web, GAsyncResult* result, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self);
    static gboolean on_timeout(gpointer self);
    static void on_print_finished(WebKitPrintOperation*, gpointer self);
    static gboolean on_print_failed(WebKitPrintOperation*, GError*, gpointer self);

    void start_printing();
    void finish(std::optional<Error> error);

    fs::path m_output;
    GtkWidget* m_window = nullptr;
    WebKitWebView* m_web = nullptr;
    WebKitPrintOperation* m_operation = nullptr;
    GMainLoop* m_loop = nullptr;
    // Cancelled when the printer goes, so that a late answer finds nothing.
    GCancellable* m_checking = nullptr;
    guint m_timeout_source = 0;
    bool m_committed = false;
    bool m_print_failed = false;
    // Set by the first outcome; the error when it was a failure.
    bool m_done = false;
    std::optional<Error> m_error;
    std::vector<support::glyph_text::Run> m_laid_out;
};

PagePrinter::PagePrinter(fs::path output) : m_output(std::move(output)) {
    m_window = gtk_offscreen_window_new();
    gtk_window_set_default_size(GTK_WINDOW(m_window), view_width, view_height);
    m_web = WEBKIT_WEB_VIEW(webkit_web_view_new());
    // The page is a document to print, not a program: its scripts, event
    // attributes and javascript: links are dropped as it is parsed, and it
    // may not navigate anywhere once shown. Scripting itself stays on for the
    // helper's own readiness check, which runs in a world of its own.
    WebKitSettings* settings = webkit_web_view_get_settings(m_web);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_enable_javascript_markup(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    m_checking = g_cancellable_new();
    gtk_widget_set_size_request(GTK_WIDGET(m_web), view_width, view_height);
    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_web));
    // An off-screen window is never shown on the screen; realising it lays
    // the view out at its size.
    gtk_widget_show_all(m_window);
    g_signal_connect(m_web, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(m_web, "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(m_web, "decide-policy", G_CALLBACK(on_decide_policy), this);
    m_loop = g_main_loop_new(nullptr, FALSE);
}

PagePrinter::~PagePrinter() {
    g_cancellable_cancel(m_checking);
    g_object_unref(m_checking);
    if (m_timeout_source != 0) g_source_remove(m_timeout_source);
    if (m_operation != nullptr) {
        g_signal_handlers_disconnect_by_data(m_operation, this);
        g_object_unref(m_operation);
    }
    g_signal_handlers_disconnect_by_data(m_web, this);
    gtk_widget_destroy(m_window);
    g_main_loop_unref(m_loop);
}

Result<void> PagePrinter::print(const std::string& html, const std::string& base_uri) {
    webkit_web_view_load_html(m_web, html.c_str(), base_uri.c_str());
    m_timeout_source = g_timeout_add_seconds(job_timeout_s, on_timeout, this);
    if (!m_done) g_main_loop_run(m_loop);
    if (m_error) return std::unexpected(*m_error);
    return {};
}

void PagePrinter::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* printer = static_cast<PagePrinter*>(self);
    if (event == WEBKIT_LOAD_COMMITTED) printer->m_committed = true;
    if (event != WEBKIT_LOAD_FINISHED || printer->m_done) return;
    // Printed as soon as the page says its fonts are in, not after a guess.
    webkit_web_view_call_async_javascript_function(printer->m_web, laid_out_check, -1, nullptr, check_world, nullptr,
                                                   printer->m_checking, on_laid_out, printer);
}

gboolean PagePrinter::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer self) {
    auto* printer = static_cast<PagePrinter*>(self);
    // A failure before the page was committed has no answer of its own: the
    // job ends by its time-out.
    if (printer->m_committed) {
        printer->finish(helper_error("排版失败", error != nullptr && error->message != nullptr ? error->message : ""));
    }
    // Handled: no error page is loaded (and printed) in its place.
    return TRUE;
}

void PagePrinter::on_laid_out(GObject* web, GAsyncResult* result, gpointer self) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(web), result, &error);
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_clear_error(&error);
    if (value != nullptr) {
        if (!cancelled) static_cast<PagePrinter*>(self)->m_laid_out = texts_of(value);
        g_object_unref(value);
    }
    // Cancelled: the printer is gone. A check that could not run still
    // follows a finished load, so the page is printed all the same.
    if (!cancelled) static_cast<PagePrinter*>(self)->start_printing();
}

gboolean PagePrinter::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                       gpointer self) {
    const auto* printer = static_cast<PagePrinter*>(self);
    // The page's own load is decided before it is committed; after that
    // nothing (a refresh, a frame's javascript: link) goes anywhere.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
        (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && printer->m_committed)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

gboolean PagePrinter::on_timeout(gpointer self) {
    auto* printer = static_cast<PagePrinter*>(self);
    printer->m_timeout_source = 0;
    printer->finish(helper_error("导出 PDF 超时"));
    return G_SOURCE_REMOVE;
}

void PagePrinter::start_printing() {
    if (m_done) return;
    std::unique_ptr<GtkPrintSettings, ObjectUnref<GtkPrintSettings>> settings(gtk_print_settings_new());
    // GTK's print-to-file printer writes the PDF at the output URI.
    gtk_print_settings_set_printer(settings.get(), "Print to File");
    GString uri(g_filename_to_uri(m_output.c_str(), nullptr, nullptr));
    gtk_print_settings_set(settings.get(), GTK_PRINT_SETTINGS_OUTPUT_URI, uri ? uri.get() : "");
    gtk_print_settings_set(settings.get(), GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");

    std::unique_ptr<GtkPageSetup, ObjectUnref<GtkPageSetup>> page(gtk_page_setup_new());
    GtkPaperSize* paper = gtk_paper_size_new_custom("kelvary-a4", "A4", paper_width, paper_height, GTK_UNIT_POINTS);
    gtk_page_setup_set_paper_size(page.get(), paper);
    gtk_paper_size_free(paper);
    gtk_page_setup_set_orientation(page.get(), GTK_PAGE_ORIENTATION_PORTRAIT);
    gtk_page_setup_set_top_margin(page.get(), margin_top, GTK_UNIT_POINTS);
    gtk_page_setup_set_bottom_margin(page.get(), margin_bottom, GTK_UNIT_POINTS);
    gtk_page_setup_set_left_margin(page.get(), margin_left, GTK_UNIT_POINTS);
    gtk_page_setup_set_right_margin(page.get(), margin_right, GTK_UNIT_POINTS);

    m_operation = webkit_print_operation_new(m_web);
    webkit_print_operation_set_print_settings(m_operation, settings.get());
    webkit_print_operation_set_page_setup(m_operation, page.get());
    g_signal_connect(m_operation, "finished", G_CALLBACK(on_print_finished), this);
    g_signal_connect(m_operation, "failed", G_CALLBACK(on_print_failed), this);
    // No dialog: the page is printed with these settings.
    webkit_print_operation_print(m_operation);
}

gboolean PagePrinter::on_print_failed(WebKitPrintOperation*, GError*, gpointer self) {
    auto* printer = static_cast<PagePrinter*>(self);
    printer->m_print_failed = true;
    printer->finish(helper_error("导出 PDF 失败"));
    return FALSE;
}

void PagePrinter::on_print_finished(WebKitPrintOperation*, gpointer self) {
    auto* printer = static_cast<PagePrinter*>(self);
    std::error_code error;
    const bool written = !printer->m_print_failed && fs::is_regular_file(printer->m_output, error);
    printer->finish(written ? std::nullopt : std::optional<Error>(helper_error("导出 PDF 失败")));
}

void PagePrinter::finish(std::optional<Error> error) {
    if (m_done) return;
    m_done = true;
    m_error = std::move(error);
    g_main_loop_quit(m_loop);
}

Result<std::string> read_page(const fs::path& input) {
    gchar* contents = nullptr;
    gsize length = 0;
    GError* error = nullptr;
    if (!g_file_get_contents(input.c_str(), &contents, &length, &error)) {
        std::string cause = error != nullptr ? error->message : "";
        g_clear_error(&error);
        return std::unexpected(helper_error("无法读取导出内容", cause));
    }
    GString owned(contents);
    if (!g_utf8_validate(contents, static_cast<gssize>(length), nullptr)) {
        return std::unexpected(helper_error("无法读取导出内容", "文件不是有效的 UTF-8 文本"));
    }
    return std::string(contents, length);
}

}  // namespace

Result<void> print_file(const fs::path& input, const fs::path& output) {
    std::error_code ignored;
    const fs::path input_path = fs::absolute(input, ignored);
    const std::string html = HELPER_TRY(read_page(input_path));
    const fs::path output_path = fs::absolute(output, ignored);

    QuietStandardError quiet;
    // No accessibility bus is wanted for a window nobody sees.
    ::setenv("NO_AT_BRIDGE", "1", 0);
    if (!gtk_init_check(nullptr, nullptr)) {
        return std::unexpected(helper_error("导出 PDF 失败", "无法启动排版引擎：没有可用的图形显示"));
    }

    // Relative links in the page load from the folder of the input.
    GString folder_uri(g_filename_to_uri(input_path.parent_path().c_str(), nullptr, nullptr));
    std::string base_uri = folder_uri ? folder_uri.get() : "file:///";
    if (!base_uri.ends_with("/")) base_uri += "/";

    std::vector<support::glyph_text::Run> laid_out;
    {
        PagePrinter printer(output_path);
        HELPER_CHECK(printer.print(html, base_uri));
        laid_out = printer.laid_out();
    }
    // Readers must get the text as written, and a valid creation date.
    return support::pdf_text::mend(output_path, std::time(nullptr), laid_out);
}

Result<void> run(const cli::Pdf& args) { return print_file(args.input, args.output); }

}  // namespace helper::commands::pdf
