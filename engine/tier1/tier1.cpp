// Stand-in tier1: the module's interface registry and the console-variable connection.
#include "tier1/tier1.h"

#include <cstring>

// Links named factories into a list that CreateInterface searches, and holds the console-variable
// pointer obtained from the host. The null head is set before dynamic initialisation, so
// registrations from other source files cannot be wiped out.
InterfaceReg* InterfaceReg::s_pInterfaceRegs = nullptr;

InterfaceReg::InterfaceReg(InstantiateInterfaceFn createFn, const char* name)
    : m_CreateFn(createFn), m_pName(name), m_pNext(s_pInterfaceRegs) {
    s_pInterfaceRegs = this;
}

ZUB_EXPORT_C void* CreateInterface(const char* name, int* returnCode) {
    for (InterfaceReg* reg = InterfaceReg::s_pInterfaceRegs; reg; reg = reg->m_pNext) {
        // The newest entry comes first, so of two registrations with the same name the later one
        // answers.
        if (name && std::strcmp(reg->m_pName, name) == 0) {
            if (returnCode) *returnCode = IFACE_OK;
            return reg->m_CreateFn();
        }
    }
    if (returnCode) *returnCode = IFACE_FAILED;
    return nullptr;
}

extern "C" {
ZUB_EXPORT_ATTR ICvar* cvar = nullptr;
ZUB_EXPORT_ATTR ICvar* g_pCVar = nullptr;
}

namespace {
bool g_registered = false;
}

void ConnectTier1Libraries(CreateInterfaceFn* factories, int count) {
    // Stops at the first factory that answers; for {null, A, B} with A returning null, B supplies
    // the pointer. An existing connection is kept.
    for (int i = 0; i < count && !g_pCVar; ++i) {
        if (factories[i]) g_pCVar = static_cast<ICvar*>(factories[i](CVAR_INTERFACE_VERSION, nullptr));
    }
    cvar = g_pCVar;
}

void DisconnectTier1Libraries() {
    cvar = nullptr;
    g_pCVar = nullptr;
}

// The plugin defines no console variables; registering only marks the module as connected.
void ConVar_Register(int /*flags*/, IConCommandBaseAccessor* /*accessor*/) { g_registered = g_pCVar != nullptr; }
void ConVar_Unregister() { g_registered = false; }
