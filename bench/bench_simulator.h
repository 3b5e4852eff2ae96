// The qvx-sim of a benchmark run: started on first use, stopped at exit.
// Instrument 0 has the high-speed link (512-byte bulk packets), instrument
// 1 the full-speed one (64-byte packets).
#pragma once

#include <cstdint>
#include <string>

namespace qvx::bench {

inline constexpr std::uint16_t kHighSpeedIndex = 0;
inline constexpr std::uint16_t kFullSpeedIndex = 1;

// False with the reason when the simulator does not come up.
bool simulator_running(std::string &why);

}  // namespace qvx::bench
