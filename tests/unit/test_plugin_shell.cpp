// The plugin object, its registration and the interface acquisition with version probing.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "mathlib/mathlib.h"
#include "tier0/standin_console.h"
#include "zubplugin.h"

namespace {

// A factory that offers a chosen set of names and records every request.
struct ScriptedFactory {
    std::vector<std::string> offered;
    // Names in the order of the requests; nullReturnCode gains one entry for each of them, so the
    // two lists run in parallel.
    std::vector<std::string> asked;
    std::vector<bool> nullReturnCode;
    // Only the addresses matter: they serve as non-null results and hold no real interface.
    char objects[8];
};
// The factory signature has no room for a context pointer, so the state travels through this
// global. Tests point it at a local object before the first request, and it dangles once that test
// ends.
ScriptedFactory* g_factory = nullptr;

void* scriptedFactory(const char* name, int* returnCode) {
    g_factory->asked.push_back(name);
    g_factory->nullReturnCode.push_back(returnCode == nullptr);
    // Names must match exactly. The index modulo 8 keeps the returned address inside objects
    // however many names are offered.
    for (size_t i = 0; i < g_factory->offered.size(); ++i)
        if (g_factory->offered[i] == name) return &g_factory->objects[i % 8];
    return nullptr;
}

struct ProbeCase {
    const char* asked;
    std::vector<std::string> offered;
    bool found;
    // Counts the first request too. VEngineServer021 with only 023 on offer takes 3 calls (021,
    // 022, 023); with nothing on offer it takes 1 + 978, since 999 - 21 = 978.
    size_t factoryCalls;
    const char* console;
};

class ProbingTest : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(ProbingTest, AsksForLaterVersionsAndReportsOnce) {
    const ProbeCase& c = GetParam();
    ScriptedFactory factory;
    factory.offered = c.offered;
    g_factory = &factory;
    // The console text is compared as a whole below, so output of an earlier case must be gone.
    StandinConsole_Reset();

    void* result = createInterface(scriptedFactory, c.asked);

    EXPECT_EQ(result != nullptr, c.found);
    EXPECT_EQ(factory.asked.size(), c.factoryCalls);
    // The name as given has to be tried before a later version, or an exact match could be passed
    // over.
    EXPECT_EQ(factory.asked.front(), c.asked);
    for (bool isNull : factory.nullReturnCode) EXPECT_TRUE(isNull);
    EXPECT_STREQ(StandinConsole_Text(), c.console);
    // The number keeps its width: Thing009 may go on to Thing010, but Thing9 stops after one
    // request because 10 would need another digit.
    for (const std::string& name : factory.asked) EXPECT_EQ(name.size(), std::strlen(c.asked));
}

#define NEW_VERSION "[ZUB Updater] New version of interface detected. The ZUB Plugin might crash: "
// Followed by the name without its trailing digits, so "042" leaves nothing but the newline.
#define OUT_OF_DATE "[ZUB Updater] Interface out of date. I cannot find the correct version: "

INSTANTIATE_TEST_SUITE_P(
    Cases, ProbingTest,
    ::testing::Values(
        ProbeCase{"VEngineServer021", {"VEngineServer021", "VEngineServer023"}, true, 1, ""},
        ProbeCase{"VEngineServer021", {"VEngineServer023"}, true, 3, NEW_VERSION "VEngineServer023\n"},
        ProbeCase{"VEngineServer021", {}, false, 1 + 978, OUT_OF_DATE "VEngineServer\n"},
        ProbeCase{"Thing009", {"Thing010"}, true, 2, NEW_VERSION "Thing010\n"},
        ProbeCase{"Thing9", {"Thing10"}, false, 1, OUT_OF_DATE "Thing\n"},
        ProbeCase{"NoDigits", {}, false, 1, OUT_OF_DATE "NoDigits\n"}, ProbeCase{"NoDigits", {"NoDigits"}, true, 1, ""},
        ProbeCase{"042", {"043"}, true, 2, NEW_VERSION "043\n"}, ProbeCase{"042", {}, false, 1 + 957, OUT_OF_DATE "\n"},
        ProbeCase{"", {}, false, 1, OUT_OF_DATE "\n"}, ProbeCase{"Wide0001", {}, false, 1 + 1000, OUT_OF_DATE "Wide\n"},
        ProbeCase{"Wide0001", {"Wide1001"}, true, 1 + 1000, NEW_VERSION "Wide1001\n"},
        ProbeCase{"Wide0001", {"Wide1002"}, false, 1 + 1000, OUT_OF_DATE "Wide\n"},
        ProbeCase{"100%s%d%n001", {"100%s%d%n003"}, true, 3, NEW_VERSION "100%s%d%n003\n"},
        ProbeCase{"100%s%d%n999", {}, false, 1, OUT_OF_DATE "100%s%d%n\n"}));

TEST(ProbingTest, CandidatesCountUpwardsKeepingTheWidth) {
    ScriptedFactory factory;
    g_factory = &factory;
    createInterface(scriptedFactory, "Iface097");
    // 999 - 97 = 902 candidates follow the first request. A wrong count ends the test here, before
    // the first four entries are read.
    ASSERT_EQ(factory.asked.size(), 1u + 902u);
    EXPECT_EQ(std::vector<std::string>(factory.asked.begin(), factory.asked.begin() + 4),
              (std::vector<std::string>{"Iface097", "Iface098", "Iface099", "Iface100"}));
    EXPECT_EQ(factory.asked.back(), "Iface999");
}

TEST(PluginRegistry, AnswersOnlyTheRegisteredNameWithTheSingleton) {
    int code = -1;
    void* first = CreateInterface("ISERVERPLUGINCALLBACKS002", &code);
    EXPECT_EQ(code, 0);
    // The void pointer must hold the address of the IServerPluginCallbacks part, because a caller
    // will cast it back to that type; the cast makes the comparison use the same address.
    EXPECT_EQ(first, static_cast<IServerPluginCallbacks*>(&g_ZUBPlugin));
    EXPECT_EQ(CreateInterface("ISERVERPLUGINCALLBACKS002", nullptr), first);
    for (const char* other : {"iserverplugincallbacks002", "ISERVERPLUGINCALLBACKS001", "ISERVERPLUGINCALLBACKS003",
                              "ISERVERPLUGINCALLBACKS", "", "VEngineServer021"}) {
        // Set afresh for each name, so that a 1 left from the round before cannot pass for a new
        // answer.
        code = -1;
        EXPECT_EQ(CreateInterface(other, &code), nullptr) << other;
        EXPECT_EQ(code, 1) << other;
    }
}

TEST(PluginObject, CallbacksDoWhatTheEngineExpects) {
    CZUBPluginUpdater plugin;
    EXPECT_EQ(plugin.GetCommandIndex(), 0);
    plugin.SetCommandClient(7);
    EXPECT_EQ(plugin.GetCommandIndex(), 7);
    plugin.SetCommandClient(-3);
    EXPECT_EQ(plugin.GetCommandIndex(), -3);

    const char* description = plugin.GetPluginDescription();
    // The version comes from the tree's VERSION file.
    EXPECT_STREQ(description, "ZUB Server Plugin Updater " ZUB_VERSION);
    EXPECT_EQ(plugin.GetPluginDescription(), description);

    bool allow = false;
    char reject[8] = "keepme";
    EXPECT_EQ(plugin.ClientConnect(&allow, nullptr, "n", "a", reject, sizeof reject), PLUGIN_CONTINUE);
    EXPECT_FALSE(allow);
    EXPECT_STREQ(reject, "keepme");
    EXPECT_EQ(plugin.NetworkIDValidated("n", "id"), PLUGIN_CONTINUE);
}

TEST(PluginObject, UnloadAndLevelShutdownAreSafeWithoutAnEventManager) {
    // A precondition on a global that other tests can set; without it the calls below would not
    // exercise the null case.
    ASSERT_EQ(gameeventmanager, nullptr);
    CZUBPluginUpdater plugin;
    plugin.LevelShutdown();
    plugin.Unload();
}

TEST(PluginObject, LoadFailsAfterFourAcquisitionsWhenOneInterfaceIsMissing) {
    ScriptedFactory factory;
    // ISERVERPLUGINHELPERS is the interface left out, so the three acquisitions before it succeed
    // at the first request and print nothing.
    factory.offered = {"VEngineServer021", "GAMEEVENTSMANAGER001", "VFileSystem022", "VEngineCvar004"};
    g_factory = &factory;
    StandinConsole_Reset();
    // The counter is global and may already have moved, so only the difference counts: a failed
    // Load must not get as far as the math setup.
    const int mathInitsBefore = g_MathLibLastInit.calls;

    CZUBPluginUpdater plugin;
    EXPECT_FALSE(plugin.Load(scriptedFactory, nullptr));

    EXPECT_STREQ(StandinConsole_Text(), OUT_OF_DATE "ISERVERPLUGINHELPERS\n");
    EXPECT_EQ(g_MathLibLastInit.calls, mathInitsBefore);
    // tier1 and tier2 ask for their own interfaces first; then come the four acquisitions, the last
    // one probing up to 999 without success.
    ASSERT_EQ(factory.asked.size(), 2u + 3u + 999u);
    EXPECT_EQ(std::vector<std::string>(factory.asked.begin() + 2, factory.asked.begin() + 6),
              (std::vector<std::string>{"VEngineServer021", "GAMEEVENTSMANAGER001", "VFileSystem022",
                                        "ISERVERPLUGINHELPERS001"}));
    EXPECT_EQ(factory.asked.back(), "ISERVERPLUGINHELPERS999");
    // The factory's objects are not real interfaces: forget them before tearing down.
    engine = nullptr;
    // The test above asserts that this global is null, so a leftover would also fail it in a
    // shuffled or repeated run.
    gameeventmanager = nullptr;
    helpers = nullptr;
    plugin.Unload();
}

}  // namespace
