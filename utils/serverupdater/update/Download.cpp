/*
 * Runs one HTTP transfer into a file under a deadline, and turns its outcome into a result or a
 * console line. downloadWithin() fills a CWebSocket record from the settings, runs it, and reads
 * the status back from it. While the record runs, it can call back into reportProgress(), which
 * reads the byte counts from that same record. The pace of the progress lines lives in the
 * caller's DownloadProgress, so transfers given the same one share it.
 */
#include "Download.h"

#include <cstring>

#include "CWebSocket.h"
#include "Platform.h"
#include "tier0/tier0.h"

// The length must stay below fieldSize to leave room for the terminator: a field of 8 bytes takes
// at most 7 characters. Null text is refused too, so optional settings are tested before the call.
bool copyField(char* field, size_t fieldSize, const char* text) {
    if (!text) return false;
    size_t length = std::strlen(text);
    if (length >= fieldSize) return false;
    std::memcpy(field, text, length + 1);
    return true;
}

void printTransferFailure(int transferStatus, const char* outputPath) {
    switch (transferStatus) {
    case TRANSFER_OK: return;
    case TRANSFER_INIT_FAILED: Msg("Failed to init\n"); return;
    case TRANSFER_LOOKUP_FAILED: Msg("Failed to lookup host\n"); return;
    case TRANSFER_CONNECT_FAILED: Msg("Failed to connect\n"); return;
    case TRANSFER_SEND_FAILED: Msg("Failed to send\n"); return;
    case TRANSFER_OPEN_OUTPUT_FAILED:
        if (outputPath)
            Msg("Failed to open output file: %s\n", outputPath);
        else
            Msg("Failed to open output file\n");
        return;
    default:
        // The text goes through "%s", so a percent sign in it is printed as it stands; no newline
        // is added here.
        if (const char* text = transferStatusText(transferStatus))
            Msg("%s", text);
        else
            Msg("Unknown error %d\n", transferStatus);
    }
}

namespace {
const long long kProgressEveryMs = 5000;

struct ProgressWatch {
    const CWebSocket* record;
    const DownloadSettings* settings;
};

void reportProgress(void* context) {
    const ProgressWatch* watch = static_cast<const ProgressWatch*>(context);
    DownloadProgress* progress = watch->settings->progress;
    long long now = platformMonotonicMs();
    if (now < progress->nextLineAt) return;
    // Counted from now, not from the missed due time: a line due at 10000 but printed at 12300
    // puts the next at 17300, with no burst to catch up.
    progress->nextLineAt = now + kProgressEveryMs;
    long long seconds = (now - progress->startedAt) / 1000;
    if (watch->record->expectedBodyBytes >= 0)
        Msg("[ZUB Updater] Still updating after %lld s: waiting for %s (%s), %lld of %lld bytes received\n", seconds,
            progress->host, watch->settings->shownName, watch->record->receivedBytes, watch->record->expectedBodyBytes);
    else
        Msg("[ZUB Updater] Still updating after %lld s: waiting for %s (%s), %lld bytes received\n", seconds,
            progress->host, watch->settings->shownName, watch->record->receivedBytes);
}
}  // namespace

DownloadResult downloadWithin(const DownloadSettings& settings, BodyObserver observer, void* observerContext) {
    // The result starts as the time-budget failure, so a deadline already passed returns before a
    // record is made.
    DownloadResult result = {TRANSFER_TIME_BUDGET_EXCEEDED, 0};
    long long remaining = settings.deadline - platformMonotonicMs();
    if (remaining <= 0) return result;
    CWebSocket record;
    if (!copyField(record.url, sizeof record.url, settings.url) ||
        !copyField(record.outputPath, sizeof record.outputPath, settings.path) ||
        (settings.userAgent != nullptr && !copyField(record.userAgent, sizeof record.userAgent, settings.userAgent))) {
        result.transferStatus = TRANSFER_TOO_LONG;
        return result;
    }
    record.timeBudget = static_cast<int>(remaining);
    record.maxBodySize = settings.maxBytes;
    record.connectTimeout = settings.connectTimeoutMs;
    record.bodyObserver = observer;
    record.bodyObserverContext = observerContext;
    record.caList = settings.caList;
    // Holds pointers to locals, so it must stay in scope until exec() has returned.
    ProgressWatch watch = {&record, &settings};
    if (settings.progress != nullptr) {
        record.progressObserver = reportProgress;
        record.progressObserverContext = &watch;
    }
    record.exec();
    record.cleanup();
    result.transferStatus = record.transferStatus;
    result.httpStatus = record.transferStatus == TRANSFER_OK ? record.statusCode : 0;
    return result;
}
