// An advisory lock per instrument across processes, held while a handle is
// open: a lock file <device directory>/qvx-N.lock, locked with flock and
// holding the holder's process id, so that a second program is refused
// with that id instead of driving the instrument at the same time.
#pragma once

#include <cstdint>
#include <string>

namespace qvx::api {

class InstrumentLock {
public:
    InstrumentLock() = default;
    ~InstrumentLock();
    InstrumentLock(const InstrumentLock &) = delete;
    InstrumentLock &operator=(const InstrumentLock &) = delete;

    enum class Result { taken, held_elsewhere, unavailable };
    // Takes the lock of instrument `index`. held_elsewhere leaves the
    // holder's process id in holder (0 when it cannot be read);
    // unavailable means no lock file can be made (the directory is missing
    // or not private), and the open goes on without one.
    Result take(std::uint32_t index, long &holder, std::string &why);

private:
    int fd_ = -1;
    std::string path_;
};

}  // namespace qvx::api
