// Time helpers: the service's fixed zone "CST" (UTC+8, no daylight saving) and
// wall-clock texts in the host's own zone.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace fennick::timex {

// An instant shown in a fixed zone.
struct ZonedTime {
  std::chrono::sys_seconds instant;  // the instant, whole seconds
  int offset_seconds = 0;            // east of UTC
  std::string zone;                  // the zone's name
};

// `t` shown in the zone "CST", 28800 seconds east of UTC, whatever the host zone is.
ZonedTime GetLocalTimeNow(std::chrono::system_clock::time_point t);

// The wall-clock time of `t` in its zone as "YYYY-MM-DD hh:mm:ss".
std::string FormatDateTime(const ZonedTime& t);

// `t` laid out in the host's local zone with a strftime format, e.g.
// "%Y-%m-%d %H:%M:%S" or "%Y/%m/%d %H:%M:%S ".
std::string FormatHostLocal(std::chrono::system_clock::time_point t, const char* strftime_format);

}  // namespace fennick::timex
