// A logger output that keeps every line written to it, for tests that check what
// was logged or how the logger treats its output. Safe to write from several
// threads.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/logger/logger.h"

namespace fennick::testsupport {

class CapturedLog : public logger::Output {
 public:
  std::optional<std::string> Write(std::string_view line) override;

  // The lines written so far, one entry per write.
  std::vector<std::string> lines() const;
  // Everything written so far, as one text.
  std::string text() const;
  // The "msg" of every line in JSON form whose "level" is `level` ("debug",
  // "error", ...), in the order written.
  std::vector<std::string> Messages(const std::string& level) const;

  // From now on every write fails with `error` and keeps nothing; nullopt makes
  // writes succeed again.
  void FailWrites(std::optional<std::string> error);
  // Writes that began while another write was still under way: the logger
  // serialises its writes, so this stays 0 unless it does not.
  int overlaps() const { return overlaps_.load(); }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::optional<std::string> failure_;
  std::atomic<bool> writing_{false};
  std::atomic<int> overlaps_{0};
};

// Makes a CapturedLog the service logger's output while alive, then puts the
// previous output back.
class ScopedCapturedLog {
 public:
  ScopedCapturedLog() : previous_(logger::CurrentOutput()) { logger::SetOutput(log_); }
  ~ScopedCapturedLog() { logger::SetOutput(previous_); }
  ScopedCapturedLog(const ScopedCapturedLog&) = delete;
  ScopedCapturedLog& operator=(const ScopedCapturedLog&) = delete;
  std::string text() const { return log_->text(); }
  CapturedLog& log() { return *log_; }

 private:
  std::shared_ptr<CapturedLog> log_ = std::make_shared<CapturedLog>();
  std::shared_ptr<logger::Output> previous_;
};

}  // namespace fennick::testsupport
