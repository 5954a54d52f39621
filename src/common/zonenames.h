#pragma once

// Windows has no time zone abbreviations, only zone names ("Eastern
// Standard Time"); the log's first line and the whois footer want one. This
// is the program's own table from Windows zone key names to abbreviations,
// after the public CLDR data that maps Windows zones to tz zones. It is plain
// data, built and tested on every platform.

#include <span>
#include <string>
#include <string_view>

namespace hostedby::clock {

struct WindowsZoneNames {
    std::string_view key;
    std::string_view standard;
    std::string_view daylight;  // empty: the zone keeps no daylight time
};

// The whole table, sorted by key (the lookup relies on it).
std::span<const WindowsZoneNames> windowsZoneTable();

// The abbreviation of Windows zone `keyName` in standard or daylight time;
// empty when the table has none for it.
std::string_view windowsZoneAbbreviation(std::string_view keyName, bool daylight);

// The zone text for the log: "UTC" for UTC, the table's abbreviation, or
// else the numeric offset ("+0530", "-0300").
std::string windowsZoneText(std::string_view keyName, bool daylight, int offsetSeconds);

// Seconds east of UTC from a Windows bias, which counts minutes the other
// way (UTC = local time + bias).
constexpr int offsetFromBias(long biasMinutes) { return static_cast<int>(-biasMinutes * 60); }

// "+0530" for 19800, "-0500" for -18000.
std::string numericOffset(int offsetSeconds);

}  // namespace hostedby::clock
