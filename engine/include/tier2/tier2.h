// tier2: the file-system reference.
#pragma once
#include "tier1/interface.h"

// Shares one file-system pointer, null before a connect finds it and after disconnecting.
class IFileSystem;

#define FILESYSTEM_INTERFACE_VERSION "VFileSystem022"

void ConnectTier2Libraries(CreateInterfaceFn* factories, int count);
void DisconnectTier2Libraries();

extern IFileSystem* g_pFullFileSystem;
