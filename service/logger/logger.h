// The process-wide structured logger: levels 0 (panic) to 6 (trace), a text and a
// JSON line form, fields, and one output shared by all threads.
//
// Start settings, in force until init/logger's NewLogger runs: standard error,
// text form, level 4 (info).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "service/errors/errors.h"
#include "service/util/strfmt/strfmt.h"

namespace fennick::logger {

enum class Level : std::uint32_t {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

// Where lines go. Implementations write each whole line with one call.
class Output {
 public:
  virtual ~Output() = default;
  // Writes `line` (ending in "\n"); returns an error text on failure.
  virtual std::optional<std::string> Write(std::string_view line) = 0;
};

// The values a context carries into log lines. Copy freely; children are built
// with the New...Context functions.
struct Context {
  std::string trace_id;
  std::string user_id;
  std::string tag;
  std::optional<std::string> stack;  // an error's detailed text
};

// Stores the value of the `version` field of contextual lines.
void SetVersion(std::string version);

// Level is an atomic: threads that log while it changes see the old or the new one.
void SetLevel(std::uint32_t level);
std::uint32_t GetLevel();
// Whether lines of `level` are written at the current level (so that a caller
// can skip building what only such a line shows).
inline bool Enabled(Level level) { return static_cast<std::uint32_t>(level) <= GetLevel(); }
// Exactly "json" chooses JSON lines; anything else, the text form.
void SetFormatter(std::string_view format);
// Replaces the output; the logger keeps `output` alive.
void SetOutput(std::shared_ptr<Output> output);
std::shared_ptr<Output> CurrentOutput();
std::shared_ptr<Output> StandardError();
std::shared_ptr<Output> StandardOutput();

Context NewTagContext(Context ctx, std::string tag);
Context NewTraceIDContext(Context ctx, std::string trace_id);
Context NewUserIDContext(Context ctx, std::string user_id);
Context NewStackContext(Context ctx, std::string stack);
std::string FromTraceIDContext(const Context& ctx);
std::string FromUserIDContext(const Context& ctx);
std::string FromTagContext(const Context& ctx);
std::optional<std::string> FromStackContext(const Context& ctx);

// One line before layout.
struct Record {
  Level level = Level::kInfo;
  std::chrono::system_clock::time_point time;
  const std::map<std::string, std::string>& fields;
  std::string_view message;
};

// The level's name in a line ("panic" ... "trace").
std::string_view LevelName(Level level);
// The time of a line in the process's local zone as "YYYY-MM-DDThh:mm:ss" and the
// zone: "Z" for UTC, else the offset as "+08:00".
std::string FormatTime(std::chrono::system_clock::time_point time);
// Text form: time, level, msg (when not empty), then the fields sorted by key;
// values that hold anything but ASCII letters, digits and "-._/@^+" are quoted.
// Fields named time, level or msg are written as fields.time etc. Ends in "\n".
std::string FormatText(const Record& record);
// JSON form: one object with the fields, level, msg and time, keys sorted, through
// the service's JSON codec ("<", ">", "&" escaped). Ends in "\n".
errors::Result<std::string> FormatJSON(const Record& record);

// Writes all of `data` to `fd`, retrying short writes; on failure returns
// "write <name>: <reason>".
std::optional<std::string> WriteAll(int fd, std::string_view data, std::string_view name);

// Writes one line at `level` with `fields` (field values are texts). The line is
// laid out outside the lock and written with one call under it; a failed write is
// reported as "Failed to write to log, <reason>" on standard error and the line is
// dropped.
void Log(Level level, const std::map<std::string, std::string>& fields, std::string_view message);
void Logf(Level level, const std::map<std::string, std::string>& fields, std::string_view format,
          std::span<const strfmt::Arg> args);

// A log entry carrying a context's fields: version always, trace_id, user_id and
// tag when not empty, stack when present. The ...f functions take their format as
// strfmt::Format does: a literal one is checked when compiling.
class Entry {
 public:
  explicit Entry(std::map<std::string, std::string> fields) : fields_(std::move(fields)) {}
  template <typename... A>
  void Errorf(strfmt::FormatString<A...> format, const A&... args) const {
    Emit(Level::kError, format.text(), args...);
  }
  template <typename... A>
  void Infof(strfmt::FormatString<A...> format, const A&... args) const {
    Emit(Level::kInfo, format.text(), args...);
  }
  template <typename... A>
  void Debugf(strfmt::FormatString<A...> format, const A&... args) const {
    Emit(Level::kDebug, format.text(), args...);
  }
  template <typename... A>
  void Warnf(strfmt::FormatString<A...> format, const A&... args) const {
    Emit(Level::kWarning, format.text(), args...);
  }
  // A line at any level.
  template <typename... A>
  void Emitf(Level level, strfmt::FormatString<A...> format, const A&... args) const {
    Emit(level, format.text(), args...);
  }
  void Error(std::string_view message) const { Log(Level::kError, fields_, message); }
  void Info(std::string_view message) const { Log(Level::kInfo, fields_, message); }
  const std::map<std::string, std::string>& fields() const { return fields_; }

 private:
  template <typename... A>
  void Emit(Level level, std::string_view format, const A&... args) const {
    if (!Enabled(level)) return;
    if constexpr (sizeof...(A) == 0) {
      Logf(level, fields_, format, {});
    } else {
      const strfmt::Arg list[] = {strfmt::Arg(args)...};
      Logf(level, fields_, format, list);
    }
  }
  std::map<std::string, std::string> fields_;
};

Entry WithContext(const Context& ctx);

// Module-level lines without any field (the job pipeline's progress and errors).
template <typename... A>
void Debugf(strfmt::FormatString<A...> format, const A&... args) {
  Entry({}).Debugf(format, args...);
}
template <typename... A>
void Warnf(strfmt::FormatString<A...> format, const A&... args) {
  Entry({}).Warnf(format, args...);
}
template <typename... A>
void Errorf(strfmt::FormatString<A...> format, const A&... args) {
  Entry({}).Errorf(format, args...);
}

}  // namespace fennick::logger
