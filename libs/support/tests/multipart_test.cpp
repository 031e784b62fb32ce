/*
 * Builds multipart forms and reads them back with the test server's parser, so that names, file
 * names, types and bytes must survive the round trip. Other tests look at the raw body for the
 * boundary, and at names that must be refused. as_request joins the two halves by wrapping a form
 * as if it had been received.
 */
#include "support/http/client.h"
#include "support/http/multipart.h"
#include "support/testing/http_server.h"

#include <gtest/gtest.h>

using support::http::MultipartForm;
using support::testing::FormPart;
using support::testing::HttpRequest;

namespace {

HttpRequest as_request(MultipartForm& form) {
    HttpRequest request;
    request.method = "POST";
    // The parser needs this header, as the boundary is announced there.
    request.headers.emplace_back("content-type", form.content_type());
    request.body = form.body();
    return request;
}

}  // namespace

TEST(Multipart, PartsArriveInOrderWithTheirBytes) {
    MultipartForm form;
    // The explicit length of 11 keeps the zero bytes; without it the string would end after
    // "RIFF".
    std::string binary("RIFF\0\r\n--\xff\x00", 11);
    ASSERT_TRUE(form.add_file("file", "audio.wav", "audio/wav", binary));
    ASSERT_TRUE(form.add_text("model", "whisper-1"));
    ASSERT_TRUE(form.add_text("keywords[]", "多行\r\n文本"));
    ASSERT_TRUE(form.add_text("empty", ""));

    const auto parts = support::testing::form_parts(as_request(form));
    ASSERT_TRUE(parts);
    EXPECT_EQ(*parts, (std::vector<FormPart>{
                          {"file", "audio.wav", "audio/wav", binary},
                          {"model", std::nullopt, std::nullopt, "whisper-1"},
                          {"keywords[]", std::nullopt, std::nullopt, "多行\r\n文本"},
                          {"empty", std::nullopt, std::nullopt, ""},
                      }));
}

TEST(Multipart, TheBoundaryOccursOnlyOnTheDelimiterLines) {
    MultipartForm form;
    form.add_text("a", "----kelvary-\r\n--");
    form.add_file("b", "f.bin", "application/octet-stream", std::string(100000, '-'));
    const std::string type = form.content_type();
    const std::string body = form.body();
    const std::string boundary = type.substr(type.find("boundary=") + 9);
    ASSERT_FALSE(boundary.empty());
    std::size_t seen = 0;
    // Going on one character after each hit also counts overlapping ones, so no occurrence inside
    // the long run of dashes is passed over.
    for (auto at = body.find(boundary); at != std::string::npos; at = body.find(boundary, at + 1)) ++seen;
    EXPECT_EQ(seen, 3u) << "two parts and the closing line";
    EXPECT_TRUE(body.ends_with("--" + boundary + "--\r\n"));
}

TEST(Multipart, NamesThatWouldBreakTheirHeaderAreRefused) {
    MultipartForm form;
    EXPECT_FALSE(form.add_text("a\"b", "x"));
    EXPECT_FALSE(form.add_text("a\r\nX-Evil: 1", "x"));
    EXPECT_FALSE(form.add_file("file", "a\".wav", "audio/wav", "x"));
    EXPECT_FALSE(form.add_file("file", "a.wav", "audio/wav\r\nX: y", "x"));
    // Quotes and line breaks matter in a part's header but not in its value, which lies in the
    // body. The refused parts above must leave nothing behind, hence one part below.
    EXPECT_TRUE(form.add_text("fine", "values may hold \" and \r\n"));
    const auto parts = support::testing::form_parts(as_request(form));
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->size(), 1u);
}
