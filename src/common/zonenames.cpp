/*
 * Maps Windows time zone key names to tz-style abbreviations through a constant table kept sorted
 * by key, and falls back to a numeric UTC offset. windowsZoneAbbreviation binary-searches the
 * table. windowsZoneText uses its answer when it is not empty and otherwise formats the offset
 * with numericOffset. A zone missing from the table, or a zone with no daylight entry when
 * daylight is asked for, still gets a text that way.
 */
#include "common/zonenames.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

namespace hostedby::clock {

namespace {

// Sorted by key. Zones whose tz abbreviation is only a number ("+07") are
// left out: the numeric fallback writes them. So are Jordan and Syria, on
// +03 all year since 2022, and West Pacific, whose city is Port Moresby
// (+10), not Guam.
constexpr WindowsZoneNames zones[] = {
    {"AUS Central Standard Time", "ACST", ""},
    {"AUS Eastern Standard Time", "AEST", "AEDT"},
    {"Alaskan Standard Time", "AKST", "AKDT"},
    {"Atlantic Standard Time", "AST", "ADT"},
    {"Canada Central Standard Time", "CST", ""},
    {"Cen. Australia Standard Time", "ACST", "ACDT"},
    {"Central America Standard Time", "CST", ""},
    {"Central Europe Standard Time", "CET", "CEST"},
    {"Central European Standard Time", "CET", "CEST"},
    {"Central Standard Time", "CST", "CDT"},
    {"Central Standard Time (Mexico)", "CST", "CDT"},
    {"China Standard Time", "CST", ""},
    {"Cuba Standard Time", "CST", "CDT"},
    {"E. Africa Standard Time", "EAT", ""},
    {"E. Australia Standard Time", "AEST", ""},
    {"E. Europe Standard Time", "EET", "EEST"},
    {"Eastern Standard Time", "EST", "EDT"},
    {"Eastern Standard Time (Mexico)", "EST", ""},
    {"Egypt Standard Time", "EET", "EEST"},
    {"FLE Standard Time", "EET", "EEST"},
    {"GMT Standard Time", "GMT", "BST"},
    {"GTB Standard Time", "EET", "EEST"},
    {"Greenwich Standard Time", "GMT", ""},
    {"Hawaiian Standard Time", "HST", ""},
    {"India Standard Time", "IST", ""},
    {"Israel Standard Time", "IST", "IDT"},
    {"Kaliningrad Standard Time", "EET", ""},
    {"Korea Standard Time", "KST", ""},
    {"Middle East Standard Time", "EET", "EEST"},
    {"Mountain Standard Time", "MST", "MDT"},
    {"Mountain Standard Time (Mexico)", "MST", ""},
    {"New Zealand Standard Time", "NZST", "NZDT"},
    {"Newfoundland Standard Time", "NST", "NDT"},
    {"Pacific Standard Time", "PST", "PDT"},
    {"Pacific Standard Time (Mexico)", "PST", "PDT"},
    {"Pakistan Standard Time", "PKT", ""},
    {"Romance Standard Time", "CET", "CEST"},
    {"Russian Standard Time", "MSK", ""},
    {"South Africa Standard Time", "SAST", ""},
    {"Taipei Standard Time", "CST", ""},
    {"Tokyo Standard Time", "JST", ""},
    {"US Eastern Standard Time", "EST", "EDT"},
    {"US Mountain Standard Time", "MST", ""},
    {"UTC", "UTC", ""},
    {"W. Australia Standard Time", "AWST", ""},
    {"W. Central Africa Standard Time", "WAT", ""},
    {"W. Europe Standard Time", "CET", "CEST"},
};

}  // namespace

std::span<const WindowsZoneNames> windowsZoneTable() { return zones; }

std::string_view windowsZoneAbbreviation(std::string_view keyName, bool daylight) {
    // The order is plain byte order of the keys, so uppercase sorts before lowercase: "AUS Eastern
    // Standard Time" precedes "Alaskan Standard Time" because 'U' is below 'l', and "Central
    // Standard Time" precedes its "(Mexico)" variant as its prefix. A new row out of this order
    // can make lookups miss.
    const auto* it = std::lower_bound(std::begin(zones), std::end(zones), keyName,
                                      [](const WindowsZoneNames& z, std::string_view key) { return z.key < key; });
    // lower_bound gives the first key not below keyName, which may be a different key; only an
    // exact match counts.
    if (it == std::end(zones) || it->key != keyName) return {};
    // An empty daylight entry comes back empty here, so "China Standard Time" in daylight gets the
    // numeric offset from windowsZoneText.
    return daylight ? it->daylight : it->standard;
}

std::string numericOffset(int offsetSeconds) {
    const int absolute = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    // Hours and minutes come from the absolute value: 19800 gives 5 and 330 % 60 = 30, so "+0530";
    // -12600 gives 3 and 30, so "-0330". Leftover seconds are dropped.
    return fmt::format("{}{:02}{:02}", offsetSeconds < 0 ? '-' : '+', absolute / 3600, absolute / 60 % 60);
}

std::string windowsZoneText(std::string_view keyName, bool daylight, int offsetSeconds) {
    const std::string_view known = windowsZoneAbbreviation(keyName, daylight);
    if (!known.empty()) return std::string(known);
    return numericOffset(offsetSeconds);
}

}  // namespace hostedby::clock
