// A private simulated instrument for the demo when no instrument answers.
#pragma once

#include <string>

namespace qvx::scope {

class PrivateSimulator {
public:
    PrivateSimulator() = default;
    ~PrivateSimulator();  // stops the simulator and removes its directory
    PrivateSimulator(const PrivateSimulator &) = delete;
    PrivateSimulator &operator=(const PrivateSimulator &) = delete;

    // Starts `program` serving instrument 0 in a fresh private directory and
    // points the library at that directory. False with a reason on failure.
    bool start(const std::string &program, const std::string &ch1, const std::string &ch2,
               std::string &why);
    bool running() const { return pid_ > 0; }

private:
    int pid_ = -1;
    std::string dir_;
};

// The qvx-sim next to this program (build tree or install), else on PATH;
// empty when none is found.
std::string find_simulator();

}  // namespace qvx::scope
