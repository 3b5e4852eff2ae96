/*
 * Finds the qvx-decode helper, runs it as a child with its stdin and stdout on pipes, and
 * exchanges one framed request for one framed answer at a time. ask() starts a child when none
 * runs, then writes the request and reads the answer in a single poll loop against a deadline. A
 * failure inside that loop goes through stop(), which closes the pipes and reaps the child, so the
 * next ask() begins with a new process and an empty reader.
 */
#include "decoder_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

extern char **environ;

namespace qvx::serve {

namespace fs = std::filesystem;

std::string find_decode_helper()
{
    if (const char *env = std::getenv("QVX_DECODE"); env && *env)
        return env;
    std::error_code ec;
    // With ec given, an unreadable link is reported instead of thrown, and the search goes on with
    // PATH.
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const fs::path dir = self.parent_path();
        for (const fs::path &c :
             {dir / "qvx-decode", dir / ".." / "qvx-decode" / "qvx-decode", dir / ".." / "bin" / "qvx-decode"})
            if (::access(c.c_str(), X_OK) == 0)
                return c.lexically_normal().string();
    }
    if (const char *path = std::getenv("PATH")) {
        const std::string p = path;
        // The <= lets an empty last entry through: for "/bin:" the second pass has start 5, equal
        // to the size, finds no colon and looks in ".", since an empty entry means the current
        // directory.
        for (std::size_t start = 0; start <= p.size();) {
            std::size_t end = p.find(':', start);
            if (end == std::string::npos)
                end = p.size();
            const fs::path c = fs::path(end > start ? p.substr(start, end - start) : ".") / "qvx-decode";
            if (::access(c.c_str(), X_OK) == 0)
                return c.string();
            start = end + 1;
        }
    }
    return {};
}

bool DecoderProcess::start(std::string &why)
{
    if (program_.empty()) {
        why = "no qvx-decode was found next to the server or on PATH";
        return false;
    }
    int in[2], out[2];
    // Close-on-exec keeps these descriptors out of other children: a copy of a write end held
    // elsewhere would keep the pipe from reporting its end.
    if (::pipe2(in, O_CLOEXEC) != 0) {
        why = std::string("cannot make a pipe: ") + std::strerror(errno);
        return false;
    }
    if (::pipe2(out, O_CLOEXEC) != 0) {
        why = std::string("cannot make a pipe: ") + std::strerror(errno);
        ::close(in[0]);
        ::close(in[1]);
        return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The duplicates made as 0 and 1 do not inherit close-on-exec, so they survive into the helper
    // while the originals close.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    char *argv[] = {program_.data(), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program_.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    // posix_spawn returns its error number and need not set errno, hence strerror(rc).
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        why = "cannot run " + program_ + ": " + std::strerror(rc);
        return false;
    }
    pid_ = pid;
    // Non-blocking: poll() says a pipe takes some bytes, not how many.
    ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);
    to_ = in[1];
    from_ = out[0];
    // Drops any half-read frame of the previous helper, which would otherwise be joined to the new
    // one's first bytes.
    reader_ = {};
    return true;
}

// Leaves all three fields at -1, so a second call, such as the destructor's after a failed ask(),
// does nothing.
void DecoderProcess::stop()
{
    if (to_ >= 0)
        ::close(to_);
    if (from_ >= 0)
        ::close(from_);
    to_ = from_ = -1;
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        // A signal can interrupt the wait; giving up then would leave a zombie process behind.
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    pid_ = -1;
}

std::optional<decode::Frame> DecoderProcess::ask(decode::FrameType type, std::span<const std::uint8_t> payload,
                                                 std::chrono::milliseconds budget, std::string &why)
{
    using Clock = std::chrono::steady_clock;
    if (!running() && !start(why))
        return std::nullopt;
    const auto deadline = Clock::now() + budget;
    auto fail = [&](std::string reason) {
        why = std::move(reason);
        stop();
        return std::nullopt;
    };
    const std::vector<std::uint8_t> frame = decode::encode_frame(type, payload);
    std::size_t sent = 0;
    std::uint8_t chunk[65536];
    // Writes and reads interleave: a helper answering a large request may
    // fill its output pipe before it has read all of the request.
    for (;;) {
        bool ok = true;
        // Looks at the bytes already read before polling again, because the last read may have
        // completed the answer.
        if (auto f = reader_.next(ok); f && sent == frame.size())
            return f;
        if (!ok)
            return fail("the decoder helper broke the framing");
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return fail("no answer within " + std::to_string(budget.count()) + " ms (the helper was stopped)");
        if (cancel_ && cancel_->load())
            return fail("stopped with the server");
        pollfd p[2] = {{from_, POLLIN, 0}, {to_, POLLOUT, 0}};
        // Waits at most 50 ms at a time so that cancel_ is noticed soon. The write end is polled
        // only while request bytes remain: an idle pipe is always writable and would turn the loop
        // into a busy one.
        const int n = ::poll(p, sent < frame.size() ? 2 : 1, int(std::min<long long>(left.count(), 50)));
        if (n < 0 && errno != EINTR)
            return fail(std::string("poll: ") + std::strerror(errno));
        if (n <= 0)
            continue;
        // A hang-up is read too: bytes the helper wrote before it ended come first, and only then
        // does read() return 0.
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t r = ::read(from_, chunk, sizeof chunk);
            if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN))
                return fail("the decoder helper ended");
            if (r > 0)
                reader_.feed({chunk, std::size_t(r)});
        }
        if (sent < frame.size() && (p[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t w = ::write(to_, frame.data() + sent, std::min<std::size_t>(frame.size() - sent, 1 << 16));
            if (w < 0 && errno != EINTR && errno != EAGAIN)
                return fail("the decoder helper ended");
            // A short write only moves sent forward; the rest goes out on later rounds.
            if (w > 0)
                sent += std::size_t(w);
        }
    }
}

}  // namespace qvx::serve
