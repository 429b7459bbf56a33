// tier1: connection to the console-variable system.
#pragma once
#include "tier0/platform_export.h"
#include "tier1/interface.h"

class ICvar;
class IConCommandBaseAccessor;

#define CVAR_INTERFACE_VERSION "VEngineCvar004"

void ConnectTier1Libraries(CreateInterfaceFn* factories, int count);
void DisconnectTier1Libraries();
void ConVar_Register(int flags = 0, IConCommandBaseAccessor* accessor = nullptr);
void ConVar_Unregister();

// Console-variable interface pointers; a plugin module exports both.
ZUB_EXPORT_C ICvar* cvar;
ZUB_EXPORT_C ICvar* g_pCVar;
