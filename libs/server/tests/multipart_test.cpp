// The multipart/form-data reader over bodies handed over in pieces of every
// size, the boundary of a Content-Type, header parameters and the decoding
// of text parts.

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "server/http/charset.h"
#include "server/http/multipart.h"

namespace server::http {
namespace {

using multipart::PartHead;
using multipart::Reader;

// A body handed over in pieces of `size` bytes, ending as `ending` says.
class Pieces final : public BodyReader {
public:
    // Copies the body into owned pieces, the last one possibly shorter: 10 bytes in pieces of 4
    // give 4, 4 and 2. An empty body gives no pieces, so the first read already returns the
    // ending. The size must be above zero, or the loop never advances.
    Pieces(std::string_view body, std::size_t size, Piece::Kind ending = Piece::Kind::end) : m_ending(ending) {
        for (std::size_t i = 0; i < body.size(); i += size) m_pieces.emplace_back(body.substr(i, size));
    }
    Piece read() override {
        ++reads;
        // Once the pieces are used up, every further read repeats the same ending.
        if (m_pieces.empty()) return Piece{m_ending, {}};
        Piece piece{Piece::Kind::data, std::move(m_pieces.front())};
        m_pieces.pop_front();
        return piece;
    }
    // Counts all calls, those that return the ending included, so a test can see how far ahead the
    // reader pulls.
    int reads = 0;

private:
    std::deque<std::string> m_pieces;
    Piece::Kind m_ending;
};

// Holds a part's head and its joined data, so whole lists compare with ==. An absent field differs
// from an empty one.
struct Part {
    std::optional<std::string> name, file_name, content_type;
    std::string data;
    bool operator==(const Part&) const = default;
};

// Every part, or none when the reader found the body broken.
std::optional<std::vector<Part>> parse(std::string_view body, std::size_t piece, std::string_view boundary = "XyZ",
                                       BodyReader::Piece::Kind ending = BodyReader::Piece::Kind::end) {
    Pieces pieces(body, piece, ending);
    Reader reader(pieces, boundary);
    std::vector<Part> parts;
    for (;;) {
        // The result has two layers: an empty outer one means a broken body, an empty inner one
        // means the parts have ended properly.
        auto next = reader.next_part();
        if (!next) return std::nullopt;
        if (!*next) return parts;
        Part part{(*next)->name, (*next)->file_name, (*next)->content_type, {}};
        for (;;) {
            auto data = reader.read();
            // A break inside a part discards the parts already gathered, so a truncated body never
            // passes for a shorter form.
            if (!data) return std::nullopt;
            // Empty data marks the end of this part, not of the body; a part without content gives
            // it on the first read.
            if (data->empty()) break;
            // The delimiter "\r\n--XyZ" is 7 bytes, so text held back as its possible start still
            // fits in the slack of 8.
            EXPECT_LE(data->size(), piece + 8) << "a piece of data no larger than the body's pieces";
            part.data += *data;
        }
        parts.push_back(std::move(part));
    }
}

// The second part's data is full of near misses: one dash too few, a space after the dashes, and a
// last letter that differs. The line break before a real boundary belongs to the boundary, so the
// title is "周会" without "\r\n", while the break that opens the second part's data is kept.
const std::string form =
    "preamble to ignore\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"title\"\r\n"
    "\r\n"
    "周会\r\n"
    "--XyZ  \t\r\n"  // transport padding
    "content-disposition: form-data; name=\"file\"; filename=\"a;b \\\"c\\\".m4a\"\r\n"
    "Content-Type: audio/mp4\r\n"
    "\r\n"
    "\r\n-XyZ not a boundary: the text goes on\r\n-- XyZ\r\n--XyY\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"empty\"\r\n"
    "\r\n"
    "\r\n"
    "--XyZ--\r\n"
    "epilogue\r\n";

TEST(Multipart, ReadsEveryPartWhateverThePieces) {
    const std::vector<Part> expected{
        {"title", std::nullopt, std::nullopt, "周会"},
        {"file", "a;b \"c\".m4a", "audio/mp4", "\r\n-XyZ not a boundary: the text goes on\r\n-- XyZ\r\n--XyY"},
        {"empty", std::nullopt, std::nullopt, ""},
    };
    // Each size puts the first cut at another byte, so boundaries, heads and multibyte characters
    // are all split somewhere. The last size hands over the body whole.
    for (std::size_t piece = 1; piece <= form.size(); ++piece) {
        const auto parts = parse(form, piece);
        ASSERT_TRUE(parts) << "pieces of " << piece;
        EXPECT_EQ(*parts, expected) << "pieces of " << piece;
    }
}

TEST(Multipart, TheFirstBoundaryMayOpenTheBodyAndPartsMayBeSkipped) {
    // There is no preamble and no line break after the closing boundary, and both must be
    // accepted. The first part's 100000 bytes span more than 24 pieces of 4096, so skipping it
    // takes many reads.
    const std::string body =
        "--b\r\nContent-Disposition: form-data; name=\"skip\"\r\n\r\n" + std::string(100000, 'x') +
        "\r\n--b\r\nContent-Disposition: form-data; name=\"keep\"\r\n\r\nyes\r\n--b--";
    Pieces pieces(body, 4096);
    Reader reader(pieces, "b");
    auto first = reader.next_part();
    // Both layers are checked, because the next line dereferences both.
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->name, "skip");
    auto second = reader.next_part();  // reads past the first part's data
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*second)->name, "keep");
    EXPECT_EQ(reader.read(), "yes");
    // The end of the data is reported separately, after the read that returned "yes".
    EXPECT_EQ(reader.read(), "");
    auto end = reader.next_part();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
}

TEST(Multipart, BrokenBodiesAreTold) {
    // A complete, valid head, so the cases that begin with it fail only through what follows.
    const std::string head = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.mp3\"\r\n\r\n";
    struct Case {
        std::string body;
        BodyReader::Piece::Kind ending;
        const char* note;
    };
    // A body counts as whole only once the closing "--XyZ--" has come. In the second case the
    // part's data is complete, but a plain boundary promises another head. The last case runs past
    // max_head_bytes without the blank line that ends a head.
    const Case cases[] = {
        {head + "half of the file", BodyReader::Piece::Kind::end, "the body ends inside a part"},
        {head + "all of it\r\n--XyZ\r\n", BodyReader::Piece::Kind::end, "the body ends before the next head"},
        {head + "all of it", BodyReader::Piece::Kind::broken, "the connection broke"},
        {"no boundary at all", BodyReader::Piece::Kind::end, "no boundary"},
        {"", BodyReader::Piece::Kind::end, "an empty body"},
        {"--XyZ garbage\r\n", BodyReader::Piece::Kind::end, "text after the boundary"},
        {"--XyZ\r\n" + std::string(multipart::max_head_bytes + 10, 'h'), BodyReader::Piece::Kind::end,
         "a head without end"},
    };
    // Small sizes split the boundary and the head, while 1000 hands the short bodies over at once;
    // the verdict must not depend on it.
    for (const auto& c : cases)
        for (std::size_t piece : {1u, 7u, 1000u}) EXPECT_FALSE(parse(c.body, piece, "XyZ", c.ending)) << c.note;
}

TEST(Multipart, OnlyOnePieceIsAskedForAtATime) {
    const std::string body = "--b\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n" +
                             std::string(10 * 65536, 'z') + "\r\n--b--";
    Pieces pieces(body, 65536);
    Reader reader(pieces, "b");
    ASSERT_TRUE(reader.next_part());
    // Counts the non-empty reads of data, to compare with the pieces pulled from the body.
    int pieces_read = 0;
    // A failed read also ends this loop without a failure of its own; the final count catches a
    // stop that came too early.
    while (auto data = reader.read()) {
        if (data->empty()) break;
        ++pieces_read;
        // The reader holds no more than the piece it has just taken.
        EXPECT_LE(pieces.reads, pieces_read + 2);
    }
    EXPECT_GE(pieces_read, 10);
}

TEST(Multipart, BoundaryOfTheContentType) {
    struct Case {
        std::optional<std::string> header;
        std::optional<std::string> boundary;
    };
    // The media type and the parameter name match in any case, and a quoted value may hold spaces
    // and semicolons. A missing or empty boundary, another media type, a non-ASCII or control
    // character in the value, or no header at all gives none.
    const Case cases[] = {
        {"multipart/form-data; boundary=abc", "abc"},
        {"Multipart/Form-Data;boundary=\"a b;c\"", "a b;c"},
        {"multipart/form-data; charset=utf-8; BOUNDARY=x", "x"},
        {"multipart/form-data;\tboundary=x", "x"},
        {"multipart/form-data", std::nullopt},
        {"multipart/form-data; boundary=", std::nullopt},
        {"multipart/form-data; boundary=\"\"", std::nullopt},
        {"multipart/mixed; boundary=x", std::nullopt},
        {"application/json", std::nullopt},
        {"multipart/form-data; boundary=é", std::nullopt},
        {"multipart/form-data; boundary=a\x7f", std::nullopt},
        {"multipart form-data; boundary=x", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(multipart::boundary_of(c.header), c.boundary) << c.header.value_or("(none)");
}

TEST(Multipart, HeaderParameters) {
    using multipart::parameter;
    // The lookup takes the whole parameter name, so the earlier "name" isn't mistaken for
    // "filename".
    EXPECT_EQ(parameter("form-data; name=\"a\"; filename=\"b.mp3\"", "filename"), "b.mp3");
    EXPECT_EQ(parameter("form-data; NAME=title", "name"), "title");
    // The extended filename* wins over the plain one, and its percent escapes are decoded as
    // UTF-8: %E5%91%A8 is 周 and %E4%BC%9A is 会.
    EXPECT_EQ(parameter("form-data; filename=\"x.mp3\"; filename*=UTF-8''%E5%91%A8%E4%BC%9A.m4a", "filename"),
              "周会.m4a");
    // An extended value in a character set that isn't taken is passed over in favour of the plain
    // filename.
    EXPECT_EQ(parameter("form-data; filename=\"x.mp3\"; filename*=latin1''abc", "filename"), "x.mp3");
    // The value breaks off within an escape and there is no plain filename to fall back on, so the
    // result is none rather than half a name.
    EXPECT_EQ(parameter("form-data; filename*=UTF-8''%E5%9", "filename"), std::nullopt);
    EXPECT_EQ(parameter("form-data; name=\"周会\"", "name"), "周会");
    EXPECT_EQ(parameter("form-data", "name"), std::nullopt);
}

TEST(Charset, TextPartsAreDecodedInTheirOwnCharacterSet) {
    struct Case {
        std::string bytes;
        std::optional<std::string> content_type;
        std::string text;
    };
    // Without a usable charset the bytes are read as UTF-8, and bad bytes become U+FFFD instead of
    // failing. In GBK 0x81 opens a two-byte character that a space can't complete, so only 0x81 is
    // replaced and the space stays. Read as UTF-8, 0xD6 and 0xDC each open a sequence that is
    // never completed, which gives two replacements.
    const Case cases[] = {
        {"\xd6\xdc\xbb\xe1", "text/plain; charset=gbk", "周会"},
        {"\xd6\xdc\xbb\xe1", "text/plain; charset=\"GB18030\"", "周会"},
        {"\xd6\xdc\x81\x20", "text/plain; charset=gbk", "周\xef\xbf\xbd "},
        {"caf\xe9", "text/plain; charset=iso-8859-1", "café"},
        {"周会", std::nullopt, "周会"},
        {"周\xff", "text/plain", "周\xef\xbf\xbd"},
        {"周会", "text/plain; charset=no-such-charset", "周会"},
        {"\xd6\xdc", "text/plain; charset=utf-8", "\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_text(c.bytes, c.content_type), c.text) << c.content_type.value_or("-");
}

}  // namespace
}  // namespace server::http
