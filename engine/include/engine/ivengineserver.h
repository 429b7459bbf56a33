// The engine-server interface. The plugin calls only ServerCommand, which sits at slot 36 on every
// ABI (no destructor and no overloads come before it); the slots in front are kept as placeholders.
#pragma once

#define INTERFACEVERSION_VENGINESERVER "VEngineServer021"

class IVEngineServer {
public:
    // A table of placeholders, four to a line.
    // clang-format off
#define ZUB_ENGINE_SLOT(n) virtual void UnusedSlot##n() = 0;
    ZUB_ENGINE_SLOT(00) ZUB_ENGINE_SLOT(01) ZUB_ENGINE_SLOT(02) ZUB_ENGINE_SLOT(03)
    ZUB_ENGINE_SLOT(04) ZUB_ENGINE_SLOT(05) ZUB_ENGINE_SLOT(06) ZUB_ENGINE_SLOT(07)
    ZUB_ENGINE_SLOT(08) ZUB_ENGINE_SLOT(09) ZUB_ENGINE_SLOT(10) ZUB_ENGINE_SLOT(11)
    ZUB_ENGINE_SLOT(12) ZUB_ENGINE_SLOT(13) ZUB_ENGINE_SLOT(14) ZUB_ENGINE_SLOT(15)
    ZUB_ENGINE_SLOT(16) ZUB_ENGINE_SLOT(17) ZUB_ENGINE_SLOT(18) ZUB_ENGINE_SLOT(19)
    ZUB_ENGINE_SLOT(20) ZUB_ENGINE_SLOT(21) ZUB_ENGINE_SLOT(22) ZUB_ENGINE_SLOT(23)
    ZUB_ENGINE_SLOT(24) ZUB_ENGINE_SLOT(25) ZUB_ENGINE_SLOT(26) ZUB_ENGINE_SLOT(27)
    ZUB_ENGINE_SLOT(28) ZUB_ENGINE_SLOT(29) ZUB_ENGINE_SLOT(30) ZUB_ENGINE_SLOT(31)
    ZUB_ENGINE_SLOT(32) ZUB_ENGINE_SLOT(33) ZUB_ENGINE_SLOT(34) ZUB_ENGINE_SLOT(35)
#undef ZUB_ENGINE_SLOT
    // Slot 36: queue a console command line (ending in "\n") for the engine to run.
    virtual void ServerCommand(const char* command) = 0;
    // clang-format on
};
