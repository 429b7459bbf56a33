/*
 * Turns the signed rollout period and a server's place into the moment a release may be taken
 * there, and words the console lines about it. A period is read from the trusted comment as
 * seconds; the operator's setting and the drawn place are reduced to one effective place; both
 * then go into the turn, which is compared with the clock. Nothing is kept between calls, so
 * storing the drawn place is left to the caller.
 */
#include "Rollout.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>

#include "ModuleVerifier.h"
#include "ReleaseTime.h"

namespace {
const long long kHour = 60 * 60;
const long long kDay = 24 * kHour;

// Any field of the comment named key, well formed or not.
bool hasField(const char* trusted, const char* key) {
    const size_t keyLength = std::strlen(key);
    // The key counts only at the start of a tab-separated field and with its colon, so
    // "rollouts:3d" is no match for "rollout".
    for (const char* field = trusted; field != nullptr;) {
        if (std::strncmp(field, key, keyLength) == 0 && field[keyLength] == ':') return true;
        field = std::strchr(field, '\t');
        if (field != nullptr) ++field;
    }
    return false;
}
}  // namespace

bool parseRolloutPeriod(const char* text, long long* seconds) {
    if (text == nullptr || seconds == nullptr) return false;
    const size_t length = std::strlen(text);
    // At most four digits and a unit, so count stays within 9999 and cannot overflow; refusing a
    // leading zero also rules out a period of 0.
    if (length < 2 || length > 5 || text[0] == '0') return false;
    long long count = 0;
    for (size_t i = 0; i + 1 < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        count = count * 10 + (text[i] - '0');
    }
    const char unit = text[length - 1];
    if (unit != 'h' && unit != 'd') return false;
    const long long value = count * (unit == 'h' ? kHour : kDay);
    // 8760h and 365d both give 31536000 seconds and pass; 8761h and 366d do not. The output is
    // left untouched on refusal.
    if (value > kMaxRolloutSeconds) return false;
    *seconds = value;
    return true;
}

RolloutField rolloutOfTrustedComment(const char* trusted, long long* seconds) {
    *seconds = 0;
    // trustedCommentField fails alike for an absent and a repeated field, so absence is settled
    // first; any failure after this means malformed.
    if (trusted == nullptr || !hasField(trusted, "rollout")) return ROLLOUT_NONE;
    char value[8];
    if (!trustedCommentField(trusted, "rollout", value, sizeof value) || !parseRolloutPeriod(value, seconds)) {
        *seconds = 0;
        return ROLLOUT_MALFORMED;
    }
    return ROLLOUT_PERIOD;
}

RolloutChoice rolloutChoiceOf(const char* setting) {
    if (setting == nullptr || setting[0] == '\0') return ROLLOUT_DRAWN;
    if (std::strcmp(setting, "front") == 0) return ROLLOUT_FRONT;
    if (std::strcmp(setting, "back") == 0) return ROLLOUT_LAST;
    return ROLLOUT_UNKNOWN;
}

long long effectiveRolloutPlace(RolloutChoice choice, long long drawnPlace) {
    if (choice == ROLLOUT_FRONT) return 0;
    if (choice == ROLLOUT_LAST) return kRolloutBack;
    // Without a place of its own (libsodium failed) a server waits to the end: never early.
    return drawnPlace >= 0 && drawnPlace < kRolloutPlaces ? drawnPlace : kRolloutBack;
}

long long drawRolloutPlace() {
    // sodium_init gives 1 when already initialised, so only a negative result is a failure.
    if (sodium_init() < 0) return kNoRolloutPlace;
    return static_cast<long long>(randombytes_uniform(static_cast<uint32_t>(kRolloutPlaces)));
}

long long rolloutTurn(long long release, long long periodSeconds, long long place) {
    if (periodSeconds <= 0 || place <= 0) return release;
    if (periodSeconds > kMaxRolloutSeconds) periodSeconds = kMaxRolloutSeconds;
    if (place > kRolloutBack) place = kRolloutBack;
    // Multiplied before dividing to keep whole seconds: 72 h at place 250000 is 259200 * 250000 /
    // 1000000 = 64800, a turn 18 h after the release. With the caps above the product stays near
    // 3.2e13, well within long long.
    return release + periodSeconds * place / kRolloutPlaces;
}

bool rolloutWaits(long long release, long long periodSeconds, long long place, long long now, bool installedVerified) {
    // A place of -1 would count as the front here, so pass the result of effectiveRolloutPlace,
    // which sends an undrawn place to the back.
    if (!installedVerified || periodSeconds <= 0 || place <= 0 || now <= 0) return false;
    return now < rolloutTurn(release, periodSeconds, place);
}

void formatRolloutPeriod(long long seconds, char* out, size_t size) {
    if (out == nullptr || size == 0) return;
    // 14 days print as "14 d", 3 days as "72 h"; part hours round up.
    if (seconds % kDay == 0 && seconds >= 7 * kDay)
        std::snprintf(out, size, "%lld d", seconds / kDay);
    else
        std::snprintf(out, size, "%lld h", (seconds + kHour - 1) / kHour);
}

void formatRolloutWait(long long release, long long periodSeconds, long long place, long long now, char* out,
                       size_t size) {
    if (out == nullptr || size == 0) return;
    const long long turn = rolloutTurn(release, periodSeconds, place);
    const long long left = turn > now ? turn - now : 0;
    // Rounded up: a server that waits never says 0 min.
    const long long minutes = (left + 59) / 60;
    char period[24], date[48];
    formatRolloutPeriod(periodSeconds, period, sizeof period);
    formatRelease(turn, date, sizeof date);
    // The date alone: its number would read as a release.
    if (char* number = std::strstr(date, " (")) *number = '\0';
    std::snprintf(out, size,
                  "Release %s reaches this server in %lld h %lld min (rollout over %s, at %s); loading the installed "
                  "release",
                  releaseText(release).text, minutes / 60, minutes % 60, period, date);
}

void formatUnknownRolloutChoice(const char* setting, char* out, size_t size) {
    if (out == nullptr || size == 0) return;
    char shown[41];
    size_t length = 0;
    // Each byte gives exactly one character, at most 40, so length can be compared with the
    // setting's own to decide on the "...".
    for (const char* c = setting ? setting : ""; *c && length + 1 < sizeof shown; ++c)
        shown[length++] = *c >= 0x20 && *c < 0x7f ? *c : '?';
    shown[length] = '\0';
    std::snprintf(out, size,
                  "ZUB_ROLLOUT=%s%s is neither front nor back: this server keeps its own place in the rollout", shown,
                  setting && std::strlen(setting) > length ? "..." : "");
}
