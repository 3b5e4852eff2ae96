// The transform built with AVX2 where the compiler targets x86 (the build
// adds -mavx2 to this file, never -mfma); elsewhere a second copy of the
// baseline that is never selected.
#define QVX_TRANSFORM_ISA avx2
#include "transform_core.inc"
