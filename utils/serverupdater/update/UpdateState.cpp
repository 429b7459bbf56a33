#include "UpdateState.h"

#include "PlatformFiles.h"
#include "Rollout.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
const char kVersionLine[] = "version=1";
// The most failed starts the file holds; the count stops there, so that a rollback that cannot
// finish (its files held, start after start) never makes the file one that is refused.
const int kMostFailedStarts = 1000;
// The read buffer's size. A file must be shorter than this, because one of exactly 8192 bytes
// fills the buffer before end of file is seen and counts as damaged.
const size_t kMaxStateFile = 8192;

// The limit of 18 digits is what keeps parseNumber from overflowing: the largest value,
// 999999999999999999, is below the long long maximum of 9223372036854775807. Empty text and signs
// are refused too, so a parsed number is never negative.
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

// Empty text is valid and means no digest is recorded; otherwise the length must match exactly and
// the hex be lowercase. The out array needs room for kSignatureDigestChars plus the terminator.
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
    // Refusing a leading dot rules out "." and ".." as well as hidden names, and the character
    // list below leaves out both slashes. A length equal to kStateNameSize is refused because the
    // terminator needs the last byte.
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

// Accepts digits, colons and dots only. Empty text passes and gives an empty string.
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

// Empty text gives an empty list. For "5,7" the first pass stores 5 and moves start to 2, the
// second finds no comma, stores 7 and moves start past the length, which ends the loop.
bool parseWithdrawn(const char* text, size_t length, UpdateState* state) {
    state->withdrawnCount = 0;
    size_t start = 0;
    while (start < length) {
        const char* comma = static_cast<const char*>(std::memchr(text + start, ',', length - start));
        size_t end = comma ? static_cast<size_t>(comma - text) : length;
        long long value = 0;
        // The count is tested before the store, so a list longer than the array is refused rather
        // than cut short. An empty item, as in "5,,7", fails in parseNumber.
        if (state->withdrawnCount == kMaxWithdrawn || !parseNumber(text + start, end - start, &value)) return false;
        state->withdrawn[state->withdrawnCount++] = value;
        start = end + 1;
        // Without this test "5," would end the loop normally, since start already equals the
        // length.
        if (comma && start == length) return false;  // a trailing comma
    }
    return true;
}

const struct {
    PendingKind kind;
    const char* text;
} kPendingTexts[] = {{PENDING_NONE, "none"},
                     {PENDING_INSTALL, "install"},
                     {PENDING_ROLLBACK, "rollback"},
                     {PENDING_RESTORE, "restore"},
                     {PENDING_REPLACE, "replace"}};

bool parsePending(const char* text, size_t length, PendingKind* out) {
    for (const auto& pending : kPendingTexts)
        if (std::strlen(pending.text) == length && std::memcmp(text, pending.text, length) == 0) {
            *out = pending.kind;
            return true;
        }
    return false;
}

const char* pendingText(PendingKind kind) {
    for (const auto& pending : kPendingTexts)
        if (pending.kind == kind) return pending.text;
    return "none";
}

// What a key's value is; the field's type and size follow from it.
enum ValueKind {
    VALUE_NUMBER,       // long long, 0-18 digits
    VALUE_STARTS,       // int, a count up to kMostFailedStarts
    VALUE_YES_NO,       // bool
    VALUE_DIGEST,       // char[kSignatureDigestChars + 1]: 64 lower-case hex digits or empty
    VALUE_FINGERPRINT,  // char[kFingerprintSize]
    VALUE_NAME,         // char[kStateNameSize]: a name within the folder
    VALUE_WITHDRAWN,    // withdrawn[] with withdrawnCount
    VALUE_PENDING,      // PendingKind
};

// When a line is written: always, or only while what it records is there.
enum WrittenWhen {
    WRITTEN_ALWAYS,
    WRITTEN_WITH_INSTALL,  // an install or replace is pending
    WRITTEN_WITH_PLACE,    // a rollout place has been drawn
    WRITTEN_WITH_WAITING,  // a newer release waits for this server's turn
};

const long long kNoLimit = -1;

// One line of the file: its key, what its value is, where it lives in the state, the largest value a
// number may have, when it is written. Written in this order. A new key is one row here and its
// field; a row whose field is not of its kind does not build.
struct StateKey {
    const char* key;
    ValueKind kind;
    size_t offset;
    size_t size;
    long long largest;
    WrittenWhen written;
};

#define ZUB_STATE_KEY(key, kind, field, written) ZUB_STATE_KEY_UP_TO(key, kind, field, kNoLimit, written)
#define ZUB_STATE_KEY_UP_TO(key, kind, field, largest, written) \
    { key, kind, offsetof(UpdateState, field), sizeof(static_cast<UpdateState*>(nullptr)->field), largest, written }
constexpr StateKey kStateKeys[] = {
    ZUB_STATE_KEY("floor", VALUE_NUMBER, floor, WRITTEN_ALWAYS),
    ZUB_STATE_KEY("installed_timestamp", VALUE_NUMBER, installed.timestamp, WRITTEN_ALWAYS),
    ZUB_STATE_KEY("installed_signature", VALUE_DIGEST, installed.signatureDigest, WRITTEN_ALWAYS),
    ZUB_STATE_KEY("installed_module_fingerprint", VALUE_FINGERPRINT, installedFingerprint, WRITTEN_ALWAYS),
    ZUB_STATE_KEY("previous_timestamp", VALUE_NUMBER, previous.timestamp, WRITTEN_ALWAYS),
    ZUB_STATE_KEY("previous_signature", VALUE_DIGEST, previous.signatureDigest, WRITTEN_ALWAYS),
    // Missing in the files of earlier versions: the previous release is then taken as unproven.
    ZUB_STATE_KEY("previous_healthy", VALUE_YES_NO, previousHealthy, WRITTEN_ALWAYS),
    ZUB_STATE_KEY("on_trial", VALUE_YES_NO, onTrial, WRITTEN_ALWAYS),
    ZUB_STATE_KEY("failed_starts", VALUE_STARTS, failedStarts, WRITTEN_ALWAYS),
    ZUB_STATE_KEY("withdrawn", VALUE_WITHDRAWN, withdrawn, WRITTEN_ALWAYS),
    ZUB_STATE_KEY("pending", VALUE_PENDING, pending, WRITTEN_ALWAYS),
    // Missing in the files of earlier versions: a place is drawn at the next start that writes.
    ZUB_STATE_KEY_UP_TO("rollout_place", VALUE_NUMBER, rolloutPlace, kRolloutPlaces - 1, WRITTEN_WITH_PLACE),
    ZUB_STATE_KEY("rollout_waiting", VALUE_NUMBER, waitingRelease, WRITTEN_WITH_WAITING),
    ZUB_STATE_KEY_UP_TO("rollout_waiting_period", VALUE_NUMBER, waitingPeriod, kMaxRolloutSeconds,
                        WRITTEN_WITH_WAITING),
    ZUB_STATE_KEY("pending_timestamp", VALUE_NUMBER, pendingRelease.timestamp, WRITTEN_WITH_INSTALL),
    ZUB_STATE_KEY("pending_signature", VALUE_DIGEST, pendingRelease.signatureDigest, WRITTEN_WITH_INSTALL),
    ZUB_STATE_KEY("pending_module", VALUE_NAME, pendingModule, WRITTEN_WITH_INSTALL),
    ZUB_STATE_KEY("pending_module_signature", VALUE_NAME, pendingSignature, WRITTEN_WITH_INSTALL),
};
#undef ZUB_STATE_KEY
#undef ZUB_STATE_KEY_UP_TO

constexpr size_t sizeOfKind(ValueKind kind) {
    switch (kind) {
    case VALUE_NUMBER: return sizeof(long long);
    case VALUE_STARTS: return sizeof(int);
    case VALUE_YES_NO: return sizeof(bool);
    case VALUE_DIGEST: return kSignatureDigestChars + 1;
    case VALUE_FINGERPRINT: return kFingerprintSize;
    case VALUE_NAME: return kStateNameSize;
    case VALUE_WITHDRAWN: return sizeof(long long) * kMaxWithdrawn;
    case VALUE_PENDING: return sizeof(PendingKind);
    }
    return 0;
}

constexpr bool everyFieldOfItsKind() {
    for (const StateKey& row : kStateKeys)
        if (row.size != sizeOfKind(row.kind)) return false;
    return true;
}
static_assert(everyFieldOfItsKind(), "a state key's field is not of the size its kind reads and writes");

template <typename T>
T* fieldOf(UpdateState* state, const StateKey& row) {
    return reinterpret_cast<T*>(reinterpret_cast<char*>(state) + row.offset);
}

template <typename T>
const T* fieldOf(const UpdateState& state, const StateKey& row) {
    return reinterpret_cast<const T*>(reinterpret_cast<const char*>(&state) + row.offset);
}

bool parseStarts(const char* text, size_t length, int* out) {
    long long count = 0;
    if (!parseNumber(text, length, &count) || count > kMostFailedStarts) return false;
    *out = static_cast<int>(count);
    return true;
}

bool parseNumberUpTo(const char* text, size_t length, long long largest, long long* out) {
    long long value = 0;
    if (!parseNumber(text, length, &value) || (largest != kNoLimit && value > largest)) return false;
    *out = value;
    return true;
}

bool parseValue(const StateKey& row, const char* value, size_t length, UpdateState* state) {
    switch (row.kind) {
    case VALUE_NUMBER: return parseNumberUpTo(value, length, row.largest, fieldOf<long long>(state, row));
    case VALUE_STARTS: return parseStarts(value, length, fieldOf<int>(state, row));
    case VALUE_YES_NO: return parseBool(value, length, fieldOf<bool>(state, row));
    case VALUE_DIGEST: return parseDigest(value, length, fieldOf<char>(state, row));
    case VALUE_FINGERPRINT: return parseFingerprint(value, length, fieldOf<char>(state, row));
    case VALUE_NAME: return parseName(value, length, fieldOf<char>(state, row));
    case VALUE_WITHDRAWN: return parseWithdrawn(value, length, state);
    case VALUE_PENDING: return parsePending(value, length, fieldOf<PendingKind>(state, row));
    }
    return false;
}

// One "key=value" line; false for an unknown key or a value that does not parse.
bool parseLine(const char* line, size_t length, UpdateState* state) {
    const char* equals = static_cast<const char*>(std::memchr(line, '=', length));
    if (!equals) return false;
    size_t keyLength = static_cast<size_t>(equals - line);
    for (const StateKey& row : kStateKeys)
        if (std::strlen(row.key) == keyLength && std::memcmp(line, row.key, keyLength) == 0)
            return parseValue(row, equals + 1, length - keyLength - 1, state);
    return false;
}

// The text written so far; full once a piece did not fit.
struct StateText {
    char* buffer;
    size_t size;
    size_t used;
    bool full;
};

void append(StateText* text, const char* format, ...) {
    if (text->full) return;
    va_list arguments;
    va_start(arguments, format);
    int length = std::vsnprintf(text->buffer + text->used, text->size - text->used, format, arguments);
    va_end(arguments);
    if (length < 0 || static_cast<size_t>(length) >= text->size - text->used)
        text->full = true;
    else
        text->used += static_cast<size_t>(length);
}

// A text field, never read past its size.
void appendField(StateText* text, const char* field, size_t size) {
    const char* end = static_cast<const char*>(std::memchr(field, '\0', size - 1));
    int length = static_cast<int>(end ? static_cast<size_t>(end - field) : size - 1);
    append(text, "%.*s", length, field);
}

void appendValue(StateText* text, const StateKey& row, const UpdateState& state) {
    switch (row.kind) {
    case VALUE_NUMBER: append(text, "%lld", *fieldOf<long long>(state, row)); break;
    case VALUE_STARTS: append(text, "%d", *fieldOf<int>(state, row)); break;
    case VALUE_YES_NO: append(text, "%s", *fieldOf<bool>(state, row) ? "yes" : "no"); break;
    case VALUE_DIGEST: appendField(text, fieldOf<char>(state, row), kSignatureDigestChars + 1); break;
    case VALUE_FINGERPRINT: appendField(text, fieldOf<char>(state, row), kFingerprintSize); break;
    case VALUE_NAME: appendField(text, fieldOf<char>(state, row), kStateNameSize); break;
    case VALUE_WITHDRAWN:
        for (size_t i = 0; i < state.withdrawnCount && i < kMaxWithdrawn; ++i)
            append(text, "%s%lld", i ? "," : "", state.withdrawn[i]);
        break;
    case VALUE_PENDING: append(text, "%s", pendingText(*fieldOf<PendingKind>(state, row))); break;
    }
}

bool installPending(const UpdateState& state) {
    return state.pending == PENDING_INSTALL || state.pending == PENDING_REPLACE;
}

bool isWritten(const StateKey& row, const UpdateState& state) {
    switch (row.written) {
    case WRITTEN_ALWAYS: return true;
    case WRITTEN_WITH_INSTALL: return installPending(state);
    case WRITTEN_WITH_PLACE: return state.rolloutPlace >= 0 && state.rolloutPlace < kRolloutPlaces;
    case WRITTEN_WITH_WAITING: return state.waitingRelease > 0;
    }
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
    if (installPending(*out) && (!out->pendingModule[0] || !out->pendingSignature[0])) return false;
    return true;
}

bool formatUpdateState(const UpdateState& state, char* buffer, size_t size) {
    StateText text = {buffer, size, 0, size == 0};
    append(&text,
           "# ZUB Updater state. Written by the updater; delete it to have it rebuilt from the installed module.\n"
           "%s\n",
           kVersionLine);
    for (const StateKey& row : kStateKeys) {
        if (!isWritten(row, state)) continue;
        append(&text, "%s=", row.key);
        appendValue(&text, row, state);
        append(&text, "\n");
    }
    return !text.full;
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

// Entries stay in the order they were added, without duplicates. When the list is full the oldest
// makes room: with space for three, adding 4 to 1,2,3 leaves 2,3,4, and isWithdrawn no longer
// reports 1.
void withdrawRelease(UpdateState* state, long long timestamp) {
    if (isWithdrawn(*state, timestamp)) return;
    if (state->withdrawnCount == kMaxWithdrawn) {
        // The source and target ranges overlap, which memmove allows and memcpy does not.
        std::memmove(state->withdrawn, state->withdrawn + 1, (kMaxWithdrawn - 1) * sizeof state->withdrawn[0]);
        state->withdrawnCount--;
    }
    state->withdrawn[state->withdrawnCount++] = timestamp;
}

void rebuiltFromPairs(UpdateState* state, const ReleaseRecord& installed, const ReleaseRecord* previous,
                      long long floor) {
    clearUpdateState(state);
    state->installed = installed;
    if (previous != nullptr) state->previous = *previous;
    state->floor = floor;
}

void runawayFloorLowered(UpdateState* state, long long floor) { state->floor = floor; }

bool trialPassed(UpdateState* state) {
    if (!state->onTrial) return false;
    state->onTrial = false;
    state->failedStarts = 0;
    return true;
}

bool previousTrialPassed(UpdateState* state) {
    if (state->previousHealthy) return false;
    state->previousHealthy = true;
    return true;
}

bool failedStartsCounted(UpdateState* state, int count) {
    if (!state->onTrial || count <= 0) return false;
    const int before = state->failedStarts;
    state->failedStarts = count >= kMostFailedStarts - before ? kMostFailedStarts : before + count;
    return state->failedStarts != before;
}

bool rolloutPlaceDrawn(UpdateState* state, long long place) {
    if (place < 0 || place >= kRolloutPlaces) return false;
    state->rolloutPlace = place;
    return true;
}

bool waitingForTurn(UpdateState* state, long long release, long long period) {
    if (state->waitingRelease == release && state->waitingPeriod == period) return false;
    state->waitingRelease = release;
    state->waitingPeriod = period;
    return true;
}

bool waitForgotten(UpdateState* state) { return waitingForTurn(state, 0, 0); }

void withdrawnWithoutRollback(UpdateState* state) {
    withdrawRelease(state, state->installed.timestamp);
    state->onTrial = false;
    state->failedStarts = 0;
}

void previousPairFound(UpdateState* state, const ReleaseRecord& previous) {
    if (std::strcmp(previous.signatureDigest, state->previous.signatureDigest) != 0) state->previousHealthy = false;
    state->previous = previous;
}

void replacedByHand(UpdateState* state, const ReleaseRecord& installed, bool raiseFloor) {
    state->installed = installed;
    state->installedFingerprint[0] = '\0';
    state->onTrial = false;
    state->failedStarts = 0;
    if (raiseFloor && installed.timestamp > state->floor) state->floor = installed.timestamp;
}

bool fingerprintNoted(UpdateState* state, const char* fingerprint) {
    if (std::strcmp(fingerprint, state->installedFingerprint) == 0) return false;
    std::snprintf(state->installedFingerprint, sizeof state->installedFingerprint, "%s", fingerprint);
    return true;
}

void installRecorded(UpdateState* state, const ReleaseRecord& release, const char* moduleName,
                     const char* signatureName, bool keepInstalled) {
    state->pending = keepInstalled ? PENDING_INSTALL : PENDING_REPLACE;
    state->pendingRelease = release;
    std::snprintf(state->pendingModule, sizeof state->pendingModule, "%s", moduleName);
    std::snprintf(state->pendingSignature, sizeof state->pendingSignature, "%s", signatureName);
}

void installPlaced(UpdateState* state, bool keptInstalled) {
    if (keptInstalled) {
        state->previous = state->installed;
        state->previousHealthy = !state->onTrial;
    }
    bool sameRelease = std::strcmp(state->installed.signatureDigest, state->pendingRelease.signatureDigest) == 0;
    if (!(state->pending == PENDING_REPLACE && sameRelease)) {
        state->onTrial = true;
        state->failedStarts = 0;
    }
    state->installed = state->pendingRelease;
    state->installedFingerprint[0] = '\0';
    if (state->installed.timestamp > state->floor) state->floor = state->installed.timestamp;
}

void installFinished(UpdateState* state) { state->pending = PENDING_NONE; }

void rollbackRecorded(UpdateState* state, bool withdraw) {
    state->pending = withdraw ? PENDING_ROLLBACK : PENDING_RESTORE;
}

void rolledBack(UpdateState* state) {
    if (state->pending == PENDING_ROLLBACK) withdrawRelease(state, state->installed.timestamp);
    state->installed = state->previous;
    state->installedFingerprint[0] = '\0';
    // The release put back keeps the verdict it earned: on trial unless one of its starts was healthy.
    state->onTrial = !state->previousHealthy;
    state->failedStarts = 0;
    std::memset(&state->previous, 0, sizeof state->previous);
    state->previousHealthy = false;
    state->pending = PENDING_NONE;
}
