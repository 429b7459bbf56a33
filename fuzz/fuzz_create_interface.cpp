// createInterface with arbitrary names and a fake engine factory that offers one name derived from
// the input: nothing, a literal name, or the asked name's prefix with a later number of the same
// width. Every factory call, the result and the console line are compared with a model of the
// probing rules.
#include "fuzz_check.h"
#include "tier0/standin_console.h"
#include "zubplugin.h"

namespace {

struct Factory {
    bool offers = false;
    std::string offered;
    std::vector<std::string> asked;
    bool returnCodeGiven = false;
    char object = 0;
};
Factory* g_factory = nullptr;

void* fakeFactory(const char* name, int* returnCode) {
    FUZZ_CHECK(name != nullptr);
    g_factory->asked.emplace_back(name);
    g_factory->returnCodeGiven = g_factory->returnCodeGiven || returnCode != nullptr;
    return g_factory->offers && g_factory->offered == name ? &g_factory->object : nullptr;
}

// Adds one to the decimal digits at the end of text (width of them); false when it needs more.
bool increment(std::string& text, size_t width) {
    for (size_t i = text.size(); i-- > text.size() - width;) {
        if (text[i] != '9') {
            ++text[i];
            return true;
        }
        text[i] = '0';
    }
    return false;
}

const std::string kNewVersion = "[ZUB Updater] New version of interface detected. The ZUB Plugin might crash: ";
const std::string kOutOfDate = "[ZUB Updater] Interface out of date. I cannot find the correct version: ";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    int mode = data[0] % 3;
    size_t later = data[1] * 5u + data[2] % 5u;  // 0..1279 versions on
    ExactBuffer name = terminatedCopy(data + 3, size - 3);
    std::string asked = name.data();
    size_t nameBytes = asked.size() + 1;

    size_t width = 0;
    while (width < asked.size() && asked[asked.size() - 1 - width] >= '0' && asked[asked.size() - 1 - width] <= '9')
        ++width;
    std::string prefix = asked.substr(0, asked.size() - width);

    Factory factory;
    if (mode == 1 && nameBytes < size - 3) {  // the bytes after the name's NUL
        factory.offers = true;
        factory.offered =
            std::string(reinterpret_cast<const char*>(data + 3 + nameBytes), size - 3 - nameBytes).c_str();
    } else if (mode == 2) {
        std::string candidate = asked;
        bool fits = true;
        for (size_t i = 0; i < later && fits; ++i) fits = increment(candidate, width);
        factory.offers = fits;
        factory.offered = candidate;
    }

    // The model: the exact name, then the candidates upwards, at most 1000 of them.
    std::vector<std::string> calls{asked};
    bool found = factory.offers && factory.offered == asked;
    std::string candidate = asked;
    for (int probes = 0; !found && probes < 1000 && increment(candidate, width); ++probes) {
        calls.push_back(candidate);
        found = candidate == factory.offered && factory.offers;
    }
    std::string console;
    if (!found)
        console = kOutOfDate + prefix + "\n";
    else if (calls.size() > 1)
        console = kNewVersion + calls.back() + "\n";
    if (console.size() > 4095) console.resize(4095);  // the stand-in console's line buffer

    g_factory = &factory;
    StandinConsole_Reset();
    void* result = createInterface(fakeFactory, name.data());
    g_factory = nullptr;

    FUZZ_CHECK((result != nullptr) == found);
    FUZZ_CHECK(!found || result == &factory.object);
    FUZZ_CHECK(!factory.returnCodeGiven);
    FUZZ_CHECK(factory.asked == calls);
    FUZZ_CHECK(StandinConsole_Text() == console);
    return 0;
}
