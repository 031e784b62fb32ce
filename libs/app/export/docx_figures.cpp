/*
 * Draws an SVG with librsvg on a white cairo surface and encodes the pixels as a PNG held in a
 * string. The drawing has to be complete before encode_png reads the surface memory. Failures to
 * parse, size, draw or encode come back as an empty optional, which lets the caller leave out the
 * figure and go on.
 */
#include "app/export/docx_internal.h"

#include <cmath>

#include <cairo.h>
#include <librsvg/rsvg.h>
#include <png.h>
#include <zlib.h>

namespace app::exports::docx {

namespace {

// libpng calls this repeatedly with pieces of the output; the io pointer is the string registered
// through png_set_write_fn, so the pieces gather there in order.
void append_png(png_structp png, png_bytep data, png_size_t length) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

// The opaque surface as an 8-bit RGB PNG. Figures are flat colours on white:
// the "sub" filter and run-length deflate keep them small at a fraction of the
// adaptive filtering's cost, with the same pixels.
std::optional<Png> encode_png(cairo_surface_t* surface) {
    // Cairo may still hold pending drawing, so it is flushed before the memory is read directly.
    cairo_surface_flush(surface);
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* pixels = cairo_image_surface_get_data(surface);
    if (!pixels) return std::nullopt;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return std::nullopt;
    png_infop info = png_create_info_struct(png);
    Png out;
    // One buffer serves all rows, at three bytes a pixel: 1600 pixels take 4800 bytes.
    std::vector<png_byte> row(static_cast<std::size_t>(width) * 3);
    // libpng reports failure by longjmp; nothing with a destructor is made
    // between here and the end of the writing.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return std::nullopt;
    }
    png_set_write_fn(png, &out.bytes, append_png, nullptr);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_set_compression_level(png, 1);
    png_set_compression_strategy(png, Z_RLE);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) {
        // The stride counts bytes and can include padding, so the row offset is added before the
        // cast to 32-bit pixels.
        const auto* line = reinterpret_cast<const std::uint32_t*>(pixels + static_cast<std::ptrdiff_t>(y) * stride);
        for (int x = 0; x < width; ++x) {
            const std::uint32_t p = line[x];  // xRGB in native order
            // The casts keep the low eight bits: 0x00112233 becomes 0x11, 0x22 and 0x33, the order
            // PNG expects.
            row[static_cast<std::size_t>(x) * 3] = static_cast<png_byte>(p >> 16);
            row[static_cast<std::size_t>(x) * 3 + 1] = static_cast<png_byte>(p >> 8);
            row[static_cast<std::size_t>(x) * 3 + 2] = static_cast<png_byte>(p);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// The handle is a GObject, so it is released by dropping its reference, not by delete.
struct GObjectDeleter {
    void operator()(RsvgHandle* h) const { g_object_unref(h); }
};
struct SurfaceDeleter {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoDeleter {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};

}  // namespace

std::optional<Png> rasterise(std::string_view svg) {
    GError* error = nullptr;
    std::unique_ptr<RsvgHandle, GObjectDeleter> handle(
        rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &error));
    if (!handle) {
        if (error) g_error_free(error);
        return std::nullopt;
    }
    gdouble w = 0;
    gdouble h = 0;
    // An SVG sized in percentages has no pixel size of its own and is refused here.
    if (!rsvg_handle_get_intrinsic_size_in_pixels(handle.get(), &w, &h)) return std::nullopt;
    // Rounding gives whole units and the minimum of 1 avoids an empty surface. A width of 640.4
    // becomes 640 and then 1600 pixels.
    const double width = std::max(std::round(w), 1.0);
    const double height = std::max(std::round(h), 1.0);
    const int pw = static_cast<int>(std::round(width * 2.5));
    const int ph = static_cast<int>(std::round(height * 2.5));
    // The limit holds for each side separately: a width of 8000 gives exactly 20000 and passes.
    if (pw > 20000 || ph > 20000) return std::nullopt;

    std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, pw, ph));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
    std::unique_ptr<cairo_t, CairoDeleter> cr(cairo_create(surface.get()));
    // A new surface starts out black, so white is painted first, before the scale is set.
    cairo_set_source_rgb(cr.get(), 1, 1, 1);
    cairo_paint(cr.get());
    // The scale lets the viewport below stay in the SVG's own units while the drawing covers all
    // pw by ph pixels.
    cairo_scale(cr.get(), 2.5, 2.5);
    const RsvgRectangle viewport{0, 0, width, height};
    if (!rsvg_handle_render_document(handle.get(), cr.get(), &viewport, &error)) {
        if (error) g_error_free(error);
        return std::nullopt;
    }
    // The context goes first, so that nothing is drawing on the surface when its pixels are read.
    cr.reset();
    return encode_png(surface.get());
}

}  // namespace app::exports::docx
