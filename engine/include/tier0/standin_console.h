// Only in the stand-in tier0 used by the simulated server and the tests: read back what Msg printed.
#pragma once
#include "tier0/platform_export.h"

#ifdef ZUB_BUILDING_TIER0
ZUB_EXPORT_C void StandinConsole_Reset();
ZUB_EXPORT_C const char* StandinConsole_Text();
#else
ZUB_IMPORT_C void StandinConsole_Reset();
ZUB_IMPORT_C const char* StandinConsole_Text();
#endif
