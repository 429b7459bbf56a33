// One transfer of the update into a file, within what is left of the update's time budget, and the
// console line of a transfer that failed.
#pragma once

#include <stddef.h>

#include "CWebSocket.h"

// The transfer's result as the update reads it.
struct DownloadResult {
    int transferStatus;
    int httpStatus;  // 0 unless the transfer completed
};

// The update's progress line: none before nextLineAt, then one every few seconds while it waits.
struct DownloadProgress {
    long long startedAt;   // platformMonotonicMs when the update began
    long long nextLineAt;  // when the next line is due
    const char* host;      // the update server being waited for
};

struct DownloadSettings {
    const char* url;
    const char* path;            // the body's file
    long long deadline;          // platformMonotonicMs when it must have ended
    long long maxBytes;          // a larger body is refused
    int connectTimeoutMs;        // 0: the record's own
    DownloadProgress* progress;  // null: no line
    const char* shownName;       // the file named in the line
    const TlsCaList* caList;     // ZUB_TLS: authorities for https; null: the system's, read by the transfer
    const char* userAgent;       // null or "": none sent
};

// GET into the file; observer (may be null) sees the body's bytes as they arrive. A deadline already
// passed fails at once with the time-budget status.
DownloadResult downloadWithin(const DownloadSettings& settings, BodyObserver observer, void* observerContext);

// The console line for a failed transfer. `outputPath` is named in the line for status 5; null
// leaves it out. Nothing for status 0.
void printTransferFailure(int transferStatus, const char* outputPath);

// Copies text into a field of fieldSize bytes; false, field untouched, when it does not fit.
bool copyField(char* field, size_t fieldSize, const char* text);
