// Base of the test doubles that own a process-wide resource (an installed
// port or driver table, a child process): one object, never copied.
#pragma once

namespace qvx_test {

class NonCopyable {
protected:
    NonCopyable() = default;
    ~NonCopyable() = default;

public:
    NonCopyable(const NonCopyable &) = delete;
    NonCopyable &operator=(const NonCopyable &) = delete;
};

}  // namespace qvx_test
