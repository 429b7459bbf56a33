#include "UpdateState.h"

#include "PlatformFiles.h"
#include "Rollout.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
const char kVersionLine[] = "version=1";
const size_t kMaxStateFile = 8192;

bool isDigits(const char* text, size_t length) {
    if (length == 0 || length > 18) return false;
    for (size_t i = 0; i < length; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

bool parseNumber(const char* text, size_t length, long long* out) {
    if (!isDigits(text, length)) return false;
    long long value = 0;
    for (size_t i = 0; i < length; ++i) value = value * 10 + (text[i] - '0');
    *out = value;
    return true;
}

bool parseDigest(const char* text, size_t length, char* out) {
    if (length != 0 && length != kSignatureDigestChars) return false;
    for (size_t i = 0; i < length; ++i) {
        char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    std::memcpy(out, text, length);
    out[length] = '\0';
    return true;
}

// A name within the add-ons folder: no separator, nothing that climbs out of it.
bool parseName(const char* text, size_t length, char* out) {
    if (length == 0 || length >= kStateNameSize || text[0] == '.') return false;
    for (size_t i = 0; i < length; ++i) {
        char c = text[i];
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                     c == '_' || c == '-';
        if (!plain) return false;
    }
    std::memcpy(out, text, length);
    out[length] = '\0';
    return true;
}

bool parseFingerprint(const char* text, size_t length, char* out) {
    if (length >= kFingerprintSize) return false;
    for (size_t i = 0; i < length; ++i)
        if (!((text[i] >= '0' && text[i] <= '9') || text[i] == ':' || text[i] == '.')) return false;
    std::memcpy(out, text, length);
    out[length] = '\0';
    return true;
}

bool parseBool(const char* text, size_t length, bool* out) {
    if (length == 3 && std::memcmp(text, "yes", 3) == 0)
        *out = true;
    else if (length == 2 && std::memcmp(text, "no", 2) == 0)
        *out = false;
    else
        return false;
    return true;
}

bool parseWithdrawn(const char* text, size_t length, UpdateState* state) {
    state->withdrawnCount = 0;
    size_t start = 0;
    while (start < length) {
        const char* comma = static_cast<const char*>(std::memchr(text + start, ',', length - start));
        size_t end = comma ? static_cast<size_t>(comma - text) : length;
        long long value = 0;
        if (state->withdrawnCount == kMaxWithdrawn || !parseNumber(text + start, end - start, &value)) return false;
        state->withdrawn[state->withdrawnCount++] = value;
        start = end + 1;
        if (comma && start == length) return false;  // a trailing comma
    }
    return true;
}

bool parsePending(const char* text, size_t length, UpdateState* state) {
    if (length == 4 && std::memcmp(text, "none", 4) == 0) {
        state->pending = PENDING_NONE;
        return true;
    }
    if (length == 8 && std::memcmp(text, "rollback", 8) == 0) {
        state->pending = PENDING_ROLLBACK;
        return true;
    }
    if (length == 7 && std::memcmp(text, "restore", 7) == 0) {
        state->pending = PENDING_RESTORE;
        return true;
    }
    if (length == 7 && std::memcmp(text, "install", 7) == 0) {
        state->pending = PENDING_INSTALL;
        return true;
    }
    if (length == 7 && std::memcmp(text, "replace", 7) == 0) {
        state->pending = PENDING_REPLACE;
        return true;
    }
    return false;
}

bool isKey(const char* line, size_t keyLength, const char* key) {
    return std::strlen(key) == keyLength && std::memcmp(line, key, keyLength) == 0;
}

// One "key=value" line; false for an unknown key or a value that does not parse.
bool parseLine(const char* line, size_t length, UpdateState* state) {
    const char* equals = static_cast<const char*>(std::memchr(line, '=', length));
    if (!equals) return false;
    size_t keyLength = static_cast<size_t>(equals - line);
    const char* value = equals + 1;
    size_t valueLength = length - keyLength - 1;
    if (isKey(line, keyLength, "floor")) return parseNumber(value, valueLength, &state->floor);
    if (isKey(line, keyLength, "installed_timestamp"))
        return parseNumber(value, valueLength, &state->installed.timestamp);
    if (isKey(line, keyLength, "installed_signature"))
        return parseDigest(value, valueLength, state->installed.signatureDigest);
    if (isKey(line, keyLength, "installed_module_fingerprint"))
        return parseFingerprint(value, valueLength, state->installedFingerprint);
    if (isKey(line, keyLength, "previous_timestamp"))
        return parseNumber(value, valueLength, &state->previous.timestamp);
    if (isKey(line, keyLength, "previous_signature"))
        return parseDigest(value, valueLength, state->previous.signatureDigest);
    // Missing in the files of earlier versions: the previous release is then taken as unproven.
    if (isKey(line, keyLength, "previous_healthy")) return parseBool(value, valueLength, &state->previousHealthy);
    if (isKey(line, keyLength, "on_trial")) return parseBool(value, valueLength, &state->onTrial);
    if (isKey(line, keyLength, "failed_starts")) {
        long long count = 0;
        if (!parseNumber(value, valueLength, &count) || count > 1000) return false;
        state->failedStarts = static_cast<int>(count);
        return true;
    }
    if (isKey(line, keyLength, "withdrawn")) return parseWithdrawn(value, valueLength, state);
    if (isKey(line, keyLength, "pending")) return parsePending(value, valueLength, state);
    if (isKey(line, keyLength, "pending_timestamp"))
        return parseNumber(value, valueLength, &state->pendingRelease.timestamp);
    if (isKey(line, keyLength, "pending_signature"))
        return parseDigest(value, valueLength, state->pendingRelease.signatureDigest);
    if (isKey(line, keyLength, "pending_module")) return parseName(value, valueLength, state->pendingModule);
    if (isKey(line, keyLength, "pending_module_signature"))
        return parseName(value, valueLength, state->pendingSignature);
    // Missing in the files of earlier versions: a place is drawn at the next start that writes.
    if (isKey(line, keyLength, "rollout_place"))
        return parseNumber(value, valueLength, &state->rolloutPlace) && state->rolloutPlace < kRolloutPlaces;
    if (isKey(line, keyLength, "rollout_waiting")) return parseNumber(value, valueLength, &state->waitingRelease);
    if (isKey(line, keyLength, "rollout_waiting_period"))
        return parseNumber(value, valueLength, &state->waitingPeriod) && state->waitingPeriod <= kMaxRolloutSeconds;
    return false;
}
}  // namespace

void clearUpdateState(UpdateState* state) {
    std::memset(state, 0, sizeof *state);
    state->rolloutPlace = kNoRolloutPlace;
}

bool parseUpdateState(const char* text, size_t length, UpdateState* out) {
    clearUpdateState(out);
    bool versionSeen = false;
    size_t start = 0;
    while (start < length) {
        const char* newline = static_cast<const char*>(std::memchr(text + start, '\n', length - start));
        if (!newline) return false;  // a cut-off last line: the file was not written whole
        size_t end = static_cast<size_t>(newline - text);
        const char* line = text + start;
        size_t lineLength = end - start;
        start = end + 1;
        if (lineLength == 0 || line[0] == '#') continue;
        if (std::memchr(line, '\0', lineLength) || std::memchr(line, '\r', lineLength)) return false;
        if (!versionSeen) {
            if (lineLength != sizeof kVersionLine - 1 || std::memcmp(line, kVersionLine, lineLength) != 0) return false;
            versionSeen = true;
            continue;
        }
        if (!parseLine(line, lineLength, out)) return false;
    }
    if (!versionSeen) return false;
    if ((out->pending == PENDING_INSTALL || out->pending == PENDING_REPLACE) &&
        (!out->pendingModule[0] || !out->pendingSignature[0]))
        return false;
    return true;
}

bool formatUpdateState(const UpdateState& state, char* buffer, size_t size) {
    char withdrawn[kMaxWithdrawn * 20 + 1];
    size_t used = 0;
    withdrawn[0] = '\0';
    for (size_t i = 0; i < state.withdrawnCount && i < kMaxWithdrawn; ++i)
        used += std::snprintf(withdrawn + used, sizeof withdrawn - used, "%s%lld", i ? "," : "", state.withdrawn[i]);
    const char* pending = state.pending == PENDING_INSTALL    ? "install"
                          : state.pending == PENDING_ROLLBACK ? "rollback"
                          : state.pending == PENDING_RESTORE  ? "restore"
                          : state.pending == PENDING_REPLACE  ? "replace"
                                                              : "none";
    int length = std::snprintf(buffer, size,
                               "# ZUB Updater state. Written by the updater; delete it to have it rebuilt from the "
                               "installed module.\n"
                               "%s\n"
                               "floor=%lld\n"
                               "installed_timestamp=%lld\n"
                               "installed_signature=%s\n"
                               "installed_module_fingerprint=%s\n"
                               "previous_timestamp=%lld\n"
                               "previous_signature=%s\n"
                               "previous_healthy=%s\n"
                               "on_trial=%s\n"
                               "failed_starts=%d\n"
                               "withdrawn=%s\n"
                               "pending=%s\n",
                               kVersionLine, state.floor, state.installed.timestamp, state.installed.signatureDigest,
                               state.installedFingerprint, state.previous.timestamp, state.previous.signatureDigest,
                               state.previousHealthy ? "yes" : "no", state.onTrial ? "yes" : "no", state.failedStarts,
                               withdrawn, pending);
    if (length < 0 || static_cast<size_t>(length) >= size) return false;
    int rollout = 0;
    if (state.rolloutPlace >= 0 && state.rolloutPlace < kRolloutPlaces)
        rollout = std::snprintf(buffer + length, size - length, "rollout_place=%lld\n", state.rolloutPlace);
    if (rollout >= 0 && state.waitingRelease > 0 && static_cast<size_t>(length + rollout) < size)
        rollout += std::snprintf(buffer + length + rollout, size - length - rollout,
                                 "rollout_waiting=%lld\nrollout_waiting_period=%lld\n", state.waitingRelease,
                                 state.waitingPeriod);
    if (rollout < 0 || static_cast<size_t>(length + rollout) >= size) return false;
    length += rollout;
    if (state.pending != PENDING_INSTALL && state.pending != PENDING_REPLACE) return true;
    int more = std::snprintf(buffer + length, size - length,
                             "pending_timestamp=%lld\npending_signature=%s\npending_module=%s\n"
                             "pending_module_signature=%s\n",
                             state.pendingRelease.timestamp, state.pendingRelease.signatureDigest, state.pendingModule,
                             state.pendingSignature);
    return more >= 0 && static_cast<size_t>(more) < size - length;
}

StateReadResult readUpdateState(const char* path, UpdateState* out) {
    clearUpdateState(out);
    std::FILE* file = platformOpenFile(path, "rb");
    if (!file) return STATE_MISSING;
    char text[kMaxStateFile];
    size_t length = std::fread(text, 1, sizeof text, file);
    bool whole = std::feof(file) && !std::ferror(file);
    std::fclose(file);
    if (!whole || !parseUpdateState(text, length, out)) {
        clearUpdateState(out);
        return STATE_DAMAGED;
    }
    return STATE_READ_OK;
}

bool isWithdrawn(const UpdateState& state, long long timestamp) {
    for (size_t i = 0; i < state.withdrawnCount; ++i)
        if (state.withdrawn[i] == timestamp) return true;
    return false;
}

void withdrawRelease(UpdateState* state, long long timestamp) {
    if (isWithdrawn(*state, timestamp)) return;
    if (state->withdrawnCount == kMaxWithdrawn) {
        std::memmove(state->withdrawn, state->withdrawn + 1, (kMaxWithdrawn - 1) * sizeof state->withdrawn[0]);
        state->withdrawnCount--;
    }
    state->withdrawn[state->withdrawnCount++] = timestamp;
}
