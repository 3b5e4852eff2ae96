// The SDK library's export directory: exactly the rows of export_table.inc,
// by ordinal and by exported name.
#include <cstring>

#include "pelorin.h"

namespace {

struct ExportEntry {
    uint32_t ordinal;
    const char *name;
    void *proc;
};

#define PLR_EXPORT(ordinal, name, symbol, bytes) {ordinal, name, reinterpret_cast<void *>(&symbol)},
const ExportEntry kExports[] = {
#include "export_table.inc"
};
#undef PLR_EXPORT

}  // namespace

extern "C" PLR_API void *QVX_CALL PelorinProcByOrdinal(uint32_t Ordinal)
{
    for (const auto &e : kExports)
        if (e.ordinal == Ordinal)
            return e.proc;
    return nullptr;
}

extern "C" PLR_API void *QVX_CALL PelorinProcByName(const char *Name)
{
    if (!Name)
        return nullptr;
    for (const auto &e : kExports)
        if (std::strcmp(e.name, Name) == 0)
            return e.proc;
    return nullptr;
}
