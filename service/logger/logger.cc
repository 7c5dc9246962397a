/*
 * Formats log records as text or JSON lines and writes them to a replaceable output. Log drops
 * records above the current level, formats the rest, and takes the mutex only for the write
 * itself. The settings live in one process-wide State: level and format are atomics, the output is
 * guarded by the mutex, and the version must be set before threads start logging. WithContext
 * turns the values carried by a Context into the fields of an Entry.
 */
#include "service/logger/logger.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>

#include "service/util/json/json.h"

namespace fennick::logger {
namespace {

// Writes to one of the process's standard streams.
class FdOutput : public Output {
 public:
  // The descriptor is borrowed: this class never closes it.
  FdOutput(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

  std::optional<std::string> Write(std::string_view line) override {
    return WriteAll(fd_, line, name_);
  }

 private:
  int fd_;
  std::string name_;
};

struct State {
  std::atomic<std::uint32_t> level{static_cast<std::uint32_t>(Level::kInfo)};
  std::atomic<bool> json{false};
  std::string version;  // written at start-up before any thread logs
  std::mutex mu;        // guards output and serialises writes
  std::shared_ptr<Output> output = StandardError();
};

State& state() {
  static State* s = new State();  // never destroyed: threads may log during exit
  return *s;
}

// Prefixes the fields that would collide with the fixed keys of a line.
std::map<std::string, std::string> withoutClashes(
    const std::map<std::string, std::string>& fields) {
  if (!fields.contains("time") && !fields.contains("level") && !fields.contains("msg")) {
    return fields;
  }
  std::map<std::string, std::string> out;
  // Keys are visited in sorted order, so if both `fields.level` and `level` exist, the renamed
  // `level` comes later and overwrites the first.
  for (const auto& [key, value] : fields) {
    if (key == "time" || key == "level" || key == "msg") {
      out["fields." + key] = value;
    } else {
      out.emplace(key, value);
    }
  }
  return out;
}

// Only the listed ASCII characters count as plain, so spaces, colons and non-ASCII bytes cause
// quoting. An empty value is not quoted and appears as `key=`.
bool needsQuoting(std::string_view text) {
  for (char ch : text) {
    const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                       (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' || ch == '_' ||
                       ch == '/' || ch == '@' || ch == '^' || ch == '+';
    if (!plain) return true;
  }
  return false;
}

void appendPair(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out += ' ';
  out += key;
  out += '=';
  if (needsQuoting(value)) {
    out += strfmt::Format("%q", value);
  } else {
    out += value;
  }
}

}  // namespace

// Continues after short writes and retries when a signal interrupts the call. On failure it
// returns the error text, and part of the data may already have been written; `name` serves only
// that text.
std::optional<std::string> WriteAll(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return strfmt::Format("write %s: %s", name, std::strerror(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  // Reached when a number outside the enumeration was cast to Level.
  return "unknown";
}

// Uses the process's local time zone and drops fractions of a second.
std::string FormatTime(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  localtime_r(&seconds, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = buffer;
  // The zone as "Z" for UTC, else its offset as a sign with hours:minutes.
  const long offset = local.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    // An offset of -12600 seconds has magnitude 12600, giving 3 hours and 210 % 60 = 30 minutes,
    // so "-03:30". The sign is printed separately to keep it off the minutes.
    const long magnitude = offset < 0 ? -offset : offset;
    std::snprintf(buffer, sizeof buffer, "%c%02ld:%02ld", offset < 0 ? '-' : '+', magnitude / 3600,
                  magnitude / 60 % 60);
    out += buffer;
  }
  return out;
}

// The fixed keys come first and the fields follow in key order. An empty message is left out here,
// whereas FormatJSON keeps an empty `msg`. The time contains colons, so it is always quoted.
std::string FormatText(const Record& record) {
  std::string out;
  appendPair(out, "time", FormatTime(record.time));
  appendPair(out, "level", LevelName(record.level));
  if (!record.message.empty()) appendPair(out, "msg", record.message);
  for (const auto& [key, value] : withoutClashes(record.fields)) appendPair(out, key, value);
  out += '\n';
  return out;
}

errors::Result<std::string> FormatJSON(const Record& record) {
  json::Value object = json::Value::object();
  // Clashing fields are renamed before this copy, so the fixed keys set below cannot overwrite a
  // caller's value.
  for (const auto& [key, value] : withoutClashes(record.fields)) object[key] = value;
  object["level"] = std::string(LevelName(record.level));
  object["msg"] = std::string(record.message);
  object["time"] = FormatTime(record.time);
  auto text = json::Marshal(object);
  if (!text) return text;
  *text += '\n';
  return text;
}

void SetVersion(std::string version) { state().version = std::move(version); }

// Takes the number of the highest level still written; Log drops whatever is numerically greater.
void SetLevel(std::uint32_t level) { state().level.store(level); }

std::uint32_t GetLevel() { return state().level.load(); }

// Any value other than exactly "json" selects the text format.
void SetFormatter(std::string_view format) { state().json.store(format == "json"); }

// Waits for a write in progress before swapping. The output must not be null, because Log calls it
// without a check.
void SetOutput(std::shared_ptr<Output> output) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.output = std::move(output);
}

// The returned reference keeps the output alive even if SetOutput replaces it meanwhile.
std::shared_ptr<Output> CurrentOutput() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.output;
}

std::shared_ptr<Output> StandardError() {
  static const auto output = std::make_shared<FdOutput>(STDERR_FILENO, "/dev/stderr");
  return output;
}

std::shared_ptr<Output> StandardOutput() {
  static const auto output = std::make_shared<FdOutput>(STDOUT_FILENO, "/dev/stdout");
  return output;
}

// Takes the context by value and returns the changed copy, so the caller's own context stays as it
// was and calls can be chained. The three functions below work the same way.
Context NewTagContext(Context ctx, std::string tag) {
  ctx.tag = std::move(tag);
  return ctx;
}

Context NewTraceIDContext(Context ctx, std::string trace_id) {
  ctx.trace_id = std::move(trace_id);
  return ctx;
}

Context NewUserIDContext(Context ctx, std::string user_id) {
  ctx.user_id = std::move(user_id);
  return ctx;
}

Context NewStackContext(Context ctx, std::string stack) {
  ctx.stack = std::move(stack);
  return ctx;
}

std::string FromTraceIDContext(const Context& ctx) { return ctx.trace_id; }
std::string FromUserIDContext(const Context& ctx) { return ctx.user_id; }
std::string FromTagContext(const Context& ctx) { return ctx.tag; }
std::optional<std::string> FromStackContext(const Context& ctx) { return ctx.stack; }

void Log(Level level, const std::map<std::string, std::string>& fields, std::string_view message) {
  State& s = state();
  // Checked before anything is formatted, so a suppressed record costs little more than an atomic
  // read.
  if (static_cast<std::uint32_t>(level) > s.level.load()) return;
  const Record record{level, std::chrono::system_clock::now(), fields, message};
  std::string line;
  if (s.json.load()) {
    auto text = FormatJSON(record);
    if (!text) {
      // A record that cannot be encoded is dropped; the reason goes straight to standard error,
      // bypassing the configured output.
      WriteAll(STDERR_FILENO,
               strfmt::Format("Failed to obtain reader, %v\n", text.error().Message()),
               "/dev/stderr");
      return;
    }
    line = std::move(*text);
  } else {
    line = FormatText(record);
  }
  std::optional<std::string> failure;
  {
    std::lock_guard lock(s.mu);
    failure = s.output->Write(line);
  }
  // Reported after the lock is released and through WriteAll rather than Log, so a failing output
  // can neither recurse nor hold up other threads during the report.
  if (failure) {
    WriteAll(STDERR_FILENO, strfmt::Format("Failed to write to log, %v\n", *failure),
             "/dev/stderr");
  }
}

void Logf(Level level, const std::map<std::string, std::string>& fields, std::string_view format,
          std::span<const strfmt::Arg> args) {
  // Avoids the cost of Sprintf for a suppressed level; Log repeats the check.
  if (!Enabled(level)) return;
  Log(level, fields, strfmt::Sprintf(format, args));
}

Entry WithContext(const Context& ctx) {
  std::map<std::string, std::string> fields;
  // The version is included even when empty, while empty ids and tags are omitted. The stack is
  // optional, so one that is set but empty still appears.
  fields["version"] = state().version;
  if (!ctx.trace_id.empty()) fields["trace_id"] = ctx.trace_id;
  if (!ctx.user_id.empty()) fields["user_id"] = ctx.user_id;
  if (!ctx.tag.empty()) fields["tag"] = ctx.tag;
  if (ctx.stack) fields["stack"] = *ctx.stack;
  return Entry(std::move(fields));
}

}  // namespace fennick::logger
