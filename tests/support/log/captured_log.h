// A logger output that keeps every line written to it, for tests that check what
// was logged. Safe to write from several threads.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "service/logger/logger.h"

namespace fennick::testsupport {

class CapturedLog : public logger::Output {
 public:
  std::optional<std::string> Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_.append(line);
    return std::nullopt;
  }
  // Everything written so far.
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Makes a CapturedLog the service logger's output while alive, then puts the
// previous output back.
class ScopedCapturedLog {
 public:
  ScopedCapturedLog() : previous_(logger::CurrentOutput()) { logger::SetOutput(log_); }
  ~ScopedCapturedLog() { logger::SetOutput(previous_); }
  ScopedCapturedLog(const ScopedCapturedLog&) = delete;
  ScopedCapturedLog& operator=(const ScopedCapturedLog&) = delete;
  std::string text() { return log_->text(); }

 private:
  std::shared_ptr<CapturedLog> log_ = std::make_shared<CapturedLog>();
  std::shared_ptr<logger::Output> previous_;
};

}  // namespace fennick::testsupport
