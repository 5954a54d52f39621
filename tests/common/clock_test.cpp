// Local time and the zone's name: the table of Windows zone names, the
// numeric fallback, and the sign of offsets, which Windows counts the other
// way round.

#include "common/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "common/zonenames.h"

namespace hostedby::clock {
namespace {

TEST(WindowsZones, TableNamesStandardAndDaylightTime) {
    struct Case {
        const char* key;
        bool daylight;
        int offset;
        const char* text;
    };
    const Case cases[] = {
        {"UTC", false, 0, "UTC"},
        {"Eastern Standard Time", false, -5 * 3600, "EST"},
        {"Eastern Standard Time", true, -4 * 3600, "EDT"},
        {"W. Europe Standard Time", true, 2 * 3600, "CEST"},
        {"GMT Standard Time", true, 3600, "BST"},
        {"India Standard Time", false, 19800, "IST"},
        {"AUS Central Standard Time", false, 34200, "ACST"},
        {"Tokyo Standard Time", false, 9 * 3600, "JST"},
        {"Newfoundland Standard Time", false, -12600, "NST"},
        // Zones the table lacks, or daylight time of a zone that keeps none:
        // the offset.
        {"SE Asia Standard Time", false, 7 * 3600, "+0700"},
        {"Iran Standard Time", false, 12600, "+0330"},
        {"Venezuela Standard Time", false, -4 * 3600, "-0400"},
        {"India Standard Time", true, 19800, "+0530"},
        {"", false, -9 * 3600 - 1800, "-0930"},
        // On +03 all year since 2022; Port Moresby, not Guam.
        {"Jordan Standard Time", false, 3 * 3600, "+0300"},
        {"Syria Standard Time", false, 3 * 3600, "+0300"},
        {"West Pacific Standard Time", false, 10 * 3600, "+1000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(windowsZoneText(c.key, c.daylight, c.offset), c.text) << c.key << (c.daylight ? " daylight" : "");
    }
}

// Every key of the table is found, with its own names: the lookup halves the
// table, so a key out of order would be missed.
TEST(WindowsZones, EveryKeyOfTheTableIsFound) {
    const auto table = windowsZoneTable();
    ASSERT_FALSE(table.empty());
    for (const auto& zone : table) {
        EXPECT_EQ(windowsZoneAbbreviation(zone.key, false), zone.standard) << zone.key;
        EXPECT_EQ(windowsZoneAbbreviation(zone.key, true), zone.daylight) << zone.key;
        EXPECT_FALSE(zone.standard.empty()) << zone.key;
    }
}

TEST(WindowsZones, BiasCountsMinutesWestOfUtc) {
    EXPECT_EQ(offsetFromBias(300), -5 * 3600);   // New York in winter: UTC = local + 5 h
    EXPECT_EQ(offsetFromBias(-330), 19800);      // India: UTC = local - 5:30
    EXPECT_EQ(offsetFromBias(-60), 3600);
    EXPECT_EQ(offsetFromBias(0), 0);
    EXPECT_EQ(numericOffset(19800), "+0530");
    EXPECT_EQ(numericOffset(-18000), "-0500");
    EXPECT_EQ(numericOffset(-12600), "-0330");
    EXPECT_EQ(numericOffset(0), "+0000");
}

#ifndef _WIN32
// The offset of the local time from the zone rules of TZ, east and west of
// UTC and at half an hour. Windows builds read their zone from the Win32
// API; the tests of the real program run them with TZ set for Wine.
TEST(LocalTime, OffsetAndAbbreviationFollowTheZone) {
    const char* saved = std::getenv("TZ");
    const std::string before = saved != nullptr ? saved : "";
    struct Case {
        const char* tz;
        int offset;
        const char* abbreviation;
        int hour;  // at 2026-12-16 12:00:00 UTC
    };
    const Case cases[] = {{"IST-5:30", 19800, "IST", 17}, {"EST5", -18000, "EST", 7}, {"UTC0", 0, "UTC", 12}};
    const auto noon = std::chrono::system_clock::from_time_t(1797422400);  // 2026-12-16 12:00:00 UTC
    for (const auto& c : cases) {
        ::setenv("TZ", c.tz, 1);
        ::tzset();
        const LocalTime t = toLocal(noon);
        EXPECT_EQ(t.offsetSeconds, c.offset) << c.tz;
        EXPECT_EQ(t.zoneAbbreviation, c.abbreviation) << c.tz;
        EXPECT_EQ(t.hour, c.hour) << c.tz;
        EXPECT_EQ(t.minute, c.offset % 3600 == 0 ? 0 : 30) << c.tz;
    }
    if (saved != nullptr) {
        ::setenv("TZ", before.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}
#endif

}  // namespace
}  // namespace hostedby::clock
