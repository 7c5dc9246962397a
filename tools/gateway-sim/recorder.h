// One JSON line per request and command the simulator receives, so that tests
// can see exactly what a client sent and what it got back.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace fennick::gateway_sim {

class Recorder {
 public:
  // Appends to `path`; an empty path records nothing.
  explicit Recorder(const std::string& path);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // False when the file could not be opened.
  bool ok() const { return path_.empty() || file_ != nullptr; }
  // Writes `line` with "seq" (1, 2, ...) and "atMs" (milliseconds since the
  // epoch) added, and flushes it.
  void Write(nlohmann::json line);

 private:
  std::string path_;
  std::FILE* file_ = nullptr;
  std::mutex mu_;
  long long seq_ = 0;
};

}  // namespace fennick::gateway_sim
