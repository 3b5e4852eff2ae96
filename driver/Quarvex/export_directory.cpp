// The export directory: answers exactly the export table, by ordinal and by
// exported name, so that the SDK library binds on linux as it does on win32.
#include "export_lookup.h"
#include "quarvex.h"

namespace {

using qvx::ExportEntry;

#define QVX_EXPORT(ordinal, name, symbol, bytes) {ordinal, name, reinterpret_cast<void *>(&symbol)},
const ExportEntry kExports[] = {
#include "export_table.inc"
};
#undef QVX_EXPORT

}  // namespace

extern "C" QVX_API void *QVX_CALL QuarvexProcByOrdinal(std::uint32_t ordinal)
{
    return qvx::proc_by_ordinal(kExports, ordinal);
}

extern "C" QVX_API void *QVX_CALL QuarvexProcByName(const char *name) { return qvx::proc_by_name(kExports, name); }
