#include "service/init/logger/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "service/logger/logger.h"
#include "service/util/strfmt/errorf.h"

namespace fennick::initlogger {
namespace {

// A log file opened for appending. Writes after Close fail, so lines logged after
// shutdown closed the file are reported instead of reaching a reused descriptor.
class FileOutput : public logger::Output {
 public:
  FileOutput(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FileOutput() override { Close(); }

  std::optional<std::string> Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return strfmt::Format("write %s: file already closed", path_);
    return logger::WriteAll(fd_, line, path_);
  }

  void Close() {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return;
    ::close(fd_);  // a close error is of no use to anyone at shutdown
    fd_ = -1;
  }

 private:
  std::mutex mu_;
  int fd_;
  std::string path_;
};

}  // namespace

errors::Result<std::function<void()>> NewLogger(const config::Log& cfg) {
  logger::SetLevel(static_cast<std::uint32_t>(cfg.Level));
  logger::SetFormatter(cfg.Format);

  std::function<void()> cleanup = [] {};
  if (cfg.Output == "file" && !cfg.OutputFile.empty()) {
    const std::filesystem::path dir = std::filesystem::path(cfg.OutputFile).parent_path();
    if (!dir.empty()) {
      std::error_code ignored;
      std::filesystem::create_directories(dir, ignored);
    }
    const int fd = ::open(cfg.OutputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
      return errors::Fail(errors::Errorf("open %s: %s", cfg.OutputFile, std::strerror(errno)));
    }
    auto file = std::make_shared<FileOutput>(fd, cfg.OutputFile);
    logger::SetOutput(file);
    cleanup = [file] { file->Close(); };
  } else if (cfg.Output == "stderr") {
    logger::SetOutput(logger::StandardError());
  } else if (cfg.Output == "stdout") {
    logger::SetOutput(logger::StandardOutput());
  }
  return cleanup;
}

}  // namespace fennick::initlogger
