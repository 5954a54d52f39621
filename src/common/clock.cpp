#include "common/clock.h"

#include <ctime>

namespace hostedby::clock {

namespace {
// Read during static initialisation, before main() starts.
const std::chrono::steady_clock::time_point processStart = std::chrono::steady_clock::now();
}  // namespace

LocalTime toLocal(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto since = when.time_since_epoch();
    auto secs = duration_cast<seconds>(since);
    auto nanos = duration_cast<nanoseconds>(since - secs);
    if (nanos.count() < 0) {
        secs -= seconds(1);
        nanos += seconds(1);
    }
    const std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
    long bias = 0;
    _get_timezone(&bias);
    int offset = static_cast<int>(-bias) + (tm.tm_isdst > 0 ? 3600 : 0);
    char name[64] = {};
    std::size_t len = 0;
    _get_tzname(&len, name, sizeof name, tm.tm_isdst > 0 ? 1 : 0);
    std::string abbreviation(name);
#else
    localtime_r(&t, &tm);
    int offset = static_cast<int>(tm.tm_gmtoff);
    std::string abbreviation = tm.tm_zone != nullptr ? tm.tm_zone : "";
#endif
    LocalTime out;
    out.year = tm.tm_year + 1900;
    out.month = tm.tm_mon + 1;
    out.day = tm.tm_mday;
    out.hour = tm.tm_hour;
    out.minute = tm.tm_min;
    out.second = tm.tm_sec;
    out.weekday = tm.tm_wday;
    out.nanosecond = nanos.count();
    out.offsetSeconds = offset;
    out.zoneAbbreviation = std::move(abbreviation);
    return out;
}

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
