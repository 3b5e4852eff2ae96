/*
 * Forks the simulator into a fresh temporary directory, reads its standard output through a pipe
 * until it reports listening, and only then publishes the directory in the environment. The
 * directory, process id and pipe end are kept in members, so the destructor also cleans up after a
 * start that failed halfway.
 */
#include "sim_child.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace qvx::bench {

bool SimChild::start(const std::string &program, const std::vector<std::string> &args, std::string &why)
{
    char templ[] = "/tmp/qvx-bench-XXXXXX";
    if (!::mkdtemp(templ)) {
        why = "mkdtemp failed";
        return false;
    }
    dir_ = templ;
    int out[2];
    // Close-on-exec drops both pipe ends in the simulator; the copy that dup2 puts on its standard
    // output does not inherit the flag and survives.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        why = "pipe failed";
        return false;
    }
    std::vector<std::string> words{program, "--dir", dir_};
    words.insert(words.end(), args.begin(), args.end());
    // These pointers refer into words, which must stay unchanged until the exec.
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // also stops with a benchmark that is killed
        ::dup2(out[1], STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0)
            ::dup2(null, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // Stored before the fork result is tested, so the destructor closes it on that failure too.
    out_ = out[0];
    if (pid_ < 0) {
        why = "fork failed";
        return false;
    }
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Output accumulates because one read may end in the middle of the word.
    while (text.find("listening") == std::string::npos || text.find('\n') == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) {
            why = "no listening line from " + program;
            return false;
        }
        pollfd p{out_, POLLIN, 0};
        // The 100 ms limit brings a silent child back to the deadline test.
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char buf[256];
        const ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) {
            why = program + " exited";
            return false;
        }
        text.append(buf, std::size_t(n));
    }
    ::setenv("QVX_DEVICE_DIR", dir_.c_str(), 1);
    return true;
}

SimChild::~SimChild()
{
    // A pid of -1 passed to kill would signal every process the user may signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        // Waiting reaps the child and ensures it has ended before its directory is removed.
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (out_ >= 0)
        ::close(out_);
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

}  // namespace qvx::bench
