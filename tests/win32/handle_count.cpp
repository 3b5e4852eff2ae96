/*
 * Counts the handles of the calling process by fetching the system-wide handle table and keeping
 * the entries whose owner matches. The query function is looked up in ntdll.dll once and reused by
 * later calls. The table's size isn't known beforehand, so the buffer grows until the query
 * accepts it.
 */
#include "handle_count.h"

#include <windows.h>

#include <cstdint>
#include <vector>

namespace qvx::test {

namespace {

// SystemHandleInformation (16): a count, then one entry per open handle of
// every process, with the low 16 bits of the owner's process id.
struct HandleEntry {
    USHORT process;
    USHORT creator_back_trace;
    UCHAR object_type;
    UCHAR attributes;
    USHORT handle;
    PVOID object;
    ACCESS_MASK access;
};

struct HandleTable {
    ULONG count;
    HandleEntry entries[1];
};

constexpr ULONG kSystemHandleInformation = 16;
constexpr LONG kInfoLengthMismatch = LONG(0xC0000004);

using QuerySystemInformation = LONG(WINAPI *)(ULONG, PVOID, ULONG, PULONG);

}  // namespace

int process_handle_count()
{
    static const auto query = reinterpret_cast<QuerySystemInformation>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
    if (!query)
        return -1;
    std::vector<std::uint8_t> buffer(1 << 20);
    for (;;) {
        ULONG needed = 0;
        const LONG status = query(kSystemHandleInformation, buffer.data(), ULONG(buffer.size()), &needed);
        // Doubles from 1 MiB and gives up after trying 64 MiB; a mismatch at that size falls
        // through to the -1 below.
        if (status == kInfoLengthMismatch && buffer.size() < (64u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (status != 0)
            return -1;
        break;
    }
    const auto *table = reinterpret_cast<const HandleTable *>(buffer.data());
    const std::size_t room = (buffer.size() - offsetof(HandleTable, entries)) / sizeof(HandleEntry);
    // Bounds the loop by what the buffer can hold, whatever count the table reports.
    const std::size_t count = table->count < room ? table->count : room;
    const USHORT self = USHORT(GetCurrentProcessId());
    int n = 0;
    for (std::size_t i = 0; i < count; ++i)
        if (table->entries[i].process == self)
            ++n;
    return n;
}

}  // namespace qvx::test
