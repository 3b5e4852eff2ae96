// Placeholder until the report page lands.
#include "quarvex.h"

extern "C" QVX_API void QVX_CALL PageGDICalls(HDC, int32_t, int32_t) {}
