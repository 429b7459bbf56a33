// The state file: parseUpdateState against a plain model of its rules, what it parses written
// again by formatUpdateState and read back the same, readUpdateState over the same bytes in a file,
// and formatUpdateState over any state into an exact-size buffer.
// Input: one mode byte; an even one parses the rest as a state file, an odd one builds a state and a
// buffer size from the rest (FuzzedDataProvider).
#include "UpdateState.h"
#include "fuzz_check.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdio>

namespace {

const size_t kStateFileMax = 8192;  // readUpdateState reads no more; a larger file is damaged
// Set once in LLVMFuzzerInitialize. The process id in it keeps fuzzers running side by side from
// writing each other's state file.
std::string g_path;

// Runs from atexit. g_path is constructed before the handler is registered, so it is destroyed
// only after the handler has run.
void removeFile() { std::remove(g_path.c_str()); }

// An empty text passes, so callers that need at least one character test for that themselves.
bool onlyOf(const std::string& text, const char* alphabet) {
    return text.find_first_not_of(alphabet) == std::string::npos;
}

// At most 18 digits: the largest, 999999999999999999, fits a long long, so std::stoll cannot throw
// on a text that passed here. Signs are refused, leading zeros are not.
bool isNumber(const std::string& text) { return !text.empty() && text.size() <= 18 && onlyOf(text, "0123456789"); }

// The length stays below kStateNameSize to leave room for the terminator. With no '/' in the
// alphabet and no leading '.', a name cannot point outside its directory.
bool isName(const std::string& text) {
    return !text.empty() && text.size() < kStateNameSize && text[0] != '.' &&
           onlyOf(text, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-");
}

// Copies the terminator too and checks no bounds: the caller must have limited the text to the
// field's size less one. A zero byte inside the text ends the field early.
void copyText(char* field, const std::string& text) { std::memcpy(field, text.c_str(), text.size() + 1); }

// An install or a replace under way: the kinds that name a release and its temporary files.
bool installPending(const UpdateState& state) {
    return state.pending == PENDING_INSTALL || state.pending == PENDING_REPLACE;
}

// The rules as the state file's format has them: lines ending in LF, empty ones and '#' comments
// skipped, "version=1" first, then known "key=value" lines, the last of a key standing.
bool modelParse(const std::string& text, UpdateState* state) {
    // Keys the text leaves out keep the values set here. After a false return the state may be
    // half filled, so it is compared only when the text was accepted.
    clearUpdateState(state);
    // With this settled, the search for '\n' below always finds one. An empty text gets past here
    // and fails at the end, for want of a version line.
    if (!text.empty() && text.back() != '\n') return false;
    bool version = false;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty() || line[0] == '#') continue;
        // Comment lines were skipped above, so a zero byte or a CR inside one does no harm; a line
        // holding only a CR is refused.
        if (line.find('\0') != std::string::npos || line.find('\r') != std::string::npos) return false;
        if (!version) {
            // Only the first line that counts is compared here. A second "version=1" reaches the
            // key tests below and is refused as an unknown key.
            if (line != "version=1") return false;
            version = true;
            continue;
        }
        size_t equals = line.find('=');
        if (equals == std::string::npos) return false;
        // Nothing is trimmed: "floor =1" has the key "floor " with its space and is refused.
        std::string key = line.substr(0, equals), value = line.substr(equals + 1);
        // An empty digest is valid and stands for none; otherwise the length must be exact and the
        // hex digits lower case.
        bool digest = value.empty() || (value.size() == kSignatureDigestChars && onlyOf(value, "0123456789abcdef"));
        if (key == "floor" || key == "installed_timestamp" || key == "previous_timestamp" ||
            key == "pending_timestamp") {
            if (!isNumber(value)) return false;
            long long number = std::stoll(value);
            if (key == "floor") state->floor = number;
            if (key == "installed_timestamp") state->installed.timestamp = number;
            if (key == "previous_timestamp") state->previous.timestamp = number;
            if (key == "pending_timestamp") state->pendingRelease.timestamp = number;
        } else if (key == "installed_signature" || key == "previous_signature" || key == "pending_signature") {
            if (!digest) return false;
            // The second letter tells the three keys apart: 'n' in installed, 'r' in previous, 'e'
            // in pending.
            copyText(key[1] == 'n'   ? state->installed.signatureDigest
                     : key[1] == 'r' ? state->previous.signatureDigest
                                     : state->pendingRelease.signatureDigest,
                     value);
        } else if (key == "installed_module_fingerprint") {
            if (value.size() >= kFingerprintSize || !onlyOf(value, "0123456789:.")) return false;
            copyText(state->installedFingerprint, value);
        } else if (key == "on_trial" || key == "previous_healthy") {
            if (value != "yes" && value != "no") return false;
            (key == "on_trial" ? state->onTrial : state->previousHealthy) = value == "yes";
        } else if (key == "failed_starts") {
            // isNumber comes first so that std::stoll gets only digits it can convert. 1000 is
            // accepted, 1001 is not, and the cast to int below loses nothing.
            if (!isNumber(value) || std::stoll(value) > 1000) return false;
            state->failedStarts = static_cast<int>(std::stoll(value));
        } else if (key == "withdrawn") {
            // Starting from zero makes a later line replace an earlier list instead of adding to
            // it; an empty value leaves the list empty.
            state->withdrawnCount = 0;
            if (value.empty()) continue;
            size_t from = 0;
            for (;;) {
                size_t comma = value.find(',', from);
                std::string entry = value.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
                // "5,7" gives the entries "5" and "7", while "5," gives an empty second entry and
                // is refused. The count is tested before the store, so a full list of
                // kMaxWithdrawn passes and one entry more fails without writing past the array.
                if (!isNumber(entry) || state->withdrawnCount == kMaxWithdrawn) return false;
                state->withdrawn[state->withdrawnCount++] = std::stoll(entry);
                if (comma == std::string::npos) break;
                from = comma + 1;
            }
        } else if (key == "pending") {
            if (value == "none")
                state->pending = PENDING_NONE;
            else if (value == "install")
                state->pending = PENDING_INSTALL;
            else if (value == "rollback")
                state->pending = PENDING_ROLLBACK;
            else if (value == "restore")
                state->pending = PENDING_RESTORE;
            else if (value == "replace")
                state->pending = PENDING_REPLACE;
            else
                return false;
        } else if (key == "pending_module" || key == "pending_module_signature") {
            if (!isName(value)) return false;
            copyText(key == "pending_module" ? state->pendingModule : state->pendingSignature, value);
        } else {
            return false;
        }
    }
    // Tested only after the last line, because the names may stand before or after the pending
    // line, and a later pending line may change the kind.
    return version && (!installPending(*state) || (state->pendingModule[0] && state->pendingSignature[0]));
}

// Every field (withdrawn up to its count), or (!all) what formatUpdateState writes of a state: the
// pending release only with an install under way.
bool sameState(const UpdateState& a, const UpdateState& b, bool all) {
    bool same = a.floor == b.floor && a.installed.timestamp == b.installed.timestamp &&
                std::strcmp(a.installed.signatureDigest, b.installed.signatureDigest) == 0 &&
                std::strcmp(a.installedFingerprint, b.installedFingerprint) == 0 &&
                a.previous.timestamp == b.previous.timestamp &&
                std::strcmp(a.previous.signatureDigest, b.previous.signatureDigest) == 0 &&
                a.previousHealthy == b.previousHealthy && a.onTrial == b.onTrial && a.failedStarts == b.failedStarts &&
                a.withdrawnCount == b.withdrawnCount && a.pending == b.pending;
    // Equal counts are already part of same, so a's count bounds both arrays.
    for (size_t i = 0; same && i < a.withdrawnCount; ++i) same = a.withdrawn[i] == b.withdrawn[i];
    // Both states have the same pending kind by now, so asking a is enough.
    if (same && (all || installPending(a)))
        same = a.pendingRelease.timestamp == b.pendingRelease.timestamp &&
               std::strcmp(a.pendingRelease.signatureDigest, b.pendingRelease.signatureDigest) == 0 &&
               std::strcmp(a.pendingModule, b.pendingModule) == 0 &&
               std::strcmp(a.pendingSignature, b.pendingSignature) == 0;
    return same;
}

// The text of a state that must fit kStateFileMax, copied out before the buffer is released.
std::string formatted(const UpdateState& state) {
    ExactBuffer buffer(kStateFileMax);
    FUZZ_CHECK(formatUpdateState(state, buffer.data(), buffer.size()));
    FUZZ_CHECK(terminatedWithin(buffer.data(), buffer.size()));
    return buffer.data();
}

void checkText(const uint8_t* data, size_t size) {
    ExactBuffer exact(data, size);
    UpdateState parsed;
    // The two states start from different fill bytes, so a field the parser forgets to set shows
    // up as a difference from the model.
    std::memset(&parsed, 0xA5, sizeof parsed);
    const bool accepted = parseUpdateState(exact.data(), size, &parsed);
    UpdateState model;
    std::memset(&model, 0x5A, sizeof model);
    const std::string text(reinterpret_cast<const char*>(data), size);
    FUZZ_CHECK(accepted == modelParse(text, &model));
    if (accepted) FUZZ_CHECK(sameState(parsed, model, true));

    // The same bytes as the file: read as parsed while they fit the reader's buffer.
    std::FILE* file = std::fopen(g_path.c_str(), "wb");
    // fclose belongs to the check: buffered bytes may reach the file only then, and the file must
    // be complete before it is read back.
    FUZZ_CHECK(file != nullptr && std::fwrite(data, 1, size, file) == size && std::fclose(file) == 0);
    UpdateState read;
    StateReadResult result = readUpdateState(g_path.c_str(), &read);
    // An accepted text of 8191 bytes must be read; one of 8192 must be reported as damaged,
    // although the parser alone takes it.
    FUZZ_CHECK(result == (accepted && size < kStateFileMax ? STATE_READ_OK : STATE_DAMAGED));
    // Compares whole structs, including padding and the bytes behind terminators, so the result
    // must not depend on what the memory held before.
    if (result == STATE_READ_OK) FUZZ_CHECK(std::memcmp(&read, &parsed, sizeof read) == 0);

    if (!accepted) return;
    // Written again, it reads back the same and is written the same.
    const std::string again = formatted(parsed);
    FUZZ_CHECK(again.size() < kStateFileMax);
    UpdateState reread;
    FUZZ_CHECK(parseUpdateState(again.data(), again.size(), &reread));
    FUZZ_CHECK(sameState(parsed, reread, false));
    // The first writing drops comments and settles the order of keys; from then on the text must
    // no longer change.
    FUZZ_CHECK(formatted(reread) == again);
}

// A field's text: any bytes, or (shaped) bytes of its alphabet, which then read back.
std::string fieldText(FuzzedDataProvider& input, size_t most, const char* alphabet, bool shaped) {
    std::string text = input.ConsumeRandomLengthString(most);
    // Each byte picks a letter by its remainder: 'z' is 122, and with the 16 hex digits 122 % 16 =
    // 10 gives 'a'.
    if (shaped)
        for (char& c : text) c = alphabet[static_cast<unsigned char>(c) % std::strlen(alphabet)];
    return text.substr(0, most);
}

// A shaped state keeps to the parser's rules and must survive the round trip. An unshaped one may
// hold any numbers and bytes, and only the bounds and the terminator of the output are checked.
void checkFormat(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const bool shaped = input.ConsumeBool();
    auto number = [&]() {
        // The range isNumber accepts: no negative numbers, at most 18 digits.
        return shaped ? input.ConsumeIntegralInRange<long long>(0, 999999999999999999LL)
                      : input.ConsumeIntegral<long long>();
    };
    auto digest = [&](char* field) {
        std::string text = fieldText(input, kSignatureDigestChars, "0123456789abcdef", shaped);
        // A digest is either empty or of full length, so a shorter one is filled up with zeros:
        // "a3" becomes "a300" and so on.
        if (shaped && !text.empty()) text.resize(kSignatureDigestChars, '0');
        copyText(field, text);
    };
    UpdateState state;
    std::memset(&state, 0, sizeof state);
    state.floor = number();
    state.installed.timestamp = number();
    digest(state.installed.signatureDigest);
    copyText(state.installedFingerprint, fieldText(input, kFingerprintSize - 1, "0123456789:.", shaped));
    state.previous.timestamp = number();
    digest(state.previous.signatureDigest);
    state.previousHealthy = input.ConsumeBool();
    state.onTrial = input.ConsumeBool();
    state.failedStarts = shaped ? input.ConsumeIntegralInRange<int>(0, 1000) : input.ConsumeIntegral<int>();
    // Kept in range even for unshaped states, since the loop below writes this many entries into
    // the fixed array.
    state.withdrawnCount = input.ConsumeIntegralInRange<size_t>(0, kMaxWithdrawn);
    for (size_t i = 0; i < state.withdrawnCount; ++i) state.withdrawn[i] = number();
    state.pending = static_cast<PendingKind>(input.ConsumeIntegralInRange<int>(PENDING_NONE, PENDING_REPLACE));
    state.pendingRelease.timestamp = number();
    digest(state.pendingRelease.signatureDigest);
    const char* nameAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.";
    std::string module = fieldText(input, kStateNameSize - 1, nameAlphabet, shaped);
    std::string signature = fieldText(input, kStateNameSize - 1, nameAlphabet, shaped);
    if (shaped) {
        // The letter in front keeps the name from being empty or starting with '.'. Cutting the
        // rest to kStateNameSize - 2 leaves room for that letter and the terminator.
        module = "m" + module.substr(0, kStateNameSize - 2);
        signature = "s" + signature.substr(0, kStateNameSize - 2);
    }
    copyText(state.pendingModule, module);
    copyText(state.pendingSignature, signature);

    // Sizes from 0 up, often too small for the state, so a false return is a proper outcome and
    // ends the run.
    ExactBuffer buffer(input.ConsumeIntegralInRange<size_t>(0, 4096));
    if (!formatUpdateState(state, buffer.data(), buffer.size())) return;
    FUZZ_CHECK(terminatedWithin(buffer.data(), buffer.size()));
    if (!shaped) return;
    UpdateState read;
    FUZZ_CHECK(parseUpdateState(buffer.data(), std::strlen(buffer.data()), &read));
    // Without an install or replace pending, the release and names are not written, so they are
    // left out of the comparison.
    FUZZ_CHECK(sameState(state, read, false));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_path = "/tmp/zub-fuzz-update-state-" + std::to_string(getpid());
    std::atexit(removeFile);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The mode byte is cut off before either check sees the data. A lone even byte therefore tests
    // the empty state file, which must be refused.
    if (data[0] & 1)
        checkFormat(data + 1, size - 1);
    else
        checkText(data + 1, size - 1);
    return 0;
}
