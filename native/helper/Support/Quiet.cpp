/*
 * Swaps GLib's log writer, print and printerr handlers for functions that discard their input;
 * G_LOG_WRITER_HANDLED tells GLib an entry is dealt with.
 */
#include "Support/Quiet.h"

#include <glib.h>

namespace helper::support {

namespace {

GLogWriterOutput drop_log(GLogLevelFlags, const GLogField*, gsize, gpointer) { return G_LOG_WRITER_HANDLED; }

void drop_text(const gchar*) {}

}  // namespace

void silence_library_logging() {
    g_log_set_writer_func(drop_log, nullptr, nullptr);
    g_set_printerr_handler(drop_text);
    g_set_print_handler(drop_text);
}

}  // namespace helper::support
