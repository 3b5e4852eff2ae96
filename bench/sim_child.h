// qvx-sim as a child process of a benchmark: a private device directory,
// the simulator serving instrument 0 in it, QVX_DEVICE_DIR pointing there.
#pragma once

#include <string>
#include <vector>

namespace qvx::bench {

class SimChild {
public:
    SimChild() = default;
    ~SimChild();  // stops the simulator and removes the directory
    SimChild(const SimChild &) = delete;
    SimChild &operator=(const SimChild &) = delete;

    // Starts `program` with `args` (after --dir) and waits up to 20 s for
    // its listening line. False with a reason when it does not come up.
    bool start(const std::string &program, const std::vector<std::string> &args, std::string &why);

private:
    int pid_ = -1;
    int out_ = -1;
    std::string dir_;
};

}  // namespace qvx::bench
