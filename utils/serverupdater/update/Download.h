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

// GET url into the file path, ending by deadline (platformMonotonicMs) and refusing a body over
// maxBytes; observer (may be null) sees the body's bytes as they arrive. A deadline already passed
// fails at once with the time-budget status.
DownloadResult downloadWithin(const char* url, const char* path, long long deadline, long long maxBytes,
                              BodyObserver observer, void* observerContext);

// The console line for a failed transfer. `outputPath` is named in the line for status 5; null
// leaves it out. Nothing for status 0.
void printTransferFailure(int transferStatus, const char* outputPath);

// Copies text into a field of fieldSize bytes; false, field untouched, when it does not fit.
bool copyField(char* field, size_t fieldSize, const char* text);
