/*
 * Runs qvx-sim as a child process, learns from its stdout when its instruments listen, and later
 * stops and reaps it. A start prepares the private directory and the argument list, forks,
 * publishes the directory in the environment and reads the pipe until enough paths are in, the
 * deadline passes or the output closes. The methods share pid_, which is positive while a child is
 * not yet reaped, and status_, which keeps the result once reap has cleared pid_. The directory
 * and the changed environment outlive a stop; the destructor undoes both.
 */
#include "sim_launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace qvx::sim {

namespace fs = std::filesystem;

namespace {

constexpr const char *kDeviceDirVariable = "QVX_DEVICE_DIR";

void say(std::string *why, std::string text)
{
    if (why)
        *why = std::move(text);
}

std::string errno_text(const char *what) { return std::string(what) + ": " + std::strerror(errno); }

std::string describe_status(int status)
{
    // The child branch of SimProcess::start exits with 127 when execv fails, so that status is
    // read as a program that did not run.
    if (status == 127)
        return "could not be run";
    if (status < 0)
        return "ended by signal " + std::to_string(-status);
    return "exited with status " + std::to_string(status);
}

// Folds a wait status into one number: exit code 3 gives 3, death by SIGKILL gives -9, and -1000
// stands for neither.
int decode_wait_status(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? -WTERMSIG(st) : -1000; }

// A file descriptor closed on scope exit.
struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Each private directory names who uses it, in a file "owner": the pid of
// the program that made it and of its simulator. A program killed outright
// (SIGKILL) cannot remove its directory; the next start removes every such
// directory of this user whose program and simulator are both gone.
constexpr const char *kOwnerFile = "owner";

// Signal 0 only probes. EPERM counts as alive because the process exists but may not be signalled,
// and pids of 0 or below are refused because kill would take them as process groups.
bool alive(long pid) { return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM); }

void remove_abandoned(const fs::path &tmp)
{
    std::error_code ec;
    for (const fs::directory_entry &e : fs::directory_iterator(tmp, ec)) {
        const std::string name = e.path().filename().string();
        struct stat st {};
        // lstat does not follow links, so a symbolic link with the right prefix is skipped, as are
        // directories of other users.
        if (name.rfind("qvx-sim-", 0) != 0 || ::lstat(e.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != ::getuid())
            continue;
        std::FILE *f = std::fopen((e.path() / kOwnerFile).c_str(), "r");
        if (!f)
            continue;  // not one of ours, or still being made
        long owner = 0, sim = 0;
        const int got = std::fscanf(f, "%ld %ld", &owner, &sim);
        std::fclose(f);
        // Both pids must have been read and both be gone. A simulator that outlives its program
        // therefore keeps its directory, and so does an owner file with one number.
        if (got == 2 && !alive(owner) && !alive(sim))
            fs::remove_all(e.path(), ec);
    }
}

void write_owner(const std::string &dir, pid_t sim)
{
    // The text goes to a temporary name and is renamed when complete, so remove_abandoned in
    // another process finds either no owner file or a whole one.
    const std::string path = dir + "/" + kOwnerFile, temp = path + ".new";
    if (std::FILE *f = std::fopen(temp.c_str(), "w")) {
        std::fprintf(f, "%ld %ld\n", long(::getpid()), long(sim));
        if (std::fclose(f) == 0)
            std::rename(temp.c_str(), path.c_str());
    }
}

}  // namespace

std::string simulated_signals(const std::string &ch1, const std::string &ch2, const std::string &bus)
{
    if (!bus.empty())
        return "bus " + bus + " on CH1 and CH2";
    return "CH1 " + ch1 + ", CH2 " + ch2;
}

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
        const std::string p = path;
        // The bound is <= so that an empty last entry is visited too: "/bin:" gives "/bin" and
        // then, with start at 5, an empty entry, which means the current directory.
        for (std::size_t start = 0; start <= p.size();) {
            std::size_t end = p.find(':', start);
            if (end == std::string::npos)
                end = p.size();
            const std::string entry = p.substr(start, end - start);
            const fs::path candidate = fs::path(entry.empty() ? "." : entry) / "qvx-sim";
            if (::access(candidate.c_str(), X_OK) == 0)
                return candidate.string();
            start = end + 1;
        }
    }
    return {};
}

bool SimProcess::start(const SimOptions &options, std::string *why)
{
    if (running())
        stop(SIGTERM);
    options_ = options;
    paths_.clear();
    other_output_.clear();
    const std::string program = options.program.empty() ? find_simulator() : options.program;
    if (program.empty()) {
        say(why, "no qvx-sim was found next to this program or on PATH");
        return false;
    }

    // A directory from an earlier start of this object is used again, so what the previous
    // simulator left there, such as a state file, is found by the next one.
    if (options.private_dir && dir_.empty()) {
        const char *tmp = std::getenv("TMPDIR");
        const std::string base = tmp && *tmp ? tmp : "/tmp";
        remove_abandoned(base);
        // mkdtemp overwrites the six X in place, so it needs this writable string, which
        // afterwards holds the real name.
        std::string tmpl = base + "/qvx-sim-XXXXXX";
        if (!::mkdtemp(tmpl.data())) {
            say(why, errno_text("cannot create a private device directory"));
            return false;
        }
        dir_ = tmpl;
        ::chmod(dir_.c_str(), 0700);
    }

    // Everything the child needs is made before fork: between fork and exec
    // only async-signal-safe calls are made.
    std::vector<std::string> words{program};
    if (options.private_dir) {
        words.push_back("--dir");
        words.push_back(dir_);
        if (!options.state_file.empty()) {
            words.push_back("--state");
            words.push_back(dir_ + "/" + options.state_file);
        }
    }
    words.insert(words.end(), options.args.begin(), options.args.end());
    // These pointers refer to the strings inside words, so words must not grow or change from here
    // until execv.
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    // Setting QVX_SIM_LOG to any value, even an empty one, keeps the simulator's stderr visible.
    const bool quiet = options.quiet && !std::getenv("QVX_SIM_LOG");
    const bool stop_with_parent = options.stop_with_parent;
    const pid_t parent = ::getpid();

    int pipe_fds[2];
    // O_CLOEXEC closes both pipe ends at exec. The copy that dup2 puts on stdout does not carry
    // the flag, so it is the one the simulator keeps.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        say(why, errno_text("pipe"));
        return false;
    }
    Fd out{pipe_fds[0]};
    Fd child_end{pipe_fds[1]};
    const pid_t pid = ::fork();
    if (pid < 0) {
        say(why, errno_text("fork"));
        return false;
    }
    if (pid == 0) {
        if (stop_with_parent) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            // If the parent ended before prctl took effect, no death signal will follow. The
            // changed parent pid reveals this, and the child leaves.
            if (::getppid() != parent)
                ::_exit(127);
        }
        ::dup2(child_end.fd, STDOUT_FILENO);
        if (quiet) {
            const int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0)
                ::dup2(null, STDERR_FILENO);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    pid_ = pid;
    ::close(child_end.fd);
    // The parent has to give up its write end, or read would not report end of file when the
    // simulator exits. The -1 keeps the Fd destructor from closing the same number again.
    child_end.fd = -1;
    if (options.private_dir)
        write_owner(dir_, pid);

    if (!dir_.empty() && options.point_library) {
        // The old value is saved once. Saving again on a second start would record this object's
        // own directory as the value to restore.
        if (!env_saved_) {
            const char *old = std::getenv(kDeviceDirVariable);
            env_had_value_ = old != nullptr;
            env_old_ = old ? old : "";
            env_saved_ = true;
        }
        ::setenv(kDeviceDirVariable, dir_.c_str(), 1);
    }

    // One "listening <path>" line per instrument; the simulator ignores
    // SIGPIPE, so the pipe is closed once they are in.
    const auto deadline = std::chrono::steady_clock::now() + options.ready_timeout;
    std::string text;
    bool ended = false;
    while (int(paths_.size()) < options.instruments && !ended) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{out.fd, POLLIN, 0};
        const int r = ::poll(&p, 1, int(std::min<long long>(left.count(), 100)));
        if (r < 0 && errno != EINTR)
            break;
        if (r <= 0)
            continue;
        char buf[512];
        const ssize_t n = ::read(out.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ended = true;
            break;
        }
        text.append(buf, std::size_t(n));
        // A read may end in the middle of a line, so only text up to a newline is consumed and the
        // rest waits in text for the next read.
        for (std::size_t eol; (eol = text.find('\n')) != std::string::npos;) {
            const std::string line = text.substr(0, eol);
            text.erase(0, eol + 1);
            // "listening " is ten characters long, so substr(10) leaves just the path.
            if (line.rfind("listening ", 0) == 0)
                paths_.push_back(line.substr(10));
            else
                other_output_.push_back(line);
        }
    }
    if (int(paths_.size()) >= options.instruments)
        return true;
    if (ended) {
        // stdout closed: the simulator is on its way out. Signal 0 sends
        // nothing: the bounded stop only waits for its own exit status (and
        // kills one that closed stdout and lingers).
        const int status = stop(0);
        if (!text.empty())
            other_output_.push_back(text);
        say(why, program + " " + describe_status(status) + " before it listened");
    } else {
        stop(SIGKILL);
        say(why, program + " did not listen within " + std::to_string(options.ready_timeout.count()) + " ms");
    }
    return false;
}

// Returns 0 while the child still runs, which needs block to be false. Any other result clears
// pid_, so a later stop cannot signal a pid that the system has given to another process.
int SimProcess::reap(bool block)
{
    int st = 0;
    pid_t r;
    do
        r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == pid_ || r < 0) {  // r < 0: not our child any more (reaped elsewhere)
        status_ = r == pid_ ? decode_wait_status(st) : -1000;
        pid_ = -1;
    }
    return r;
}

// Sends sig, checks about every 2 ms until stop_timeout has passed, then uses SIGKILL and a
// blocking wait. Without a child it returns the last status, so a repeated call gives the same
// answer.
int SimProcess::stop(int sig)
{
    if (pid_ <= 0)
        return status_;
    // An exit that came first is collected as it is (a simulator that ends
    // with status 1 reports 1, not the signal sent afterwards).
    if (reap(false) != 0 && pid_ <= 0)
        return status_;
    ::kill(pid_, sig);
    const auto deadline = std::chrono::steady_clock::now() + options_.stop_timeout;
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
        if (reap(false) == 0)
            ::poll(nullptr, 0, 2);
    }
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        reap(true);
    }
    return status_;
}

// Does nothing if no value was saved or it was already restored. A variable that did not exist
// before is removed again instead of being left empty.
void SimProcess::restore_environment()
{
    if (!env_saved_)
        return;
    if (env_had_value_)
        ::setenv(kDeviceDirVariable, env_old_.c_str(), 1);
    else
        ::unsetenv(kDeviceDirVariable);
    env_saved_ = false;
}

SimProcess::~SimProcess()
{
    // The simulator has to be gone before its directory is removed, or it could still be using
    // files there.
    stop(SIGTERM);
    restore_environment();
    if (!dir_.empty()) {
        // The error_code overload reports a failed removal without throwing, which matters in a
        // destructor.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
}

}  // namespace qvx::sim
