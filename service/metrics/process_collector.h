// Resident memory and CPU time of this process, read from /proc on every
// scrape (the Debian build of prometheus-cpp has no collector for them).
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <optional>
#include <string_view>
#include <vector>

namespace fennick::metrics {

// What /proc tells about one process.
struct ProcessSample {
  double cpu_seconds = 0;     // user + system time
  double resident_bytes = 0;  // VmRSS
};

// CPU seconds from the text of /proc/<pid>/stat (fields after the command
// name, which may hold blanks and parentheses) with `ticks_per_second`; none
// when the text does not have the fields.
std::optional<double> CpuSecondsFromStat(std::string_view stat, long ticks_per_second);
// Resident bytes from the "VmRSS:" line of /proc/<pid>/status; none without it.
std::optional<double> ResidentBytesFromStatus(std::string_view status);

class ProcessCollector final : public prometheus::Collectable {
 public:
  // fennick_process_cpu_seconds_total and fennick_process_resident_memory_bytes
  // of the calling process; a value /proc does not give is left out.
  std::vector<prometheus::MetricFamily> Collect() const override;
};

}  // namespace fennick::metrics
