// The interface registry of a module: objects are found by version name through CreateInterface.
#pragma once
#include "tier0/platform_export.h"

typedef void* (*CreateInterfaceFn)(const char* name, int* returnCode);
typedef void* (*InstantiateInterfaceFn)();

enum { IFACE_OK = 0, IFACE_FAILED = 1 };

// Plain record of three pointers, linked newest first at static initialisation.
class InterfaceReg {
public:
    InterfaceReg(InstantiateInterfaceFn createFn, const char* name);

    InstantiateInterfaceFn m_CreateFn;
    const char* m_pName;
    InterfaceReg* m_pNext;

    static InterfaceReg* s_pInterfaceRegs;
};

// Exported by every module that links tier1; the host looks its plugin up through it.
ZUB_EXPORT_C void* CreateInterface(const char* name, int* returnCode);
