/*
 * Runs the helper once and reduces the outcome to its standard output or a single HelperError. The
 * order of the checks decides which error wins: the cancel flag before the start, then the start,
 * the wait, the way the run ended, read errors, UTF-8 and last the exit status. Output that is not
 * valid text is therefore an error even after exit 0.
 */
#include "helper_client/process.h"

#include <chrono>

#include "helper_client/replies.h"
#include "domain/text/utf8.h"
#include "support/process/process.h"

namespace helper_client::process {

namespace sp = support::process;

Result<std::string> run(const std::filesystem::path& program, std::span<const std::string> args,
                        std::uint64_t timeout_s, const CancelFlag& cancel, std::string* notices,
                        std::string_view component) {
    const std::string name(component);
    if (cancel.cancelled()) return std::unexpected(HelperError::cancelled());

    sp::Command command{
        .program = program,
        .args = {args.begin(), args.end()},
        .in = sp::Stdio::null,
        .out = sp::Stdio::pipe,
        .err = notices != nullptr ? sp::Stdio::pipe : sp::Stdio::null,
    };
    // The reply is read whole; what comes on standard error is only noted.
    constexpr std::size_t max_notices = 64 * 1024;
    auto child = sp::Child::spawn(command);
    if (!child) return std::unexpected(HelperError::context("启动" + name, child.error()));

    // Seconds beyond what a duration holds simply mean no limit.
    const auto limit = timeout_s > static_cast<std::uint64_t>(std::chrono::seconds::max().count() / 1'000'000'000)
                           ? sp::Deadline::never()
                           : sp::Deadline::after(std::chrono::seconds(timeout_s));
    // With 64-bit seconds, `limit` is finite up to 9223372036 s, about the most that a 64-bit
    // count of nanoseconds holds.
    auto done = child->communicate(limit, sp::Cancel(cancel));
    if (!done) return std::unexpected(HelperError::context("等待" + name, done.error()));

    switch (done->ending) {
        case sp::Ending::cancelled: return std::unexpected(HelperError::cancelled());
        case sp::Ending::timed_out: return std::unexpected(HelperError::failed("系统无响应"));
        case sp::Ending::exited: break;
    }
    // Checked after the switch, so a cancelled or timed-out run is reported as such and not as a
    // read error.
    if (done->io_error) return std::unexpected(HelperError::context("读取" + name + "的结果", done->io_error));
    if (!domain::text::is_valid(done->out)) {
        return std::unexpected(HelperError::context("读取" + name + "的结果",
                                                    std::make_error_code(std::errc::illegal_byte_sequence),
                                                    "stream did not contain valid UTF-8"));
    }
    if (done->status.success()) {
        // Cut before the repair, because the cut can split a multi-byte character. Unlike the
        // reply, bad bytes here do not fail the run.
        if (notices != nullptr) *notices = domain::text::to_valid(std::string_view(done->err).substr(0, max_notices));
        return std::move(done->out);
    }
    // The reason is taken from standard output, which is piped in every run, and not from standard
    // error.
    auto message = read_failure(done->out);
    return std::unexpected(HelperError::failed(message ? std::move(*message) : name + "出错"));
}

}  // namespace helper_client::process
