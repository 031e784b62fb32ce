// Build step: turns the front end's build folder into the C++ source of the
// embedded bundle (assets/bundle.h).
//
//   kelvary-pack-assets --dir <folder> --icon <32x32.png> --out <bundle.cpp>
//
// Every file becomes an entry keyed by its path from the folder root with a
// leading "/", compressed with Brotli; every script module's SHA-256 goes into
// the sorted hash list; every HTML page's inline scripts into its own list.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include "assets/bundle.h"
#include "assets/script_hash.h"
#include "domain/text/utf8.h"

namespace fs = std::filesystem;

namespace {

struct File {
    std::string key;
    std::string plain;
    std::string packed;
};

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "kelvary-pack-assets: %s\n", message.c_str());
    std::exit(1);
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read " + path.string());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string compress(const std::string& plain) {
    std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 16, '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                               reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data()))) {
        fail("compression failed");
    }
    out.resize(size);
    return out;
}

// The hashes of the inline <script> elements of a page (those without src).
std::vector<std::string> inline_script_hashes(const std::string& html) {
    std::vector<std::string> hashes;
    const std::string text = domain::text::to_lower_ascii(html);
    std::size_t at = 0;
    while ((at = text.find("<script", at)) != std::string::npos) {
        const auto tag_end = text.find('>', at);
        if (tag_end == std::string::npos) break;
        const std::string_view tag(text.data() + at, tag_end - at);
        const auto close = text.find("</script", tag_end);
        if (close == std::string::npos) break;
        const bool external = tag.find(" src=") != std::string_view::npos || tag.find("\tsrc=") != std::string_view::npos ||
                              tag.find("\nsrc=") != std::string_view::npos;
        if (!external) hashes.push_back(shell::assets::script_source(std::string_view(html).substr(tag_end + 1, close - tag_end - 1)));
        at = close;
    }
    std::sort(hashes.begin(), hashes.end());
    return hashes;
}

// A C++ string literal of any bytes, split into lines.
void literal(std::ostream& out, std::string_view bytes) {
    out << '"';
    std::size_t column = 0;
    for (unsigned char c : bytes) {
        if (column >= 120) {
            out << "\"\n    \"";
            column = 0;
        }
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
            out << static_cast<char>(c);
            column += 1;
        } else {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\%03o", c);
            out << escape;
            column += 4;
        }
    }
    out << '"';
}

std::string icon_rgba(const fs::path& png, int& width, int& height) {
    GError* error = nullptr;
    GdkPixbuf* loaded = gdk_pixbuf_new_from_file(png.c_str(), &error);
    if (loaded == nullptr) {
        const std::string message = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        fail("cannot read the icon " + png.string() + ": " + message);
    }
    GdkPixbuf* rgba = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
    g_object_unref(loaded);
    width = gdk_pixbuf_get_width(rgba);
    height = gdk_pixbuf_get_height(rgba);
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
    std::string out;
    out.reserve(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        out.append(reinterpret_cast<const char*>(pixels) + static_cast<std::ptrdiff_t>(y) * stride,
                   static_cast<std::size_t>(width) * 4);
    }
    g_object_unref(rgba);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path dir, icon, output;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        if (flag == "--dir") dir = argv[i + 1];
        else if (flag == "--icon") icon = argv[i + 1];
        else if (flag == "--out") output = argv[i + 1];
        else fail("unknown option " + std::string(flag));
    }
    if (dir.empty() || icon.empty() || output.empty()) fail("usage: --dir <folder> --icon <png> --out <file>");
    if (!fs::is_directory(dir)) fail("no such folder: " + dir.string());

    std::vector<File> files;
    for (const auto& item : fs::recursive_directory_iterator(dir)) {
        if (!item.is_regular_file()) continue;
        const std::string relative = fs::relative(item.path(), dir).generic_string();
        if (relative.starts_with('.') || relative.find("/.") != std::string::npos) continue;
        files.push_back({"/" + relative, read_all(item.path()), {}});
    }
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });
    if (files.size() >= 65535) fail("too many files");
    if (std::none_of(files.begin(), files.end(), [](const File& f) { return f.key == "/index.html"; })) {
        fail("the folder has no index.html");
    }

    std::vector<std::string> script_hashes;
    std::map<std::string, std::vector<std::string>> pages;
    for (File& f : files) {
        f.packed = compress(f.plain);
        if (f.key.ends_with(".js") || f.key.ends_with(".mjs")) script_hashes.push_back(shell::assets::script_source(f.plain));
        if (f.key.ends_with(".html")) pages[f.key] = inline_script_hashes(f.plain);
    }
    std::sort(script_hashes.begin(), script_hashes.end());

    std::size_t slot_count = 2;
    while (slot_count < files.size() * 2) slot_count *= 2;
    std::vector<std::uint16_t> slots(slot_count, 0);
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::size_t s = shell::assets::hash_key(files[i].key) & (slot_count - 1);
        while (slots[s] != 0) s = (s + 1) & (slot_count - 1);
        slots[s] = static_cast<std::uint16_t>(i + 1);
    }

    int icon_width = 0, icon_height = 0;
    const std::string icon_bytes = icon_rgba(icon, icon_width, icon_height);

    std::ostringstream out;
    out << "// Generated by kelvary-pack-assets from the front end's build. Do not edit.\n"
        << "#include <array>\n#include <cstdint>\n#include <string_view>\n\n"
        << "#include \"assets/bundle.h\"\n\nnamespace shell::assets {\n\nnamespace {\n\n"
        << "using namespace std::string_view_literals;\n\n";
    std::size_t plain_total = 0, packed_total = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        out << "constexpr char data_" << i << "[] = ";
        literal(out, files[i].packed);
        out << ";\n";
        plain_total += files[i].plain.size();
        packed_total += files[i].packed.size();
    }
    out << "\nconstexpr std::array<Entry, " << files.size() << "> entries{{\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
        out << "    {";
        literal(out, files[i].key);
        out << "sv, {data_" << i << ", sizeof data_" << i << " - 1}, " << files[i].plain.size() << "u},\n";
    }
    out << "}};\n\nconstexpr std::array<std::uint16_t, " << slots.size() << "> slots{";
    for (std::size_t i = 0; i < slots.size(); ++i) out << (i ? ", " : "") << slots[i];
    out << "};\n\nconstexpr std::array<std::string_view, " << script_hashes.size() << "> script_hashes{\n";
    for (const std::string& h : script_hashes) {
        out << "    ";
        literal(out, h);
        out << "sv,\n";
    }
    out << "};\n\n";
    std::size_t page_index = 0;
    for (const auto& [key, hashes] : pages) {
        out << "constexpr std::array<std::string_view, " << hashes.size() << "> page_" << page_index++ << "{";
        for (const std::string& h : hashes) {
            literal(out, h);
            out << "sv, ";
        }
        out << "};\n";
    }
    out << "\nconstexpr std::array<PageHashes, " << pages.size() << "> pages{{\n";
    page_index = 0;
    for (const auto& [key, hashes] : pages) {
        out << "    {";
        literal(out, key);
        out << "sv, page_" << page_index++ << "},\n";
    }
    out << "}};\n\nconstexpr char icon[] = ";
    literal(out, icon_bytes);
    out << ";\n\n}  // namespace\n\n"
        << "// " << files.size() << " files, " << plain_total << " bytes, " << packed_total << " compressed.\n"
        << "const Bundle& embedded() {\n"
        << "    static constexpr Bundle bundle{entries, slots, script_hashes, pages, {icon, sizeof icon - 1}, "
        << icon_width << ", " << icon_height << "};\n"
        << "    return bundle;\n}\n\n}  // namespace shell::assets\n";

    const std::string text = out.str();
    std::error_code ignored;
    fs::create_directories(output.parent_path(), ignored);
    const fs::path temporary = output.string() + ".tmp";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file << text;
        if (!file) fail("cannot write " + temporary.string());
    }
    fs::rename(temporary, output);
    return 0;
}
