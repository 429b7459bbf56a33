// The engine's tier0 library: the server console.
// Linux servers provide it as libtier0_srv.so, Windows servers as tier0.dll.
#pragma once
#include "tier0/platform_export.h"

#ifdef ZUB_BUILDING_TIER0
ZUB_EXPORT_C void Msg(const char* format, ...);
#else
ZUB_IMPORT_C void Msg(const char* format, ...);
#endif
