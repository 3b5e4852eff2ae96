// The SDK library's export directory: exactly the rows of export_table.inc,
// by ordinal and by exported name.

#include "export_lookup.h"
#include "pelorin.h"

namespace {

using qvx::ExportEntry;

#define PLR_EXPORT(ordinal, name, symbol, bytes) {ordinal, name, reinterpret_cast<void *>(&symbol)},
const ExportEntry kExports[] = {
#include "export_table.inc"
};
#undef PLR_EXPORT

}  // namespace

extern "C" PLR_API void *QVX_CALL PelorinProcByOrdinal(uint32_t Ordinal)
{
    return qvx::proc_by_ordinal(kExports, Ordinal);
}

extern "C" PLR_API void *QVX_CALL PelorinProcByName(const char *Name) { return qvx::proc_by_name(kExports, Name); }
