// The number of kernel handles this process holds. Wine's
// GetProcessHandleCount always reports 0, so the count comes from the
// system handle table (NtQuerySystemInformation), which Wine and Windows
// both keep. -1 when it cannot be read.
#pragma once

namespace qvx::test {

int process_handle_count();

}  // namespace qvx::test
