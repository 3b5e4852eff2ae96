// A library's export directory: its export table's rows, looked up by
// ordinal and by exported name.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

namespace qvx {

struct ExportEntry {
    std::uint32_t ordinal;
    const char *name;
    void *proc;
};

// The entry point of `ordinal`; null when the table has none.
inline void *proc_by_ordinal(std::span<const ExportEntry> table, std::uint32_t ordinal)
{
    for (const auto &e : table)
        if (e.ordinal == ordinal)
            return e.proc;
    return nullptr;
}

// The entry point exported as `name`; null for a null or unknown name.
inline void *proc_by_name(std::span<const ExportEntry> table, const char *name)
{
    if (!name)
        return nullptr;
    for (const auto &e : table)
        if (std::strcmp(e.name, name) == 0)
            return e.proc;
    return nullptr;
}

}  // namespace qvx
