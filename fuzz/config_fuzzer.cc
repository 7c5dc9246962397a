// The configuration loader on arbitrary files (input: the file type on the
// first line, e.g. "yaml", then the file's text). The text is written to a
// private directory and loaded from there as the service would. A file that
// does not parse or decode fails with the error of its stage; one that loads
// prints as valid JSON.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz/support/input.h"
#include "internal/app/config/config.h"
#include "service/util/json/json.h"

namespace {

using fennick::fuzz::Check;
namespace appconfig = fennick::appconfig;

constexpr std::string_view kTypes[] = {"json", "toml", "yaml",   "yml", "properties", "props",
                                       "prop", "hcl",  "dotenv", "env", "ini"};

std::filesystem::path directory;

void removeDirectory() {
  std::error_code ec;
  std::filesystem::remove_all(directory, ec);
}

// The type named on the first line, or one picked by the first byte when the
// line names none (so every input is loaded as some type).
std::string_view pickType(std::string_view& text) {
  const auto newline = text.find('\n');
  const std::string_view first = text.substr(0, newline);
  for (std::string_view type : kTypes) {
    if (first == type) {
      text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
      return type;
    }
  }
  const auto index = text.empty() ? 0 : static_cast<unsigned char>(text[0]) % std::size(kTypes);
  return kTypes[index];
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern = (std::filesystem::temp_directory_path() / "fennick-fuzz-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  directory = pattern;
  std::atexit(removeDirectory);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string_view type = pickType(text);
  const std::filesystem::path file = directory / ("config." + std::string(type));
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    Check(out.good(), "cannot write the configuration file", file.string());
  }

  const std::string paths[] = {file.string()};
  auto loaded = appconfig::Load(paths);
  std::error_code ec;
  std::filesystem::remove(file, ec);

  if (!loaded) {
    const std::string& message = loaded.error().error.Message();
    if (loaded.error().stage == appconfig::LoadError::Stage::kRead) {
      Check(
          message.starts_with(type == "hcl" ? "Unsupported Config Type" : "While parsing config: "),
          "read failure without the parse prefix", message);
    } else {
      Check(message.find(" error(s) decoding:\n") != std::string::npos,
            "decode failure without its heading", message);
    }
    const std::string line = appconfig::FatalLine(loaded.error(), {});
    Check(line.ends_with(message + "\n"), "the fatal line does not end in the error", line);
    return 0;
  }

  auto printed = appconfig::MarshalForPrint(*loaded);
  Check(printed.has_value(), "a loaded configuration does not print",
        printed ? "" : printed.error().Message());
  auto reread = fennick::json::Unmarshal(*printed);
  Check(reread.has_value() && reread->is_object(), "the printed configuration is not a JSON object",
        *printed);
  return 0;
}
