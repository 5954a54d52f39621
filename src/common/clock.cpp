#include "common/clock.h"

#include <ctime>
#include <utility>

#ifdef _WIN32
#include <windows.h>

#include <string_view>

#include "common/winapi.h"
#include "common/zonenames.h"
#endif

namespace hostedby::clock {

namespace {
// Read during static initialisation, before main() starts.
const std::chrono::steady_clock::time_point processStart = std::chrono::steady_clock::now();

// Whole seconds since the epoch and the nanoseconds past them, the latter
// never negative, also before 1970.
std::pair<std::chrono::seconds, std::chrono::nanoseconds> splitSeconds(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto since = when.time_since_epoch();
    auto secs = duration_cast<seconds>(since);
    auto nanos = duration_cast<nanoseconds>(since - secs);
    if (nanos.count() < 0) {
        secs -= seconds(1);
        nanos += seconds(1);
    }
    return {secs, nanos};
}

}  // namespace

#ifdef _WIN32
// The Win32 time zone API, not the C runtime's: msvcrt reads a TZ variable
// that a user may have set to an Olson name and then gets the hour wrong.
LocalTime toLocal(std::chrono::system_clock::time_point when) {
    const auto [secs, nanos] = splitSeconds(when);
    // FILETIME counts 100 ns from 1601-01-01.
    constexpr long long epochDifference = 11644473600LL;
    const unsigned long long ticks = static_cast<unsigned long long>(secs.count() + epochDifference) * 10000000ULL;
    FILETIME utcFile{static_cast<DWORD>(ticks & 0xffffffffULL), static_cast<DWORD>(ticks >> 32)};
    SYSTEMTIME utc{};
    FileTimeToSystemTime(&utcFile, &utc);

    // The rules for the conversion, and the zone's key name for its
    // abbreviation (Wine has no SystemTimeToTzSpecificLocalTimeEx).
    TIME_ZONE_INFORMATION rules{};
    DYNAMIC_TIME_ZONE_INFORMATION zone{};
    const bool haveZone = GetTimeZoneInformation(&rules) != TIME_ZONE_ID_INVALID &&
                          GetDynamicTimeZoneInformation(&zone) != TIME_ZONE_ID_INVALID;
    SYSTEMTIME local = utc;
    if (!haveZone || !SystemTimeToTzSpecificLocalTime(&rules, &utc, &local)) local = utc;
    FILETIME localFile{};
    SystemTimeToFileTime(&local, &localFile);
    const auto asTicks = [](const FILETIME& f) {
        return static_cast<long long>(static_cast<unsigned long long>(f.dwHighDateTime) << 32 | f.dwLowDateTime);
    };
    const int offset = static_cast<int>((asTicks(localFile) - asTicks(utcFile)) / 10000000LL);
    const bool daylight = haveZone && rules.DaylightDate.wMonth != 0 && rules.DaylightBias != 0 &&
                          offset == offsetFromBias(rules.Bias + rules.DaylightBias);

    LocalTime out;
    out.year = local.wYear;
    out.month = local.wMonth;
    out.day = local.wDay;
    out.hour = local.wHour;
    out.minute = local.wMinute;
    out.second = local.wSecond;
    out.weekday = local.wDayOfWeek;
    out.nanosecond = nanos.count();
    out.offsetSeconds = offset;
    const std::wstring_view key(zone.TimeZoneKeyName);
    out.zoneAbbreviation = windowsZoneText(winapi::narrow(key.substr(0, key.find(L'\0'))), daylight, offset);
    return out;
}
#else
LocalTime toLocal(std::chrono::system_clock::time_point when) {
    const auto [secs, nanos] = splitSeconds(when);
    // The zone rules are read once, before any conversion: localtime_r of
    // several threads would otherwise race to read them first (whois
    // searches of different tasks stamp their records at the same moment).
    static const bool zoneRead = [] {
        ::tzset();
        return true;
    }();
    (void)zoneRead;
    const std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    localtime_r(&t, &tm);
    LocalTime out;
    out.year = tm.tm_year + 1900;
    out.month = tm.tm_mon + 1;
    out.day = tm.tm_mday;
    out.hour = tm.tm_hour;
    out.minute = tm.tm_min;
    out.second = tm.tm_sec;
    out.weekday = tm.tm_wday;
    out.nanosecond = nanos.count();
    out.offsetSeconds = static_cast<int>(tm.tm_gmtoff);
    out.zoneAbbreviation = tm.tm_zone != nullptr ? tm.tm_zone : "";
    return out;
}
#endif

std::chrono::nanoseconds sinceProcessStart() {
    return std::chrono::steady_clock::now() - processStart;
}

const char* weekdayAbbreviation(int weekday) {
    static const char* const names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    return weekday >= 0 && weekday < 7 ? names[weekday] : "???";
}

const char* monthAbbreviation(int month) {
    static const char* const names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return month >= 1 && month <= 12 ? names[month - 1] : "???";
}

}  // namespace hostedby::clock
