#include "ReleaseTime.h"

#include <cstdio>

namespace {
// The last second of 9999-12-31: four-digit years only.
const long long kLastShownSecond = 253402300799LL;

// Days since 1970-01-01 to a proleptic Gregorian date (the calendar's 400-year cycle, from March, so
// that the leap day ends a year). No time zone, no C library state: the same on every system.
void civilFromDays(long long days, long long* year, int* month, int* day) {
    days += 719468;  // from 0000-03-01
    const long long era = days / 146097;
    const long long dayOfEra = days - era * 146097;
    const long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const long long monthFromMarch = (5 * dayOfYear + 2) / 153;
    *day = static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
    *month = static_cast<int>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
    *year = yearOfEra + era * 400 + (*month <= 2 ? 1 : 0);
}
}  // namespace

void formatRelease(long long timestamp, char* out, size_t size) {
    if (out == nullptr || size == 0) return;
    if (timestamp < 0 || timestamp > kLastShownSecond) {
        std::snprintf(out, size, "%lld", timestamp);
        return;
    }
    long long year = 0;
    int month = 0, day = 0;
    civilFromDays(timestamp / 86400, &year, &month, &day);
    const long long second = timestamp % 86400;
    std::snprintf(out, size, "%04lld-%02d-%02d %02lld:%02lld:%02lld UTC (%lld)", year, month, day, second / 3600,
                  second / 60 % 60, second % 60, timestamp);
}

ReleaseText releaseText(long long timestamp) {
    ReleaseText text;
    formatRelease(timestamp, text.text, sizeof text.text);
    return text;
}
