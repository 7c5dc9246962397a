/*
 * Holds the loaded configuration in C, fills it once and prints it. MustLoadPaths passes its paths
 * to Load and either moves the result into C or writes the text of FatalLine and ends the process.
 * PrintWithJSON reads C, so it must run after loading; until then PrintConfig is false and nothing
 * is printed. OrderedWriter builds the JSON by visiting the fields recursively, one indent level
 * deeper per nested record.
 */
#include "internal/app/config/config.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "internal/app/config/fields.h"
#include "service/util/json/json.h"
#include "service/util/timex/timex.h"

namespace fennick::appconfig {

Config C;

std::string FatalLine(const LoadError& failure, std::chrono::system_clock::time_point now) {
  const std::string_view fixed = failure.stage == LoadError::Stage::kRead
                                     ? "Fatal error config file: "
                                     : "unable to decode into struct: ";
  std::string line = timex::FormatHostLocal(now, "%Y/%m/%d %H:%M:%S ");
  line += fixed;
  line += ' ';
  line += failure.error.Message();
  line += '\n';
  return line;
}

void MustLoadPaths(std::span<const std::string> paths) {
  static std::once_flag once;
  std::call_once(once, [paths] {
    auto loaded = Load(paths);
    if (!loaded) {
      const std::string line = FatalLine(loaded.error(), std::chrono::system_clock::now());
      // _Exit skips exit handlers and need not flush stdio buffers, so output already queued on
      // stdout is flushed by hand before the fatal line.
      std::fflush(stdout);
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
      std::_Exit(1);
    }
    C = std::move(*loaded);
  });
}

namespace {

// Writes members in the order given, which a std::map-backed JSON object cannot
// keep; scalars go through the service's JSON codec for its escaping and numbers.
class OrderedWriter {
 public:
  template <Record R>
  errors::Status Fields(const R& record, int depth) {
    out_ += '{';
    bool first = true;
    errors::Status status;
    VisitFields(record, [&](std::string_view name, const auto& value) {
      // The visit goes on after a failure, so the remaining fields are skipped here and the first
      // error is the one Fields returns.
      if (!status) return;
      out_ += first ? "\n" : ",\n";
      first = false;
      Indent(depth + 1);
      status = Scalar(std::string(name));
      if (!status) return;
      out_ += ": ";
      status = Value(value, depth + 1);
    });
    if (!status) return status;
    if (!first) {
      out_ += '\n';
      Indent(depth);
    }
    out_ += '}';
    return errors::Ok();
  }

  std::string& text() { return out_; }

 private:
  template <Record R>
  errors::Status Value(const R& record, int depth) {
    return Fields(record, depth);
  }
  // The overload is chosen at compile time: a record takes the constrained template above, a list
  // of texts the non-template below, and other types come here as JSON scalars.
  template <typename T>
  errors::Status Value(const T& scalar, int) {
    return Scalar(json::Value(scalar));
  }
  errors::Status Value(const std::vector<std::string>& list, int depth) {
    if (list.empty()) {
      out_ += "null";
      return errors::Ok();
    }
    out_ += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      out_ += i == 0 ? "\n" : ",\n";
      Indent(depth + 1);
      if (auto item = Scalar(list[i]); !item) return item;
    }
    out_ += '\n';
    Indent(depth);
    out_ += ']';
    return errors::Ok();
  }

  errors::Status Scalar(const json::Value& value) { return json::AppendMarshal(out_, value); }
  void Indent(int depth) { out_.append(static_cast<std::size_t>(depth), ' '); }

  std::string out_;
};

}  // namespace

errors::Result<std::string> MarshalForPrint(const Config& cfg) {
  // Masking works on a copy, as cfg may be C itself and the real password must stay in place.
  Config shown = cfg;
  // An empty password stays empty, which shows that none is set.
  if (!shown.Redis.Password.empty()) shown.Redis.Password = "******";
  OrderedWriter writer;
  if (auto written = writer.Fields(shown, 0); !written) {
    return errors::Fail(written.error());
  }
  writer.text() += '\n';
  return std::move(writer.text());
}

void PrintWithJSON() {
  if (!C.PrintConfig) return;
  const auto text = MarshalForPrint(C);
  const std::string out = text ? *text : "[CONFIG] JSON marshal error: " + text.error().Message();
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace fennick::appconfig
