// The transform for the baseline instruction set (SSE2 on x86-64).
#define QVX_TRANSFORM_ISA baseline
#define QVX_TRANSFORM_IN_ORDER 1
#include "transform_core.inc"
