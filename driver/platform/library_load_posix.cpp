// Load and unload of libQuarvex.so: one trace line each.
#include "trace.h"

namespace {

__attribute__((constructor)) void quarvex_loaded() { qvx::platform::trace("Quarvex.DLL Initializing!\n"); }

__attribute__((destructor)) void quarvex_unloaded() { qvx::platform::trace("Quarvex.DLL Terminating!\n"); }

}  // namespace
