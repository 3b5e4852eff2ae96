#include "private_sim.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace qvx::scope {

namespace fs = std::filesystem;

std::string find_simulator()
{
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const fs::path dir = self.parent_path();
        for (const fs::path &candidate :
             {dir / "qvx-sim", dir / ".." / "qvx-sim" / "qvx-sim", dir / ".." / "bin" / "qvx-sim"})
            if (::access(candidate.c_str(), X_OK) == 0)
                return candidate.lexically_normal().string();
    }
    if (const char *path = std::getenv("PATH")) {
        std::string p = path;
        std::size_t start = 0;
        while (start <= p.size()) {
            std::size_t end = p.find(':', start);
            if (end == std::string::npos)
                end = p.size();
            fs::path candidate = fs::path(p.substr(start, end - start)) / "qvx-sim";
            if (!candidate.empty() && ::access(candidate.c_str(), X_OK) == 0)
                return candidate.string();
            start = end + 1;
        }
    }
    return {};
}

bool PrivateSimulator::start(const std::string &program, const std::string &ch1,
                             const std::string &ch2, std::string &why)
{
    char tmpl[] = "/tmp/qvx-scope-XXXXXX";
    if (!::mkdtemp(tmpl)) {
        why = std::string("cannot create a private device directory: ") + std::strerror(errno);
        return false;
    }
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0700);

    int out[2];
    if (::pipe(out) != 0) {
        why = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        why = std::string("fork: ") + std::strerror(errno);
        ::close(out[0]);
        ::close(out[1]);
        return false;
    }
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        const std::string state = dir_ + "/state";
        ::execl(program.c_str(), program.c_str(), "--dir", dir_.c_str(), "--index", "0", "--ch1",
                ch1.c_str(), "--ch2", ch2.c_str(), "--state", state.c_str(),
                static_cast<char *>(nullptr));
        ::_exit(127);
    }
    pid_ = pid;
    ::close(out[1]);

    // Wait for the simulator's "listening <path>" line.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool ready = false;
    while (!ready && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char buf[256];
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0)
            break;
        line.append(buf, std::size_t(n));
        ready = line.find("listening ") != std::string::npos && line.find('\n') != std::string::npos;
    }
    ::close(out[0]);
    if (!ready) {
        why = "the simulator " + program + " did not start";
        return false;
    }
    ::setenv("QVX_DEVICE_DIR", dir_.c_str(), 1);
    return true;
}

PrivateSimulator::~PrivateSimulator()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            ::usleep(10000);
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }
    if (!dir_.empty()) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
}

}  // namespace qvx::scope
