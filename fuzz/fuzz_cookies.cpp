// The cookie jar driven by a script of operations, one per input line:
//   H<text>         CookieAddHTTP(text), a whole header line as parse_headers hands it over
//   A<name>\t<value> CookieAdd(name, value)
//   B<size>[u] <text> bounded BuildRequest into an exact-size buffer of size bytes holding text
//                   ('u': no terminator within the buffer at all)
//   F<k><text>      CookieAddHTTP(text) with the heap failing after k (a digit) allocations
//   C               cleanup
// After every step the jar must hold exactly the cookies of a plain model; the bounded BuildRequest
// either appends the model's whole Cookie line or leaves the buffer byte for byte as it was; a failed
// allocation throws the jar's text and leaves the jar as it was.
#include "CCookieManager.h"
#include "cookie_model.h"
#include "fuzz_check.h"
#include "helpers.h"

namespace {

int g_allocationsBeforeFailure = -1;  // -1: never fail

void* failingAlloc(size_t size) {
    if (g_allocationsBeforeFailure == 0) return nullptr;
    if (g_allocationsBeforeFailure > 0) --g_allocationsBeforeFailure;
    return std::malloc(size);
}

void checkBoundedRequest(CCookieManager& jar, const CookieModel& model, const std::string& argument) {
    size_t digits = 0;
    size_t size = 0;
    while (digits < argument.size() && digits < 5 && argument[digits] >= '0' && argument[digits] <= '9')
        size = size * 10 + static_cast<size_t>(argument[digits++] - '0');
    bool terminated = !(digits < argument.size() && argument[digits] == 'u');
    std::string before = argument.substr(std::min(argument.size(), digits + (terminated ? 1 : 2)));

    ExactBuffer request(size);
    std::memset(request.data(), 'R', size);
    if (terminated && size > 0) {
        before = before.substr(0, size - 1);
        std::memcpy(request.data(), before.c_str(), before.size() + 1);
    }
    ExactBuffer original(request.data(), size);
    std::string line = model.requestLine();

    bool appended = jar.BuildRequest(request.data(), size);
    bool shouldFit = terminated && size > 0 && before.size() + line.size() < size;
    FUZZ_CHECK(appended == shouldFit);
    if (appended)
        FUZZ_CHECK(request.data() == before + line);
    else
        FUZZ_CHECK(std::memcmp(request.data(), original.data(), size) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CCookieManager jar;
    CookieModel model;
    std::string script(reinterpret_cast<const char*>(data), size);

    size_t start = 0;
    for (int step = 0; step < 200 && start < script.size(); ++step) {
        size_t end = script.find('\n', start);
        std::string line = script.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? script.size() : end + 1;
        if (line.empty()) continue;
        std::string argument = std::string(line.c_str() + 1);  // as the C functions see it
        switch (line[0]) {
        case 'H': {
            ExactBuffer text(argument.c_str(), argument.size() + 1);
            FUZZ_CHECK(jar.CookieAddHTTP(text.data()) == model.addHttp(argument));
            break;
        }
        case 'A': {
            size_t tab = argument.find('\t');
            std::string name = argument.substr(0, tab);
            std::string value = tab == std::string::npos ? "" : argument.substr(tab + 1);
            ExactBuffer n(name.c_str(), name.size() + 1), v(value.c_str(), value.size() + 1);
            FUZZ_CHECK(jar.CookieAdd(n.data(), v.data()) == model.add(name, value));
            break;
        }
        case 'B': checkBoundedRequest(jar, model, argument); break;
        case 'F': {
            if (argument.empty() || argument[0] < '0' || argument[0] > '9') break;
            std::string text = argument.substr(1);
            CookieModel after = model;
            bool stored = after.addHttp(text);
            g_allocationsBeforeFailure = argument[0] - '0';
            textHeapAlloc = failingAlloc;
            try {
                bool result = jar.CookieAddHTTP(text.c_str());
                textHeapAlloc = std::malloc;
                FUZZ_CHECK(result == stored);
                model = after;
            } catch (const char* message) {
                textHeapAlloc = std::malloc;
                FUZZ_CHECK(std::strcmp(message, "Memory allocation failed!") == 0);
            }
            break;
        }
        case 'C':
            jar.cleanup();
            model.cookies.clear();
            break;
        default: break;
        }
        checkJarMatches(jar, model);
    }
    return 0;
}
