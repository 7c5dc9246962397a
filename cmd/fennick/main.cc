// fennick: the Korvane flow manual fill-in job worker.
#include <CLI/CLI.hpp>

#include <iostream>
#include <string>
#include <vector>

#include "internal/app/app.h"
#include "service/logger/logger.h"
#include "service/metrics/server.h"

namespace {

constexpr const char* VERSION = "v3.0.1";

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

// Prints the usage error and the help on standard output and returns the error
// text for the log.
std::string usageError(const CommandLine& cli, const std::string& error) {
  std::cout << "Incorrect Usage. " << error << "\n\n" << cli.help() << std::flush;
  return error;
}

// Parses the command line and runs the service. Returns the error to log, or an
// empty text when there is none.
std::string run(int argc, char** argv, const fennick::logger::Context& root) {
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
    return "Required flag \"conf\" not set";
  }
  const fennick::app::Option opts[] = {fennick::app::SetConfigFile(cli.conf()),
                                       fennick::app::SetVersion(VERSION)};
  if (auto status = fennick::app::Run(root, opts); !status) return status.error().Message();
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else, and before any thread exists, so that every thread the
  // service starts inherits the blocked signals.
  fennick::app::BlockSignals();
  fennick::logger::SetVersion(VERSION);
  fennick::metrics::SetVersion(VERSION);
  const fennick::logger::Context root = fennick::logger::NewTagContext({}, "__main__");

  if (const std::string error = run(argc, argv, root); !error.empty()) {
    fennick::logger::WithContext(root).Error(error);
  }
  return 0;
}
