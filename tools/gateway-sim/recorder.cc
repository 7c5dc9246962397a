/*
 * Appends JSON lines to a file kept open for the object's life, numbering them under a mutex so
 * that concurrent callers neither mix lines nor share a number.
 */
#include "tools/gateway-sim/recorder.h"

#include <chrono>

namespace fennick::gateway_sim {

Recorder::Recorder(const std::string& path) : path_(path) {
  if (!path_.empty()) file_ = std::fopen(path_.c_str(), "a");
}

Recorder::~Recorder() {
  if (file_ != nullptr) std::fclose(file_);
}

void Recorder::Write(nlohmann::json line) {
  if (file_ == nullptr) return;
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The time was taken before the lock, so "atMs" may step back between neighbouring lines while
  // "seq" does not.
  std::lock_guard lock(mu_);
  line["seq"] = ++seq_;
  line["atMs"] = now;
  const std::string text = line.dump() + "\n";
  std::fwrite(text.data(), 1, text.size(), file_);
  std::fflush(file_);
}

}  // namespace fennick::gateway_sim
