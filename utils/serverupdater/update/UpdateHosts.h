// The build's list of update servers, entry by entry, each with the two URLs of the update.
#pragma once

#include "CWebSocket.h"
#include "Update.h"

// One update server of the build's list, and its two URLs.
struct UpdateHost {
    char name[CWebSocket::kWorkFieldSize];
    char signatureUrl[sizeof(CWebSocket::url)];
    char moduleUrl[sizeof(CWebSocket::url)];
    bool last;  // no other host after it: it may use the whole budget to connect
};

// The next entry of the comma-separated host list (spaces around it allowed), with its URLs; false at
// the end. An entry is host[:port][/folder], after "https://" or "http://" or no scheme (http). An
// entry whose URLs do not fit, or an https one in a build without TLS, is skipped with its line.
bool nextUpdateHost(const UpdateSettings& settings, const char** cursor, UpdateHost* host);
