/*
 * Turns instants into wall-clock text in two separate ways: through ZonedTime, whose fixed offset
 * is added by plain arithmetic, or through the C library's local time, which follows the host's
 * zone.
 */
#include "service/util/timex/timex.h"

#include <cstdio>
#include <ctime>

namespace fennick::timex {

namespace {
constexpr int kServiceZoneOffset = 8 * 3600;
constexpr const char* kServiceZoneName = "CST";
}  // namespace

ZonedTime GetLocalTimeNow(std::chrono::system_clock::time_point t) {
  return ZonedTime{std::chrono::floor<std::chrono::seconds>(t), kServiceZoneOffset,
                   kServiceZoneName};
}

std::string FormatDateTime(const ZonedTime& t) {
  using namespace std::chrono;
  // Shifting the instant first lets plain UTC calendar arithmetic give the zone's fields: 20:00:00
  // UTC plus 28800 seconds reads 04:00:00 on the next day.
  const sys_seconds wall = t.instant + seconds(t.offset_seconds);
  const sys_days day = floor<days>(wall);
  const year_month_day ymd(day);
  const hh_mm_ss<seconds> hms(wall - day);
  char buf[64];
  int n =
      std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                    static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                    static_cast<int>(hms.seconds().count()));
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::string FormatHostLocal(std::chrono::system_clock::time_point t, const char* strftime_format) {
  if (strftime_format == nullptr) return {};
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return {};
  char buf[256];
  // strftime returns 0 when the text and its terminator do not fit in the buffer, so an overlong
  // result comes back empty.
  const std::size_t n = std::strftime(buf, sizeof buf, strftime_format, &local);
  return std::string(buf, n);
}

}  // namespace fennick::timex
