// Load and unload of Quarvex.dll: one trace line each. The library keeps no
// other global state; thread attach and detach do nothing here (the
// runtime's per-thread cleanup runs from its own TLS callbacks, so thread
// notifications stay switched on).
#include <windows.h>

#include "trace.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    switch (reason) {
    case DLL_PROCESS_ATTACH: qvx::platform::trace("Quarvex.DLL Initializing!\n"); break;
    case DLL_PROCESS_DETACH: qvx::platform::trace("Quarvex.DLL Terminating!\n"); break;
    default: break;
    }
    return TRUE;
}
