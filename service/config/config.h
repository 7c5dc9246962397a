// Configuration records shared by the platform's services. Field names are the
// configuration keys (matched without regard to case when a file is loaded).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fennick::config {

// Names where log entries are hooked to.
using LogHook = std::string;

struct Log {
  std::int64_t Level = 0;
  std::string Format;
  std::string Output;
  std::string OutputFile;
  bool EnableHook = false;
  std::vector<std::string> HookLevels;
  LogHook Hook;
  std::int64_t HookMaxThread = 0;
  std::int64_t HookMaxBuffer = 0;
};

struct Zeebe {
  std::string GatewayAddress;
  bool UsePlaintextConnection = false;
};

struct Redis {
  std::string Type;
  std::vector<std::string> Addrs;
  std::string Password;
  std::int64_t PoolSize = 0;
};

}  // namespace fennick::config
