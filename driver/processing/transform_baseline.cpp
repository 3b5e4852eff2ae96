// The transform for the baseline instruction set (SSE2 on x86-64).
#define QVX_TRANSFORM_ISA baseline
#include "transform_core.inc"
