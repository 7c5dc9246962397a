/*
 * Reads two texts of /proc and turns them into metric families each time Collect is called.
 * Collect does the reading; the two parse functions see only text and keep nothing between calls.
 * A step that cannot find its value gives an empty text or none, and Collect then leaves out that
 * one family and still returns the other.
 */
#include "service/metrics/process_collector.h"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

namespace fennick::metrics {
namespace {

// Reads up to the end of the stream, since /proc files report a size of 0. A file that cannot be
// opened gives an empty string, which both parsers answer with none.
std::string readFile(const char* path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The field `index` (0-based) of `text`, fields being separated by blanks and tabs.
std::string_view field(std::string_view text, int index) {
  constexpr std::string_view kBlanks = " \t";
  std::size_t start = text.find_first_not_of(kBlanks);
  for (int i = 0; i < index && start != std::string_view::npos; ++i) {
    // After the last field find_first_of gives npos, and a search from npos finds nothing, so too
    // large an index ends the loop and gives an empty view.
    start = text.find_first_not_of(kBlanks, text.find_first_of(kBlanks, start));
  }
  if (start == std::string_view::npos) return {};
  const std::size_t end = text.find_first_of(kBlanks, start);
  return text.substr(start, end == std::string_view::npos ? end : end - start);
}

// Takes the leading number and ignores what follows it; no digits, or a value too big for long
// long, gives none.
std::optional<long long> number(std::string_view text) {
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

prometheus::MetricFamily single(std::string name, std::string help, prometheus::MetricType type,
                                double value) {
  prometheus::ClientMetric metric;
  if (type == prometheus::MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  return prometheus::MetricFamily{std::move(name), std::move(help), type, {metric}};
}

}  // namespace

std::optional<double> CpuSecondsFromStat(std::string_view stat, long ticks_per_second) {
  // The command name is in parentheses and may hold any byte, so fields are
  // counted from its last ")": the state is field 3 of the line, utime 14 and
  // stime 15, i.e. fields 11 and 12 after it.
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos || ticks_per_second <= 0) return std::nullopt;
  const std::string_view rest = stat.substr(close + 1);
  const auto user = number(field(rest, 11));
  const auto system = number(field(rest, 12));
  if (!user || !system) return std::nullopt;
  // With 100 ticks per second, 250 user and 50 system ticks give 300 / 100 = 3 seconds.
  return static_cast<double>(*user + *system) / static_cast<double>(ticks_per_second);
}

std::optional<double> ResidentBytesFromStatus(std::string_view status) {
  constexpr std::string_view kKey = "\nVmRSS:";
  // The newline in the key ties it to the start of a line; the first line has none before it and
  // is tested by itself.
  std::size_t at = status.starts_with(kKey.substr(1)) ? 0 : status.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  at = status.find(':', at) + 1;
  std::string_view line = status.substr(at, status.find('\n', at) - at);
  const auto kib = number(field(line, 0));
  // "VmRSS: 2048 kB" gives 2048 * 1024 = 2097152; another unit is refused, not scaled wrongly.
  if (!kib || field(line, 1) != "kB") return std::nullopt;
  return static_cast<double>(*kib) * 1024.0;
}

std::vector<prometheus::MetricFamily> ProcessCollector::Collect() const {
  std::vector<prometheus::MetricFamily> families;
  if (auto cpu = CpuSecondsFromStat(readFile("/proc/self/stat"), ::sysconf(_SC_CLK_TCK))) {
    families.push_back(single("fennick_process_cpu_seconds_total",
                              "User and system CPU time of the process in seconds.",
                              prometheus::MetricType::Counter, *cpu));
  }
  if (auto rss = ResidentBytesFromStatus(readFile("/proc/self/status"))) {
    families.push_back(single("fennick_process_resident_memory_bytes",
                              "Resident memory of the process in bytes.",
                              prometheus::MetricType::Gauge, *rss));
  }
  return families;
}

}  // namespace fennick::metrics
