// qvx-sim as a child process on a private device directory: the tests point
// the library at that directory (QVX_DEVICE_DIR) and can stop or kill the
// simulated instrument at any moment.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace apitest {

class PrivateSim {
public:
    PrivateSim()
    {
        char tmpl[] = "/tmp/qvx-api-test-XXXXXX";
        if (::mkdtemp(tmpl)) {
            dir_ = tmpl;
            ::chmod(tmpl, 0700);
            ::setenv("QVX_DEVICE_DIR", tmpl, 1);
        }
    }
    ~PrivateSim()
    {
        stop(SIGTERM);
        std::error_code ec;
        if (!dir_.empty())
            std::filesystem::remove_all(dir_, ec);
    }
    PrivateSim(const PrivateSim &) = delete;
    PrivateSim &operator=(const PrivateSim &) = delete;

    const std::string &dir() const { return dir_; }

    // Starts qvx-sim --dir <dir> <args> and waits for its `instruments`
    // "listening" lines. False when it does not come up.
    bool start(const std::vector<std::string> &args, int instruments = 1)
    {
        if (dir_.empty())
            return false;
        stop(SIGTERM);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return false;
        std::vector<std::string> argv_s{QVX_SIM_PROGRAM, "--dir", dir_};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &a : argv_s)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        std::string text;
        int ready = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (ready < instruments && std::chrono::steady_clock::now() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char buf[256];
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0)
                break;
            text.append(buf, std::size_t(n));
            ready = 0;
            for (std::size_t at = 0; (at = text.find("listening ", at)) != std::string::npos; ++at)
                ++ready;
        }
        ::close(out[0]);
        if (ready < instruments) {
            stop(SIGKILL);
            return false;
        }
        return true;
    }

    // Ends the simulator with `sig` (SIGKILL: the instrument vanishes at
    // once and leaves its socket behind) and reaps it.
    void stop(int sig)
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, sig);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    std::string dir_;
    pid_t pid_ = -1;
};

}  // namespace apitest
