// Helpers shared by the workflow client's tests: a fixed environment, capture
// of standard error, bounded waiting.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/config/config.h"
#include "service/init/zeebe/settings.h"

namespace fennick::zeebe::testing {

// An environment holding exactly `vars`.
inline Environment EnvOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A zeebe configuration section with these fields and every other one at its
// default.
inline config::Zeebe ZeebeAt(std::string address, bool plaintext,
                             std::int64_t max_message_size = 0) {
  config::Zeebe cfg;
  cfg.GatewayAddress = std::move(address);
  cfg.UsePlaintextConnection = plaintext;
  cfg.MaxMessageSize = max_message_size;
  return cfg;
}

// Redirects file descriptor 2 into a temporary file while alive.
class StderrCapture {
 public:
  StderrCapture() {
    path_ = (std::filesystem::temp_directory_path() /
             ("zeebe-stderr-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++)))
                .string();
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() {
    Restore();
    std::filesystem::remove(path_);
  }
  // Puts standard error back; the captured text stays readable.
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::string Text() const {
    std::ifstream in(path_);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(Text());
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::string path_;
  int saved_ = -1;
};

// Polls `done` every 10 ms until it holds or `timeout` passes.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace fennick::zeebe::testing
