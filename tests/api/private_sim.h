// qvx-sim as a child process on a private device directory: the tests point
// the library at that directory (QVX_DEVICE_DIR) and can stop or kill the
// simulated instrument at any moment.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../support/sim_process.h"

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
        std::vector<std::string> all{"--dir", dir_};
        all.insert(all.end(), args.begin(), args.end());
        if (sim_.start(all, instruments))
            return true;
        sim_.kill_now();
        return false;
    }

    // Ends the simulator with `sig` (SIGKILL: the instrument vanishes at
    // once and leaves its socket behind) and reaps it.
    void stop(int sig) { sim_.stop(sig); }

private:
    std::string dir_;
    simtest::Sim sim_;
};

}  // namespace apitest
