/*
 * Pins the texts users see when a model call fails, and the routes that lead to them. The first
 * tests build LlmError values directly and check message, class and equality. The later ones start
 * from raw evidence (an HTTP status with its body, an error code inside a reply, or a transport
 * failure) and expect the matching text. Free text from a provider is cleaned before it becomes
 * part of a message. Messages are compared whole, so a change of wording in the library must be
 * made here too.
 */
#include "llm/error.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "support/http/client.h"

namespace {

using llm::LlmError;
using llm::LlmErrorClass;

// One error with the exact message it must show and the coarse class the application sees. A new
// kind of error needs a row of its own, since nothing here walks the enum.
struct TextCase {
    LlmError error;
    std::string text;
    LlmErrorClass app_class;
};

TEST(LlmErrorTest, EveryKindShowsItsFixedChineseText) {
    // not_configured covers what the user has to put right first, such as key, model, address,
    // balance or login; a failed or unusable answer counts as unavailable, and cancelling has a
    // class to itself. The two provider rows differ in status: 418 is shown in brackets, while 0
    // means there is no status and drops the brackets.
    const std::vector<TextCase> cases{
        {LlmError::missing_key(), "未填写 API 密钥", LlmErrorClass::not_configured},
        {LlmError::no_model(), "未选择模型", LlmErrorClass::not_configured},
        {LlmError::bad_base_url("ftp://x"), "接口地址无效：ftp://x，须以 http:// 或 https:// 开头", LlmErrorClass::not_configured},
        {LlmError::invalid_key(), "API 密钥无效", LlmErrorClass::not_configured},
        {LlmError::key_not_allowed(), "API 密钥无权使用所选模型", LlmErrorClass::not_configured},
        {LlmError::quota(), "账户余额或额度不足", LlmErrorClass::not_configured},
        {LlmError::rate_limited(), "请求过于频繁，已被服务商限流", LlmErrorClass::unavailable},
        {LlmError::model_not_found("gpt-x"), "模型不存在：gpt-x", LlmErrorClass::not_configured},
        {LlmError::not_llm_endpoint(), "接口地址有误：不是大模型接口", LlmErrorClass::not_configured},
        {LlmError::unreachable("api.example.com"), "无法连接 api.example.com", LlmErrorClass::unavailable},
        {LlmError::local_server_down("localhost:11434"), "本机模型服务未运行（localhost:11434）", LlmErrorClass::unavailable},
        {LlmError::timeout(), "模型响应超时", LlmErrorClass::unavailable},
        {LlmError::connection_lost(), "连接中断", LlmErrorClass::unavailable},
        {LlmError::overloaded(), "服务商繁忙", LlmErrorClass::unavailable},
        {LlmError::context_too_long(), "内容超出模型的上下文长度", LlmErrorClass::unavailable},
        {LlmError::output_truncated(), "输出达到模型上限，内容不完整", LlmErrorClass::unavailable},
        {LlmError::refused(), "模型拒绝回答", LlmErrorClass::unavailable},
        {LlmError::repetition(), "模型输出重复，已停止", LlmErrorClass::unavailable},
        {LlmError::empty(), "模型未返回内容", LlmErrorClass::unavailable},
        {LlmError::provider(418, "teapot"), "服务商返回错误（418）：teapot", LlmErrorClass::unavailable},
        {LlmError::provider(0, "odd"), "服务商返回错误：odd", LlmErrorClass::unavailable},
        {LlmError::tools_unsupported(), "模型不支持工具调用", LlmErrorClass::unavailable},
        {LlmError::cancelled(), "已取消", LlmErrorClass::cancelled},
        {LlmError::tool_missing("Codex"), "未找到 Codex，请先安装", LlmErrorClass::not_configured},
        {LlmError::not_logged_in("Codex", "codex login"), "Codex 未登录，请在终端运行 codex login 完成登录", LlmErrorClass::not_configured},
        {LlmError::tool_failed("坏了", "自定义工具"), "自定义工具 报错：坏了", LlmErrorClass::unavailable},
        {LlmError::exhausted(), "本机资源不足：同时打开的文件过多，请稍后再试", LlmErrorClass::unavailable},
    };
    for (const auto& c : cases) {
        // The kind is printed on failure because the rows carry no other label.
        EXPECT_EQ(c.error.message(), c.text) << llm::kind_name(c.error.kind());
        EXPECT_EQ(c.error.app_class(), c.app_class) << llm::kind_name(c.error.kind());
    }
}

TEST(LlmErrorTest, ValuesCompareByKindAndPayload) {
    EXPECT_EQ(LlmError::provider(400, "a"), LlmError::provider(400, "a"));
    // Only the status differs here, so equality has to look at the payload and not just at the
    // kind.
    EXPECT_NE(LlmError::provider(400, "a"), LlmError::provider(401, "a"));
    EXPECT_NE(LlmError::timeout(), LlmError::connection_lost());
}

}  // namespace

namespace {

using llm::error::clean_detail;

// A reply as it comes off the wire, and the message it must turn into.
struct StatusCase {
    std::uint16_t status;
    std::string body;
    std::string text;
};

TEST(LlmErrorClassification, StatusAndBodyGiveTheFixedTexts) {
    // The body can overrule the status: 403 normally means the key may not use the model, but with
    // the code insufficient_quota it reads as an empty account. A 404 blames the model if the JSON
    // says so and the address if the body is a web page. The message is found under error.message,
    // a plain error string, message, msg or detail, and also when the object sits inside an array.
    // Not every 5xx means a busy provider: 599 keeps its number and body text.
    const std::vector<StatusCase> cases{
        {401, "anything", "API 密钥无效"},
        {400, R"({"error":{"message":"Authentication Fails"}})", "API 密钥无效"},
        {400, R"({"error":{"message":"bad api_key"}})", "API 密钥无效"},
        {400, R"({"error":{"message":"something else   went\nwrong"}})", "服务商返回错误（400）：something else went wrong"},
        {404, R"({"error":{"message":"The model does not exist"}})", "模型不存在：my-model"},
        {404, "<html><body>Not Found</body></html>", "接口地址有误：不是大模型接口"},
        {403, R"({"error":{"message":"x","code":"insufficient_quota"}})", "账户余额或额度不足"},
        {403, R"({"error":{"message":"no access"}})", "API 密钥无权使用所选模型"},
        {400, R"([{"error":{"message":"This model's maximum context length is 8192 tokens"}}])", "内容超出模型的上下文长度"},
        {418, "  \n <html>teapot</html>", "服务商返回错误（418）：返回了网页而非接口响应"},
        {529, "", "服务商繁忙"},
        {500, "", "服务商繁忙"},
        {502, "", "服务商繁忙"},
        {503, "", "服务商繁忙"},
        {599, "oops", "服务商返回错误（599）：oops"},
        {302, "", "接口地址有误：不是大模型接口"},
        {405, "", "接口地址有误：不是大模型接口"},
        {402, "", "账户余额或额度不足"},
        {408, "", "模型响应超时"},
        {504, "", "模型响应超时"},
        {413, "", "内容超出模型的上下文长度"},
        {429, "", "请求过于频繁，已被服务商限流"},
        {400, R"({"message":"账户余额不足"})", "账户余额或额度不足"},
        {400, R"({"error":"model_not_found"})", "模型不存在：my-model"},
        {400, R"({"msg":"prompt is too long"})", "内容超出模型的上下文长度"},
        {422, R"({"detail":"bad thing"})", "服务商返回错误（422）：bad thing"},
        {400, R"({"error":{"message":"x","type":"invalid_request_error","code":"context_length_exceeded"}})", "内容超出模型的上下文长度"},
        {400, R"({"code":"model_not_found","message":"m"})", "模型不存在：my-model"},
    };
    for (const auto& c : cases) {
        // The model name passed in is the one the text shows, which is why the model_not_found
        // rows expect my-model although their bodies never mention it.
        EXPECT_EQ(llm::error::from_status(c.status, c.body, "my-model", std::nullopt).message(), c.text)
            << c.status << " " << c.body;
    }
}

TEST(LlmErrorClassification, OnlyTheMessageGoesIntoAProviderDetail) {
    // The code may help to choose the kind, but an unknown one such as weird_code must not leak
    // into the text.
    const auto e = llm::error::from_status(400, R"({"error":{"message":"bad thing","code":"weird_code"}})", "m", std::nullopt);
    EXPECT_EQ(e.message(), "服务商返回错误（400）：bad thing");
}

TEST(LlmErrorClassification, ReplyCodesChooseAStatusWhenThereIsNone) {
    struct Case {
        std::optional<std::string> code;
        std::uint16_t status;
        std::string text;
    };
    // Status 0 means the reply carried none, so the code picks the error. Codes match by exact
    // case: Overloaded_Error is as unknown as whatever, and both end as a 400 with the message. A
    // real status wins over the code, so overloaded_error with 429 reads as rate limited.
    const std::vector<Case> cases{
        {"overloaded_error", 0, "服务商繁忙"},
        {"api_error", 0, "服务商繁忙"},
        {"server_error", 0, "服务商繁忙"},
        {"rate_limit_error", 0, "请求过于频繁，已被服务商限流"},
        {"rate_limit_exceeded", 0, "请求过于频繁，已被服务商限流"},
        {"authentication_error", 0, "API 密钥无效"},
        {"Overloaded_Error", 0, "服务商返回错误（400）：boom"},
        {"whatever", 0, "服务商返回错误（400）：boom"},
        {std::nullopt, 0, "服务商返回错误（400）：boom"},
        {"overloaded_error", 429, "请求过于频繁，已被服务商限流"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(llm::error::from_reply({"boom", c.status, c.code}, "m", std::nullopt).message(), c.text)
            << c.code.value_or("none");
    }
}

TEST(LlmErrorClassification, DetailsAreCleanedMaskedAndCut) {
    // Runs of white space shrink to one blank and the ends are trimmed; the ideographic space
    // U+3000 counts as white space too.
    EXPECT_EQ(clean_detail("  a \t\n b\u3000c  ", std::nullopt), "a b c");
    EXPECT_EQ(clean_detail("key sk-123456 and sk-123456", std::string_view("sk-123456")), "key *** and ***");
    // Five characters are too few for a key to be masked, while the nine-character key above is
    // replaced wherever it occurs.
    EXPECT_EQ(clean_detail("key 12345 stays", std::string_view("12345")), "key 12345 stays");
    EXPECT_EQ(clean_detail("\n<!doctype html>", std::nullopt), "返回了网页而非接口响应");
    // The limit is 200 characters: exactly 200 pass unchanged, and 201 become the first 200 plus
    // an ellipsis.
    const std::string two_hundred(200, 'x');
    EXPECT_EQ(clean_detail(two_hundred, std::nullopt), two_hundred);
    EXPECT_EQ(clean_detail(two_hundred + "y", std::nullopt), two_hundred + "…");
    // The limit counts characters, not bytes. Each of these takes three bytes in UTF-8, so 201 of
    // them are 603 bytes and the cut must fall at byte 600, between two characters.
    std::string chinese;
    for (int i = 0; i < 201; ++i) chinese += "错";
    const auto cut = clean_detail(chinese, std::nullopt);
    EXPECT_EQ(cut, chinese.substr(0, 600) + "…");
}

TEST(LlmErrorClassification, ConnectFailuresNameTheEndpoint) {
    // A loopback host, by name or as bracketed IPv6, means the local model server is not running;
    // other hosts are merely unreachable. Text that does not parse as a URL is shown as it stands.
    EXPECT_EQ(llm::error::connect_failed("http://localhost:11434/v1").message(), "本机模型服务未运行（localhost:11434）");
    EXPECT_EQ(llm::error::connect_failed("https://api.example.com/v1").message(), "无法连接 api.example.com");
    EXPECT_EQ(llm::error::connect_failed("http://[::1]:8080").message(), "本机模型服务未运行（[::1]:8080）");
    EXPECT_EQ(llm::error::connect_failed("not a url").message(), "无法连接 not a url");
    // The label is host and port only, with the host in lower case.
    EXPECT_EQ(llm::error::endpoint_label("https://API.Example.com:8443/x"), "api.example.com:8443");
}

TEST(LlmErrorClassification, TransportFailuresFollowLibcurlCodes) {
    using support::http::ErrorKind;
    struct Case {
        ErrorKind kind;
        std::string text;
    };
    const std::vector<Case> cases{
        {ErrorKind::invalid_request, "API 密钥无效"},
        {ErrorKind::connect_failed, "无法连接 api.example.com"},
        {ErrorKind::timeout, "模型响应超时"},
        {ErrorKind::connection_lost, "连接中断"},
        {ErrorKind::other, "连接中断"},
        {ErrorKind::cancelled, "已取消"},
        {ErrorKind::exhausted, "本机资源不足：同时打开的文件过多，请稍后再试"},
    };
    for (const auto& c : cases) {
        // Only the kind is set, so the text cannot depend on the remaining fields.
        support::http::Error e;
        e.kind = c.kind;
        EXPECT_EQ(llm::error::from_http(e, "https://api.example.com/v1").message(), c.text);
    }
    // A local model that is serving is not blamed for this machine's limits.
    support::http::Error none_left{ErrorKind::exhausted, 7, 0, "Couldn't connect to server (Too many open files)"};
    EXPECT_EQ(llm::error::from_http(none_left, "http://localhost:11434/v1").kind(), llm::LlmErrorKind::exhausted);
}

TEST(LlmErrorClassification, UndecodableRepliesSayWhatToCheck) {
    // The parser's complaint is cleaned like any other detail: the double blank shrinks and the
    // key turns into three asterisks. There is no status to show, so no number appears.
    EXPECT_EQ(llm::error::undecodable("bad  json sk-abcdef", std::string_view("sk-abcdef")).message(),
              "服务商返回错误：回复的格式无法识别，请检查接口地址和协议是否与该服务一致（bad json ***）");
}

}  // namespace
