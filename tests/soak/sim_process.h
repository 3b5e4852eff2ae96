// qvx-sim as a child process with a private device directory, for the
// tests that run against the real simulator: started on construction (the
// "listening" line awaited), stopped with SIGTERM and the directory removed
// on destruction. QVX_DEVICE_DIR points at the directory meanwhile.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../support/sim_process.h"

namespace qvx::soak {

class SimProcess {
public:
    explicit SimProcess(const std::vector<std::string> &args)
    {
        char tmpl[] = "/tmp/qvx-soak-XXXXXX";
        if (!::mkdtemp(tmpl))
            return;
        dir_ = tmpl;
        ::chmod(dir_.c_str(), 0700);
        std::vector<std::string> all{"--dir", dir_};
        all.insert(all.end(), args.begin(), args.end());
        ready_ = sim_.start(all);
        if (ready_)
            ::setenv("QVX_DEVICE_DIR", dir_.c_str(), 1);
    }
    ~SimProcess()
    {
        sim_.stop(SIGTERM);
        ::unsetenv("QVX_DEVICE_DIR");
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }
    SimProcess(const SimProcess &) = delete;
    SimProcess &operator=(const SimProcess &) = delete;

    bool ready() const { return ready_; }

private:
    std::string dir_;
    simtest::Sim sim_;
    bool ready_ = false;
};

}  // namespace qvx::soak
