/*
 * Checks that GetLocalTimeNow and FormatDateTime work from the offset held in ZonedTime, whatever
 * the host's zone, while FormatHostLocal follows the host. HostZone switches TZ for a scope; that
 * is state of the whole process, so these tests must not share it with other threads that read
 * local time.
 */
#include "service/util/timex/timex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace fennick::timex {
namespace {

using namespace std::chrono;

sys_time<milliseconds> utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
  return sys_days(year(y) / mo / d) + hours(h) + minutes(mi) + seconds(s) + milliseconds(ms);
}

// Runs the test body with the host zone set to `zone`, then restores it.
class HostZone {
 public:
  explicit HostZone(const char* zone) {
    // Copied at once, since setenv may invalidate the pointer from getenv. The optional keeps an
    // unset TZ apart from an empty one.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    // Makes the C library read the changed TZ.
    tzset();
  }
  ~HostZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(GetLocalTimeNowTest, FixedZoneWhateverTheHostZone) {
  struct Case {
    const char* name;
    sys_time<milliseconds> instant;
    const char* want;
  };
  const Case cases[] = {
      {"morning", utc(2021, 11, 5, 2, 58, 52), "2021-11-05 10:58:52"},
      {"next day", utc(2021, 12, 31, 20, 0, 0), "2022-01-01 04:00:00"},
      {"fraction dropped", utc(2021, 11, 5, 2, 58, 52, 999), "2021-11-05 10:58:52"},
      {"leap day", utc(2024, 2, 28, 16, 30, 0), "2024-02-29 00:30:00"},
      {"before 1970", utc(1969, 12, 31, 15, 59, 59, 500), "1969-12-31 23:59:59"},
  };
  // A zone west of UTC with daylight saving time, given without tz data.
  for (const char* host_zone : {"UTC0", "ABC+5DEF,M3.2.0,M11.1.0", "XYZ-11"}) {
    HostZone zone(host_zone);
    for (const Case& c : cases) {
      ZonedTime t = GetLocalTimeNow(c.instant);
      EXPECT_EQ(FormatDateTime(t), c.want) << c.name << " in " << host_zone;
      EXPECT_EQ(t.zone, "CST");
      EXPECT_EQ(t.offset_seconds, 28800);
      // Floor, not truncation, matters before 1970: 15:59:59.500 truncated toward zero would
      // become 16:00:00, which is already 1970-01-01 in this zone.
      EXPECT_EQ(t.instant, floor<seconds>(c.instant));
    }
  }
}

TEST(FormatDateTimeTest, OtherOffsets) {
  ZonedTime t{floor<seconds>(utc(2021, 1, 1, 3, 4, 5)), -5 * 3600, "EST"};
  EXPECT_EQ(FormatDateTime(t), "2020-12-31 22:04:05");
}

TEST(FormatHostLocalTest, UsesTheHostZone) {
  auto instant = utc(2021, 11, 5, 2, 58, 52);
  {
    // In a POSIX TZ string a positive offset lies west of UTC, so 02:58:52 becomes 21:58:52 on the
    // day before.
    HostZone zone("ABC+5");
    EXPECT_EQ(FormatHostLocal(instant, "%Y-%m-%d %H:%M:%S"), "2021-11-04 21:58:52");
    EXPECT_EQ(FormatHostLocal(instant, "%Y/%m/%d %H:%M:%S "), "2021/11/04 21:58:52 ");
  }
  {
    HostZone zone("UTC0");
    EXPECT_EQ(FormatHostLocal(instant, "%Y-%m-%d %H:%M:%S"), "2021-11-05 02:58:52");
  }
  EXPECT_EQ(FormatHostLocal(instant, nullptr), "");
}

}  // namespace
}  // namespace fennick::timex
