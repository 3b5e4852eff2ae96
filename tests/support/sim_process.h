// qvx-sim as a child process for tests: started with arguments, its
// "listening" lines collected, stopped by a signal. QVX_SIM_PROGRAM names
// the binary; its stderr goes to /dev/null unless QVX_SIM_TEST_LOG is set.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace simtest {

// A running qvx-sim.
class Sim {
public:
    Sim() = default;
    Sim(const Sim &) = delete;
    Sim &operator=(const Sim &) = delete;
    ~Sim() { kill_now(); }

    // Starts the program and waits for `lines` "listening" lines. False if
    // it exits first; its exit status is then in exit_status().
    bool start(const std::vector<std::string> &args, int lines = 1)
    {
        kill_now();
        paths.clear();
        other_output.clear();
        text_.clear();
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return false;
        std::vector<std::string> argv_s{QVX_SIM_PROGRAM};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &a : argv_s)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            const int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0 && !std::getenv("QVX_SIM_TEST_LOG"))
                ::dup2(null, STDERR_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        out_ = out[0];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (int(paths.size()) < lines && std::chrono::steady_clock::now() < deadline) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char buf[512];
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0)
                break;
            text_.append(buf, std::size_t(n));
            for (std::size_t eol; (eol = text_.find('\n')) != std::string::npos;) {
                const std::string line = text_.substr(0, eol);
                text_.erase(0, eol + 1);
                if (line.rfind("listening ", 0) == 0)
                    paths.push_back(line.substr(10));
                else
                    other_output.push_back(line);
            }
        }
        if (int(paths.size()) == lines)
            return true;
        wait_exit();
        return false;
    }

    // Sends a signal and waits for the exit (SIGKILL after 5 s, so a stuck
    // simulator cannot hang the test); the exit code, or -signal.
    int stop(int sig = SIGTERM)
    {
        if (pid_ <= 0)
            return status_;
        ::kill(pid_, sig);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int st = 0;
        pid_t r;
        while ((r = ::waitpid(pid_, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
            ::poll(nullptr, 0, 2);
        if (r != pid_) {
            ::kill(pid_, SIGKILL);
            return wait_exit();
        }
        pid_ = -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? -WTERMSIG(st) : -1000;
        return status_;
    }
    void kill_now()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait_exit();
        }
        if (out_ >= 0) {
            ::close(out_);
            out_ = -1;
        }
    }
    int exit_status() const { return status_; }

    std::vector<std::string> paths;
    std::vector<std::string> other_output;

private:
    int wait_exit()
    {
        if (pid_ <= 0)
            return status_;
        int st = 0;
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? -WTERMSIG(st) : -1000;
        return status_;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int status_ = -1000;
    std::string text_;
};

}  // namespace simtest
