#pragma once

// Local time with the zone's offset and abbreviation, and the monotonic
// reading since the process started. Kept behind our own functions because
// the time zone calls differ between POSIX and Windows.

#include <chrono>
#include <cstdint>
#include <string>

namespace hostedby::clock {

struct LocalTime {
    int year = 0;
    int month = 0;         // 1..12
    int day = 0;           // 1..31
    int hour = 0;          // 0..23
    int minute = 0;
    int second = 0;
    int weekday = 0;       // 0 = Sunday
    std::int64_t nanosecond = 0;
    int offsetSeconds = 0; // east of UTC
    std::string zoneAbbreviation;
};

LocalTime toLocal(std::chrono::system_clock::time_point when);

// Time elapsed on the monotonic clock since the process started.
std::chrono::nanoseconds sinceProcessStart();

// Abbreviated English names, whatever the machine's locale.
const char* weekdayAbbreviation(int weekday);  // 0 = Sunday
const char* monthAbbreviation(int month);      // 1 = January

}  // namespace hostedby::clock
