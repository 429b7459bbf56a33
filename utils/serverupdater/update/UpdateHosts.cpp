// The update-server list (UpdateHosts.h): text in, hosts and URLs out. Pure but for the console line
// of an entry it skips; it connects to nothing and does not read the URLs it makes.
#include "UpdateHosts.h"

#include <cstdio>
#include <cstring>

#include "Download.h"
#include "helpers.h"

namespace {
// An entry's scheme: "https://" (built with TLS), "http://" or none (plain http), and what follows it.
struct HostEntry {
    const char* scheme;
    const char* start;
    size_t length;
};

bool schemeOfEntry(const char* start, size_t length, HostEntry* entry) {
    static const char* const kSchemes[] = {"http://", "https://"};
    entry->scheme = "http://";
    entry->start = start;
    entry->length = length;
    for (const char* scheme : kSchemes) {
        size_t schemeLength = std::strlen(scheme);
        if (length > schemeLength && stricmpn(start, scheme, schemeLength) == 0) {
            entry->scheme = scheme;
            entry->start = start + schemeLength;
            entry->length = length - schemeLength;
        }
    }
#ifndef ZUB_TLS
    // Without TLS an https entry is refused with its line, as an https URL is.
    if (entry->scheme == kSchemes[1]) return false;
#endif
    // "host/folder/" names the folder: one slash between it and the file.
    while (entry->length > 0 && entry->start[entry->length - 1] == '/') --entry->length;
    return entry->length > 0;
}

bool isListSpace(char c) { return c == ' ' || c == '\t'; }
}  // namespace

bool nextUpdateHost(const UpdateSettings& settings, const char** cursor, UpdateHost* host) {
    while (**cursor) {
        const char* start = *cursor;
        while (isListSpace(*start) || *start == ',') ++start;
        const char* end = start;
        while (*end && *end != ',') ++end;
        *cursor = end;
        const char* last = end;
        while (last > start && isListSpace(last[-1])) --last;
        size_t length = static_cast<size_t>(last - start);
        if (length == 0) continue;
        const char* rest = end;
        while (isListSpace(*rest) || *rest == ',') ++rest;
        host->last = *rest == '\0';
        HostEntry entry;
        if (!schemeOfEntry(start, length, &entry)) {
            printTransferFailure(TRANSFER_SCHEME_UNSUPPORTED, nullptr);
            continue;
        }
        int urlLength = std::snprintf(host->moduleUrl, sizeof host->moduleUrl, "%s%.*s/%s", entry.scheme,
                                      static_cast<int>(entry.length), entry.start, settings.moduleFileName);
        int signatureLength =
            std::snprintf(host->signatureUrl, sizeof host->signatureUrl, "%s%.*s/%s.minisig", entry.scheme,
                          static_cast<int>(entry.length), entry.start, settings.moduleFileName);
        if (length >= sizeof host->name || urlLength <= 0 || signatureLength <= 0 ||
            static_cast<size_t>(signatureLength) >= sizeof host->signatureUrl) {
            printTransferFailure(TRANSFER_TOO_LONG, nullptr);
            continue;
        }
        // As the build names it, scheme included: the progress line shows which way it is reached.
        std::memcpy(host->name, start, length);
        host->name[length] = '\0';
        return true;
    }
    return false;
}
