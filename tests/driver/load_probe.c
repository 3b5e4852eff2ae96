/* Loads libQuarvex and does nothing else. */
#include "quarvex.h"

int main(void) { return QuarvexProcByOrdinal(8) ? 0 : 1; }
