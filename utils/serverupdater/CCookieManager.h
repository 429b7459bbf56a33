// Cookie jar of one HTTP transfer record: name/value pairs in the order they were first set,
// no expiry, domain or path; every cookie goes back with every later request of the record.
//
// Names are matched case-blind (ASCII letters) over their first 128 characters; a stored name
// keeps the case it was first added with, an update replaces only the value.
// Each name and value lives in a 512-byte entry, so it holds at most 511 characters: a longer
// name or value is refused (false, jar unchanged) rather than cut, since a cut value would be
// sent back as a different cookie.
//
// When the heap fails, the jar throws a const char* pointing to "Memory allocation failed!"
// and still holds exactly the cookies it held before the call. Callers must catch it before
// control returns to the engine.
#ifndef ZUB_CCOOKIEMANAGER_H
#define ZUB_CCOOKIEMANAGER_H

#include <cstddef>

class CCookieManager {
public:
    static constexpr size_t kEntrySize = 512;  // bytes of one name or value entry
    static constexpr int kNameCompareLength = 128;

    CCookieManager();
    ~CCookieManager();
    CCookieManager(const CCookieManager&) = delete;
    CCookieManager& operator=(const CCookieManager&) = delete;

    // Empties the jar; it can be filled again afterwards.
    void cleanup();

    // Index of the cookie with that name, or -1 (also for a null name).
    int CookieExists(const char* name);
    int CookieExists(char* name) { return CookieExists(static_cast<const char*>(name)); }

    // Stores the pair, or replaces the value of the cookie with that name. The three further
    // arguments are ignored. false for a null name or value, or one longer than 511 characters.
    bool CookieAdd(const char* name, const char* value, const char* a = nullptr, const char* b = nullptr,
                   const char* c = nullptr);
    bool CookieAdd(char* name, char* value, char* a = nullptr, char* b = nullptr, char* c = nullptr) {
        return CookieAdd(static_cast<const char*>(name), static_cast<const char*>(value), a, b, c);
    }

    // Takes one cookie from a whole "Set-Cookie: ..." header line (without CR LF). The scan
    // starts at the fixed position 12, just past the header name, its colon and one space; the
    // first segment with a name before '=' that a ';' follows is stored, nothing else.
    // true when a pair was stored.
    bool CookieAddHTTP(const char* headerLine);
    bool CookieAddHTTP(char* headerLine) { return CookieAddHTTP(static_cast<const char*>(headerLine)); }

    // Appends "Cookie: n1=v1; n2=v2\r\n" to request (nothing for an empty jar) and returns it.
    // The caller must leave room for the line; prefer the bounded form.
    char* BuildRequest(char* request);
    // Bounded form: appends exactly the line the form above would append, or nothing and
    // false when it does not fit in requestSize bytes together with the text already there.
    // true for an empty jar (nothing to append).
    bool BuildRequest(char* request, size_t requestSize);

    unsigned int GetCookieCount();

    // Prints the jar to standard output.
    void DebugOutput();

private:
    char** names;   // count slots, each a kEntrySize block
    char** values;  // count slots, each a kEntrySize block
    unsigned int count;
};

#endif
