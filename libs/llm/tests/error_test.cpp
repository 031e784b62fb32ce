#include "llm/error.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using llm::LlmError;
using llm::LlmErrorClass;

struct TextCase {
    LlmError error;
    std::string text;
    LlmErrorClass app_class;
};

TEST(LlmErrorTest, EveryKindShowsItsFixedChineseText) {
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
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.text) << llm::kind_name(c.error.kind());
        EXPECT_EQ(c.error.app_class(), c.app_class) << llm::kind_name(c.error.kind());
    }
}

TEST(LlmErrorTest, ValuesCompareByKindAndPayload) {
    EXPECT_EQ(LlmError::provider(400, "a"), LlmError::provider(400, "a"));
    EXPECT_NE(LlmError::provider(400, "a"), LlmError::provider(401, "a"));
    EXPECT_NE(LlmError::timeout(), LlmError::connection_lost());
}

}  // namespace
