// fennick: the Korvane flow manual fill-in job worker.
//
// Exit statuses: 0 after --help, --version or a shutdown by signal; 1 when the
// configuration cannot be loaded or start-up fails; 2 for a usage error.
#include <malloc.h>
#include <signal.h>

#include <CLI/CLI.hpp>

#include <iostream>
#include <string>
#include <vector>

#include "internal/app/app.h"
#include "service/logger/logger.h"
#include "service/metrics/server.h"

namespace {

constexpr const char* VERSION = "v3.0.1";

// A failed start-up (Redis refused, log file not opened, bad ZEEBE_* settings):
// a supervisor must see it as a failure to restart the service.
constexpr int kExitStartUpFailed = 1;
// The command line could not be understood; restarting will not help.
constexpr int kExitUsage = 2;

// What the command line and the service ended with.
struct Outcome {
  std::string error;  // to log; empty when there is none
  int exit_code = 0;
};

// The command line: one required option and the built-in help and version
// options. Positional arguments are accepted and ignored; an unknown option is an
// error. The parser's own "required" check is not used so that a missing option
// reports the service's own message.
class CommandLine : public CLI::App {
 public:
  CommandLine() : CLI::App("Korvane流程人工填写服务", "fennick") {
    add_option("-c,--conf", conf_, "配置文件(.json,.yaml,.toml)");
    set_version_flag("-v,--version", std::string("fennick version ") + VERSION,
                     "print the version");
    set_help_flag("-h,--help", "show help");
    allow_extras();
  }

  // The first unknown option given, or empty when there is none.
  std::string UnknownOption() const {
    for (const auto& [kind, arg] : missing_) {
      if (kind == CLI::detail::Classifier::SHORT || kind == CLI::detail::Classifier::LONG ||
          kind == CLI::detail::Classifier::WINDOWS_STYLE) {
        return arg;
      }
    }
    return {};
  }

  bool HasConf() const { return count("--conf") > 0; }
  const std::string& conf() const { return conf_; }

 private:
  std::string conf_;
};

// Prints the usage error and the help on standard output.
Outcome usageError(const CommandLine& cli, const std::string& error) {
  std::cout << "Incorrect Usage. " << error << "\n\n" << cli.help() << std::flush;
  return {error, kExitUsage};
}

// Parses the command line and runs the service.
Outcome run(int argc, char** argv, const fennick::logger::Context& root) {
  CommandLine cli;
  try {
    cli.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << cli.help() << std::flush;
    return {};
  } catch (const CLI::CallForVersion& version) {
    std::cout << version.what() << std::endl;
    return {};
  } catch (const CLI::ParseError& e) {
    return usageError(cli, e.what());
  }
  if (const std::string unknown = cli.UnknownOption(); !unknown.empty()) {
    return usageError(cli, "unknown option: " + unknown);
  }
  if (!cli.HasConf()) {
    std::cout << cli.help() << std::flush;
    return {"Required flag \"conf\" not set", kExitUsage};
  }
  const fennick::app::Option opts[] = {fennick::app::SetConfigFile(cli.conf()),
                                       fennick::app::SetVersion(VERSION)};
  // Run returns only when start-up failed; a shutdown by signal ends the
  // process inside it with status 0.
  if (auto status = fennick::app::Run(root, opts); !status) {
    return {status.error().Message(), kExitStartUpFailed};
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard output or error (a log reader gone, a closed pipe) must
  // not kill the service: a failed write is reported by the logger instead.
  ::signal(SIGPIPE, SIG_IGN);
  // By default the allocator gives free memory at the top of a heap back to the
  // system once 128 KiB lie there, and takes it again page by page at the next
  // burst. Every activation frees a batch of jobs at once, so that cost a
  // madvise and hundreds of page faults every few dozen jobs. Free memory is
  // kept up to 8 MiB per heap instead; blocks above 4 MiB still come straight
  // from the system and go back to it.
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
  // Before anything else, and before any thread exists, so that every thread the
  // service starts inherits the blocked signals.
  fennick::app::BlockSignals();
  fennick::logger::SetVersion(VERSION);
  fennick::metrics::SetVersion(VERSION);
  const fennick::logger::Context root = fennick::logger::NewTagContext({}, "__main__");

  const Outcome outcome = run(argc, argv, root);
  if (!outcome.error.empty()) fennick::logger::WithContext(root).Error(outcome.error);
  return outcome.exit_code;
}
