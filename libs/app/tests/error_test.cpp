/*
 * Checks how failures from SQLite, JSON, file operations, the language model and speech become one
 * AppError with a kind, a text for the user and, for internal errors, a separate cause. Most tests
 * are tables: a row holds an input and the expected result, and a loop converts the row and
 * compares. The file tests also capture the log, since some errors must leave a warning and others
 * must leave nothing. A small chain of functions shows how APP_TRY hands a failure up to the
 * caller.
 */
#include "app/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "llm/error.h"
#include "log_capture.h"
#include "speech/error.h"

using app::AppError;
using app::error::FileContext;
using app::error::Kind;
using app::error::SqliteError;

// An internal error shows a fixed sentence in place of its own text: "boom" must not reach the
// user. Cancelled also has a fixed text, since its factory takes no message.
TEST(AppError, DisplayTextsFollowTheKind) {
    struct Case {
        AppError error;
        Kind kind;
        std::string display;
    };
    const Case cases[] = {
        {AppError::not_found("会议不存在或已删除"), Kind::NotFound, "会议不存在或已删除"},
        {AppError::invalid("名称不能为空"), Kind::Invalid, "名称不能为空"},
        {AppError::conflict("会议正在录音"), Kind::Conflict, "会议正在录音"},
        {AppError::permission("无权限"), Kind::Permission, "无权限"},
        {AppError::not_configured("未选择模型"), Kind::NotConfigured, "未选择模型"},
        {AppError::unavailable("模型输出格式不符"), Kind::Unavailable, "模型输出格式不符"},
        {AppError::cancelled(), Kind::Cancelled, "已取消"},
        {AppError::internal("数据库", "boom"), Kind::Internal, "发生未知错误"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind) << c.display;
        EXPECT_EQ(c.error.display(), c.display);
        // Comparing two booleans checks both directions: an internal error must have a cause, and
        // another kind must not have one.
        EXPECT_EQ(c.error.cause() != nullptr, c.kind == Kind::Internal) << c.display;
    }
}

TEST(AppError, DebugFormNamesTheKindAndQuotesTheMessage) {
    EXPECT_EQ(AppError::cancelled().debug(), "Cancelled");
    EXPECT_EQ(AppError::invalid("名称不能为空").debug(), "Invalid(\"名称不能为空\")");
    // The input holds a quote, a backslash and a line break. Each comes out escaped, so the debug
    // form stays on one line.
    EXPECT_EQ(AppError::conflict("a\"b\\c\nd").debug(), "Conflict(\"a\\\"b\\\\c\\nd\")");
    // An internal error prints its context and cause without quotes, unlike the kinds that carry a
    // user message.
    const std::string internal = AppError::internal("数据库", "SQLite error 5: database is locked").debug();
    EXPECT_EQ(internal, "Internal(数据库: SQLite error 5: database is locked)");
}

TEST(AppError, SqliteErrorsBecomeInternalExceptAFullDisk) {
    struct Case {
        SqliteError error;
        Kind kind;
        std::string display;
    };
    // SQLite keeps the primary code in the low byte of an extended code. 13 | (1 << 8) is 269, and
    // 269 & 0xFF is 13 again, so it must count as a full disk too. 2067 is 19 + (8 << 8), a
    // constraint failure, and stays internal.
    const Case cases[] = {
        {{13, "database or disk is full"}, Kind::Unavailable, "保存失败：磁盘空间不足"},
        {{13 | (1 << 8), "extended full"}, Kind::Unavailable, "保存失败：磁盘空间不足"},
        {{5, "database is locked"}, Kind::Internal, "发生未知错误"},              // busy
        {{6, "database table is locked"}, Kind::Internal, "发生未知错误"},       // locked
        {{2067, "UNIQUE constraint failed"}, Kind::Internal, "发生未知错误"},    // constraint
        {{11, "database disk image is malformed"}, Kind::Internal, "发生未知错误"},
        {{0, "Query returned no rows"}, Kind::Internal, "发生未知错误"},         // never NotFound
    };
    for (const auto& c : cases) {
        const AppError e = AppError::from_sqlite(c.error);
        EXPECT_EQ(e.kind(), c.kind) << c.error.message;
        EXPECT_EQ(e.display(), c.display) << c.error.message;
        if (c.kind == Kind::Internal) {
            // The assertion ends the test here on a null cause, because the next lines dereference
            // it.
            ASSERT_NE(e.cause(), nullptr);
            EXPECT_EQ(e.cause()->context(), "数据库");
            // Only a substring is required, so the cause may hold more than the SQLite message,
            // such as the code.
            EXPECT_NE(e.cause()->cause().find(c.error.message), std::string::npos);
        }
    }
}

// The parser's text is kept word for word in the cause for diagnosis, while the user sees only the
// general sentence.
TEST(AppError, JsonErrorsBecomeInternalWithContextJson) {
    const AppError e = AppError::from_json(domain::json::Error{"EOF while parsing a value at line 1 column 1"});
    EXPECT_EQ(e.kind(), Kind::Internal);
    EXPECT_EQ(e.display(), "发生未知错误");
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_EQ(e.cause()->context(), "JSON");
    EXPECT_EQ(e.cause()->cause(), "EOF while parsing a value at line 1 column 1");
}

TEST(FileContext, FileErrorsBecomeUnavailableWithPhraseAndReason) {
    struct Case {
        int errnum;
        std::string what;
        std::string message;
        // True where the conversion must also write a warning to the log.
        bool logged;
    };
    // The message is the action, then 失败：, then the reason. EPERM and EACCES share one reason, as
    // do ENOSPC and EDQUOT. EISDIR has no wording of its own here and reads like EIO, a disk read
    // or write error.
    const Case cases[] = {
        {ENOENT, "读取录音", "读取录音失败：文件或文件夹不存在", false},
        {EPERM, "删除录音", "删除录音失败：无访问权限", false},
        {EACCES, "删除录音", "删除录音失败：无访问权限", false},
        {EROFS, "保存录音", "保存录音失败：位置只读", false},
        {ENOSPC, "保存录音", "保存录音失败：磁盘空间不足", false},
        {EDQUOT, "保存录音", "保存录音失败：磁盘空间不足", false},
        {ENAMETOOLONG, "导出", "导出失败：文件名过长", false},
        {EMFILE, "导出", "导出失败：同时打开的文件过多", true},
        {ENFILE, "导出", "导出失败：同时打开的文件过多", true},
        {EIO, "保存录音", "保存录音失败：磁盘读写错误", true},
        {EISDIR, "读取备份", "读取备份失败：磁盘读写错误", true},
    };
    for (const auto& c : cases) {
        // A new capture for each row makes the counts below start from zero.
        app::testing::LogCapture logs;
        // Error codes with equal numbers but different categories do not compare equal, so the
        // same errno is tried in both categories and must give the same result.
        for (const auto& code : {std::error_code(c.errnum, std::generic_category()),
                                 std::error_code(c.errnum, std::system_category())}) {
            const AppError e = FileContext::doing(code, c.what);
            EXPECT_EQ(e.kind(), Kind::Unavailable) << c.message;
            EXPECT_EQ(e.message(), c.message);
        }
        // Two categories mean two conversions, hence two warnings for a logged row and none for
        // the others.
        EXPECT_EQ(logs.count(spdlog::level::warn), c.logged ? 2u : 0u) << c.message;
        if (c.logged) {
            EXPECT_EQ(logs.count(spdlog::level::warn, c.what + "失败 error="), 2u);
        }
        // The total equals the number of warnings, so nothing was logged at another level either.
        EXPECT_EQ(logs.records().size(), c.logged ? 2u : 0u);
    }
}

TEST(FileContext, ReadingADirectoryAsAFileLogsOneWarning) {
    app::testing::LogCapture logs;
    const auto dir = std::filesystem::temp_directory_path();
    std::error_code ec;
    (void)std::filesystem::file_size(dir, ec);  // a folder has no file size: EISDIR
    ASSERT_TRUE(ec);
    // This overload takes a whole result instead of an error code: a failure is translated, and a
    // value is handed on as it is.
    const auto r = FileContext::doing(app::error::FileResult<int>(std::unexpected(ec)), "读取录音");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "读取录音失败：磁盘读写错误");
    EXPECT_EQ(logs.count(spdlog::level::warn), 1u);
}

TEST(FileContext, SuccessPassesThrough) {
    const auto r = FileContext::doing(app::error::FileResult<int>(7), "读取录音");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 7);
}

namespace {

app::Result<int> half(int v) {
    if (v % 2) return std::unexpected(AppError::invalid("odd"));
    return v / 2;
}
// A Result<void> has no value to return, so empty braces stand for success.
app::Result<void> non_negative(int v) {
    if (v < 0) return std::unexpected(AppError::invalid("negative"));
    return {};
}
// With 8 the steps give 4 and then 2. With 6 the first half gives 3, and the second call fails
// with "odd". APP_TRY serves both as a plain statement for the void result and as an expression
// that yields the value.
app::Result<int> quarter(int v) {
    APP_TRY(non_negative(v));
    const int h = APP_TRY(half(v));
    return APP_TRY(half(h));
}

}  // namespace

TEST(AppTry, ReturnsTheFirstFailure) {
    EXPECT_EQ(quarter(8).value(), 2);
    EXPECT_EQ(quarter(6).error().message(), "odd");
    // half accepts -4, so the message proves that the sign check returned before any halving.
    EXPECT_EQ(quarter(-4).error().message(), "negative");
}

TEST(AppError, LanguageModelErrorsKeepTheirTextAndMapByKind) {
    using llm::LlmError;
    struct Case {
        LlmError error;
        Kind kind;
    };
    // Causes in the setup, such as a missing key, an unknown model or a tool without login, map to
    // NotConfigured. Limits, network trouble and unusable answers map to Unavailable.
    const Case cases[] = {
        {LlmError::missing_key(), Kind::NotConfigured},
        {LlmError::no_model(), Kind::NotConfigured},
        {LlmError::bad_base_url("ftp://x"), Kind::NotConfigured},
        {LlmError::invalid_key(), Kind::NotConfigured},
        {LlmError::key_not_allowed(), Kind::NotConfigured},
        {LlmError::quota(), Kind::NotConfigured},
        {LlmError::rate_limited(), Kind::Unavailable},
        {LlmError::model_not_found("gpt-x"), Kind::NotConfigured},
        {LlmError::not_llm_endpoint(), Kind::NotConfigured},
        {LlmError::unreachable("api.example.com"), Kind::Unavailable},
        {LlmError::local_server_down("Ollama"), Kind::Unavailable},
        {LlmError::timeout(), Kind::Unavailable},
        {LlmError::connection_lost(), Kind::Unavailable},
        {LlmError::overloaded(), Kind::Unavailable},
        {LlmError::context_too_long(), Kind::Unavailable},
        {LlmError::output_truncated(), Kind::Unavailable},
        {LlmError::refused(), Kind::Unavailable},
        {LlmError::repetition(), Kind::Unavailable},
        {LlmError::empty(), Kind::Unavailable},
        {LlmError::provider(502, "bad gateway"), Kind::Unavailable},
        {LlmError::tools_unsupported(), Kind::Unavailable},
        {LlmError::cancelled(), Kind::Cancelled},
        {LlmError::tool_missing("Codex"), Kind::NotConfigured},
        {LlmError::not_logged_in("Claude Code", "claude"), Kind::NotConfigured},
        {LlmError::tool_failed("boom", "Codex"), Kind::Unavailable},
    };
    // Guards the table: adding or removing a row fails here until the number is changed as well.
    ASSERT_EQ(std::size(cases), 25u);
    for (const auto& c : cases) {
        const AppError e = AppError::from_llm(c.error);
        EXPECT_EQ(e.kind(), c.kind) << c.error.message();
        // The message of a cancelled error is not compared; its display text is checked after the
        // loop.
        if (c.kind != Kind::Cancelled) {
            EXPECT_EQ(e.message(), c.error.message());
        }
    }
    EXPECT_EQ(AppError::from_llm(LlmError::cancelled()).display(), "已取消");
    EXPECT_EQ(AppError::from_llm(LlmError::rate_limited()).display(), "请求过于频繁，已被服务商限流");
    EXPECT_EQ(AppError::from_llm(LlmError::invalid_key()).display(), "API 密钥无效");
}

TEST(AppError, SpeechErrorsKeepTheirTextAndMapByKind) {
    using speech::SpeechError;
    struct Case {
        SpeechError error;
        Kind kind;
    };
    // Bad audio counts as Invalid, like a wrong choice of input, while engine, helper, cloud and
    // download failures are Unavailable.
    const Case cases[] = {
        {SpeechError::permission("需要麦克风权限"), Kind::Permission},
        {SpeechError::not_configured("未安装模型"), Kind::NotConfigured},
        {SpeechError::engine("识别意外中断"), Kind::Unavailable},
        {SpeechError::helper_missing(), Kind::Unavailable},
        {SpeechError::helper("录音组件出错"), Kind::Unavailable},
        {SpeechError::audio("未录到声音"), Kind::Invalid},
        {SpeechError::cloud(true, "云端转写失败"), Kind::Unavailable},
        {SpeechError::download("模型文件不完整"), Kind::Unavailable},
        {SpeechError::invalid("至少选择一路声音"), Kind::Invalid},
        {SpeechError::context_errno("保存模型", ENOSPC), Kind::Unavailable},
        {SpeechError::cancelled(), Kind::Cancelled},
    };
    for (const auto& c : cases) {
        const AppError e = AppError::from_speech(c.error);
        EXPECT_EQ(e.kind(), c.kind) << c.error.display();
        // Unlike the language model table, this comparison includes the cancelled row, so both
        // types must show the same text for it.
        EXPECT_EQ(e.display(), c.error.display());
    }
    EXPECT_EQ(AppError::from_speech(SpeechError::helper_missing()).message(), "录音组件缺失：需重新安装 Kelvary");
}
