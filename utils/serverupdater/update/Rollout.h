// A phased rollout: the maker signs a release with a period ("rollout:72h" in its trusted comment),
// and each server takes it once its own place in the period has come, so that a bad release reaches
// few servers before the maker sees it fare badly. The place, drawn once at random and kept in the
// state file, is this server's own and is never sent anywhere.
#pragma once

#include <stddef.h>

// A place is a share of the period in millionths: 0 takes a release at once, kRolloutBack at the end.
const long long kRolloutPlaces = 1000000;
const long long kRolloutBack = kRolloutPlaces;
const long long kNoRolloutPlace = -1;  // none drawn yet
// The longest period a maker may sign: a year.
const long long kMaxRolloutSeconds = 365LL * 24 * 60 * 60;

// The period of "72h" or "3d": whole hours (1 to 8760) or days (1 to 365), digits without a leading
// zero, nothing else.
bool parseRolloutPeriod(const char* text, long long* seconds);

enum RolloutField { ROLLOUT_NONE, ROLLOUT_PERIOD, ROLLOUT_MALFORMED };
// The rollout field of a trusted comment; only ever a comment whose signature has verified. Given
// twice, too long or not a period: malformed.
RolloutField rolloutOfTrustedComment(const char* trusted, long long* seconds);

// The operator's ZUB_ROLLOUT: "front" (a canary, every release at once), "back" (at the end of each
// period), or unset/empty (the drawn place). Anything else is unknown and keeps the drawn place.
enum RolloutChoice { ROLLOUT_DRAWN, ROLLOUT_FRONT, ROLLOUT_LAST, ROLLOUT_UNKNOWN };
RolloutChoice rolloutChoiceOf(const char* setting);
// The place that counts: the operator's, or the drawn one.
long long effectiveRolloutPlace(RolloutChoice choice, long long drawnPlace);

// A place drawn with libsodium, 0 to kRolloutPlaces - 1; kNoRolloutPlace when it cannot be drawn.
long long drawRolloutPlace();

// When release (its trusted timestamp) with period reaches a server at place.
long long rolloutTurn(long long release, long long periodSeconds, long long place);
// Whether this server waits for its turn: never with nothing verified installed, with no period, at
// the front, or with an unknown clock (now 0).
bool rolloutWaits(long long release, long long periodSeconds, long long place, long long now, bool installedVerified);

// "72 h" for periods under a week or not of whole days, else "14 d".
void formatRolloutPeriod(long long seconds, char* out, size_t size);
// The console line of a server that waits, without its prefix or line end:
// "Release <release> reaches this server in 5 h 12 min (rollout over 72 h, at 2027-01-05 10:00:00 UTC);
// loading the installed release". Always NUL-terminated within size.
void formatRolloutWait(long long release, long long periodSeconds, long long place, long long now, char* out,
                       size_t size);

// The line for a ZUB_ROLLOUT that is neither front nor back, without its prefix or line end; the
// setting shown printable and bounded.
void formatUnknownRolloutChoice(const char* setting, char* out, size_t size);
