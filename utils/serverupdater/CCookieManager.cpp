#include "CCookieManager.h"

#include "helpers.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char* const kAllocationFailed = "Memory allocation failed!";

// Where a Set-Cookie line's first pair begins: past "Set-Cookie:" and one space.
const int kHeaderValueStart = 12;

const size_t kNotStorable = static_cast<size_t>(-1);

// Length of text if it fits an entry with its terminator, else kNotStorable.
// Reads no further than one entry's worth of bytes.
size_t storableLength(const char* text) {
    size_t length = 0;
    while (length < CCookieManager::kEntrySize && text[length] != '\0') ++length;
    return length < CCookieManager::kEntrySize ? length : kNotStorable;
}

// Owns a heap string for the span of a call, so a throw cannot leak it.
class HeapText {
public:
    explicit HeapText(char* text) : text_(text) {}
    ~HeapText() { std::free(text_); }
    HeapText(const HeapText&) = delete;
    HeapText& operator=(const HeapText&) = delete;
    char* get() const { return text_; }

private:
    char* text_;
};

}  // namespace

CCookieManager::CCookieManager() : names(nullptr), values(nullptr), count(0) {}

CCookieManager::~CCookieManager() { cleanup(); }

void CCookieManager::cleanup() {
    for (unsigned int i = 0; i < count; ++i) {
        std::free(names[i]);
        std::free(values[i]);
    }
    if (names != nullptr) {
        std::free(names);
        std::free(values);
        names = nullptr;
        values = nullptr;
    }
    count = 0;
}

int CCookieManager::CookieExists(const char* name) {
    for (unsigned int i = 0; i < count; ++i) {
        if (stricmpn(name, names[i], kNameCompareLength) == 0) return static_cast<int>(i);
    }
    return -1;
}

bool CCookieManager::CookieAdd(const char* name, const char* value, const char*, const char*, const char*) {
    if (name == nullptr || value == nullptr) return false;
    size_t nameLength = storableLength(name);
    size_t valueLength = storableLength(value);
    if (nameLength == kNotStorable || valueLength == kNotStorable) return false;

    int existing = CookieExists(name);
    if (existing >= 0) {
        std::memcpy(values[existing], value, valueLength + 1);
        return true;
    }

    // Everything new is obtained before the jar is touched, so a failure leaves it as it was.
    if (count == UINT_MAX || static_cast<size_t>(count) + 1 > SIZE_MAX / sizeof(char*)) throw kAllocationFailed;
    size_t slots = static_cast<size_t>(count) + 1;
    char** grownNames = static_cast<char**>(textHeapAlloc(slots * sizeof(char*)));
    char** grownValues = grownNames ? static_cast<char**>(textHeapAlloc(slots * sizeof(char*))) : nullptr;
    char* nameEntry = grownValues ? static_cast<char*>(textHeapAlloc(kEntrySize)) : nullptr;
    char* valueEntry = nameEntry ? static_cast<char*>(textHeapAlloc(kEntrySize)) : nullptr;
    if (valueEntry == nullptr) {
        std::free(nameEntry);
        std::free(grownValues);
        std::free(grownNames);
        throw kAllocationFailed;
    }

    if (count > 0) {
        std::memcpy(grownNames, names, count * sizeof(char*));
        std::memcpy(grownValues, values, count * sizeof(char*));
    }
    std::memcpy(nameEntry, name, nameLength + 1);
    std::memcpy(valueEntry, value, valueLength + 1);
    grownNames[count] = nameEntry;
    grownValues[count] = valueEntry;

    std::free(names);
    std::free(values);
    names = grownNames;
    values = grownValues;
    ++count;
    return true;
}

bool CCookieManager::CookieAddHTTP(const char* headerLine) {
    if (headerLine == nullptr) return false;
    int scan = kHeaderValueStart;
    for (;;) {
        // A line too short for the scan position simply has no ';' from there on.
        int semicolon = strpos(headerLine, ";", scan);
        if (semicolon < 0) return false;
        const char* segment = headerLine + scan;
        size_t segmentLength = static_cast<size_t>(semicolon - scan);
        const char* equals = static_cast<const char*>(std::memchr(segment, '=', segmentLength));
        if (equals != nullptr && equals != segment) {
            int nameLength = static_cast<int>(equals - segment);
            HeapText name(substr(headerLine, scan, nameLength));
            if (name.get() == nullptr) throw kAllocationFailed;
            HeapText value(substr(headerLine, scan + nameLength + 1, semicolon - scan - nameLength - 1));
            if (value.get() == nullptr) throw kAllocationFailed;
            return CookieAdd(name.get(), value.get());
        }
        scan = semicolon + 2;  // past the ';' and the space behind it
    }
}

char* CCookieManager::BuildRequest(char* request) {
    if (count == 0) return request;
    strcatf(request, "Cookie:");
    for (unsigned int i = 0; i < count; ++i)
        strcatf(request, " %s=%s%c", names[i], values[i], i + 1 < count ? ';' : 0);  // 0 ends the last piece
    strcatf(request, "\r\n");
    return request;
}

bool CCookieManager::BuildRequest(char* request, size_t requestSize) {
    if (request == nullptr || requestSize == 0) return false;
    const char* end = static_cast<const char*>(std::memchr(request, '\0', requestSize));
    if (end == nullptr) return false;
    if (count == 0) return true;

    // Measure the line piece by piece as strcatf would append it (same format as above),
    // then let the unbounded form write it.
    size_t needed = std::strlen("Cookie:") + std::strlen("\r\n");
    for (unsigned int i = 0; i < count; ++i) {
        char piece[1024] = "";
        if (strcatfn(piece, sizeof piece, " %s=%s%c", names[i], values[i], i + 1 < count ? ';' : 0))
            needed += std::strlen(piece);
    }
    size_t used = static_cast<size_t>(end - request);
    if (needed >= requestSize - used) return false;
    BuildRequest(request);
    return true;
}

unsigned int CCookieManager::GetCookieCount() { return count; }

void CCookieManager::DebugOutput() {
    if (count == 0) {
        std::printf("CCookieManager: No Cookies");
        return;
    }
    std::printf("CCookieManager: Cookies (%d):\n", static_cast<int>(count));
    for (unsigned int i = 0; i < count; ++i)
        std::printf("CCookieManager: %d %s = %s\n", static_cast<int>(i), names[i], values[i]);
}
