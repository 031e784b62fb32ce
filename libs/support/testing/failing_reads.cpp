/*
 * Makes reads fail on purpose by means of seccomp filters. One filter has the kernel return an
 * error for read(2) directly; the other passes directory reads and closes to a helper thread,
 * which decides each call in answer(). An installed filter cannot be taken off again, so
 * in_a_copy() forks, applies the filter and runs the body in the child, and brings the outcome
 * back as an exit code.
 */
#include "support/testing/failing_reads.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace support::testing {

namespace {

#if defined(__x86_64__)
constexpr unsigned this_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned this_arch = AUDIT_ARCH_AARCH64;
#else
// No known architecture: install() refuses, because the system call numbers could not be checked
// against it.
constexpr unsigned this_arch = 0;
#endif

// Puts the filter on this thread: 0, or with NEW_LISTENER the listener's
// descriptor; -1 where it cannot.
int install(std::vector<sock_filter> filter, unsigned flags) {
    if (this_arch == 0) return -1;
    sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    // The kernel demands this of a process without privileges before it accepts a filter. It
    // cannot be undone and is inherited by children.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
    return static_cast<int>(::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program));
}

// Answers the calls the filter hands over: a directory's first read, and
// every close, go on as asked; a later read of a directory still open fails.
void answer(int listener) {
    seccomp_notif_sizes sizes{};
    if (::syscall(__NR_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) return;
    // The running kernel's structures may be larger than those in the headers used for the build,
    // so each buffer takes the larger size.
    std::vector<unsigned char> request_bytes(std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
    std::vector<unsigned char> response_bytes(
        std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
    auto* request = reinterpret_cast<seccomp_notif*>(request_bytes.data());
    auto* response = reinterpret_cast<seccomp_notif_resp*>(response_bytes.data());
    // Descriptors are a process's, but a caller is named by its thread: a
    // listing is read by one thread.
    std::set<std::pair<__u32, __u64>> read_once;
    for (;;) {
        // The kernel may reject a receive buffer that is not zeroed, so it is cleared before each
        // call.
        std::fill(request_bytes.begin(), request_bytes.end(), 0);
        if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, request) != 0) {
            // ENOENT means that the waiting call went away before it could be received, so there
            // is nothing to answer and the loop moves on.
            if (errno == EINTR || errno == ENOENT) continue;
            return;
        }
        std::fill(response_bytes.begin(), response_bytes.end(), 0);
        response->id = request->id;
        // The first argument of both getdents64 and close is the descriptor.
        const std::pair key{request->pid, request->data.args[0]};
        if (request->data.nr == __NR_close) {
            // The number may be reused for another directory, whose first read must succeed again.
            // For descriptor 5: the first read goes on, the second gets EIO, and after a close the
            // next read goes on.
            read_once.erase(key);
            response->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        } else if (read_once.insert(key).second) {
            response->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        } else {
            response->error = -EIO;
        }
        // A caller killed meanwhile takes no answer (ENOENT).
        (void)::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, response);
    }
}

// Exit codes of the child in in_a_copy(), 40 to 43. A child that ends with another code, such as 0
// or 1, counts as crashed.
enum Exit { exit_yes = 40, exit_no, exit_threw, exit_no_filter };

}  // namespace

// Jump offsets count the instructions to skip, so each failed test lands on the final ALLOW: 5
// from the architecture, 3 from the call number, 1 from the descriptor. Descriptors 0 to 2 stay
// readable, and calls other than read(2), such as pread, are untouched.
bool fail_file_reads(int error) {
    return install(
               {
                   BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
                   BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, this_arch, 0, 5),
                   BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                   BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_read, 0, 3),
                   BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
                   BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 3, 0, 1),
                   BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
                   BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
               },
               0) == 0;
}

bool fail_directory_reads_after_the_first() {
    // The thread that answers is started first: the filter is not on it.
    int handover[2];
    if (::pipe2(handover, O_CLOEXEC) != 0) return false;
    // A thread inherits the filters of its creator, so one started after install() would have its
    // own closes wait for an answer that only it can give. It blocks on the pipe until the
    // listener's descriptor arrives.
    std::thread([in = handover[0]] {
        int listener = -1;
        if (::read(in, &listener, sizeof listener) == sizeof listener && listener >= 0) answer(listener);
    }).detach();
    // getdents64 skips two instructions and close skips one, both landing on USER_NOTIF;
    // everything else reaches ALLOW.
    const int listener = install(
        {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, this_arch, 0, 3),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getdents64, 2, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        },
        SECCOMP_FILTER_FLAG_NEW_LISTENER);
    // A failed install is sent as well: the -1 lets the waiting thread end.
    if (::write(handover[1], &listener, sizeof listener) != sizeof listener) return false;
    return listener >= 0;
}

std::ostream& operator<<(std::ostream& out, InCopy outcome) {
    switch (outcome) {
        case InCopy::yes: return out << "yes";
        case InCopy::no: return out << "no";
        case InCopy::threw: return out << "threw";
        case InCopy::no_filter: return out << "no filter";
        case InCopy::crashed: return out << "crashed";
    }
    return out << "?";
}

InCopy in_a_copy(const std::function<bool()>& filter, const std::function<bool()>& body) {
    // Text still in the stdio buffers would be duplicated by the fork and could be printed twice.
    std::fflush(nullptr);
    const pid_t copy = ::fork();
    if (copy < 0) return InCopy::crashed;
    if (copy == 0) {
        if (!filter()) ::_exit(exit_no_filter);
        // The child must end here in every case: an exception that escaped would carry on in the
        // caller's code as a second process. _exit also skips the exit handlers and static
        // destructors inherited from the parent.
        try {
            ::_exit(body() ? exit_yes : exit_no);
        } catch (...) {
            ::_exit(exit_threw);
        }
    }
    int status = 0;
    while (::waitpid(copy, &status, 0) < 0) {
        if (errno != EINTR) return InCopy::crashed;
    }
    // Ended by a signal, so there is no exit code to read.
    if (!WIFEXITED(status)) return InCopy::crashed;
    switch (WEXITSTATUS(status)) {
        case exit_yes: return InCopy::yes;
        case exit_no: return InCopy::no;
        case exit_threw: return InCopy::threw;
        case exit_no_filter: return InCopy::no_filter;
        default: return InCopy::crashed;
    }
}

}  // namespace support::testing
