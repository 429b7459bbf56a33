// Stand-in tier2: the file-system reference.
#include "tier2/tier2.h"

// Holds the module's file-system pointer, which connecting fills and disconnecting clears.
IFileSystem* g_pFullFileSystem = nullptr;

void ConnectTier2Libraries(CreateInterfaceFn* factories, int count) {
    // Null factories are skipped, and a pointer already set is kept until disconnection.
    for (int i = 0; i < count && !g_pFullFileSystem; ++i) {
        if (factories[i])
            g_pFullFileSystem = static_cast<IFileSystem*>(factories[i](FILESYSTEM_INTERFACE_VERSION, nullptr));
    }
}

void DisconnectTier2Libraries() { g_pFullFileSystem = nullptr; }
