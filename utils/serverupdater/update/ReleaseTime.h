// A release as the console shows it: its trusted timestamp (seconds since 1970, UTC, as the maker
// signed it) as a date and time an operator reads at a glance, with the number after it that tells
// two releases of one second apart and matches the state file.
#pragma once

#include <stddef.h>

// "2027-01-02 22:16:44 UTC (1798928204)"; a timestamp outside the years 1970 to 9999 as its number
// alone. Always NUL-terminated within size (cut short when size is too small); nothing when size is 0.
void formatRelease(long long timestamp, char* out, size_t size);

// The same in a buffer of its own, for one console line: Msg("... %s ...", releaseText(t).text).
struct ReleaseText {
    char text[48];
};
ReleaseText releaseText(long long timestamp);
