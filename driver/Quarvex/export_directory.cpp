// The export directory: answers exactly the export table, by ordinal and by
// exported name, so that the SDK library binds on linux as it does on win32.
#include <cstdint>
#include <cstring>

#include "quarvex.h"

namespace {

struct ExportEntry {
    std::uint32_t ordinal;
    const char *name;
    void *proc;
};

#define QVX_EXPORT(ordinal, name, symbol, bytes) {ordinal, name, reinterpret_cast<void *>(&symbol)},
const ExportEntry kExports[] = {
#include "export_table.inc"
};
#undef QVX_EXPORT

}  // namespace

extern "C" QVX_API void *QVX_CALL QuarvexProcByOrdinal(std::uint32_t ordinal)
{
    for (const auto &e : kExports)
        if (e.ordinal == ordinal)
            return e.proc;
    return nullptr;
}

extern "C" QVX_API void *QVX_CALL QuarvexProcByName(const char *name)
{
    if (!name)
        return nullptr;
    for (const auto &e : kExports)
        if (std::strcmp(e.name, name) == 0)
            return e.proc;
    return nullptr;
}
