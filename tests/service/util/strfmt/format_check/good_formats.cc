// Formats that must compile: every verb each kind of argument takes, with flags,
// width and precision, "%%", constant formats that are not literals, formats made
// at run time, and each function that takes a format. format_check.sh compiles
// this file with the same command as bad_formats.cc, so the failures there come
// from the formats and not from the command.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "service/init/zeebe/job.h"
#include "service/logger/logger.h"
#include "service/util/strfmt/strfmt.h"

namespace fennick {
namespace {

struct WithMessage {
  const std::string& Message() const { return text; }
  std::string text = "m";
};

constexpr std::string_view kConstantFormat = "%s=%d";

void goodFormats(const errors::Error& err, const json::Value& value, const std::string& text,
                 std::string_view view, const char* pointer, zeebe::JobClient& client,
                 const zeebe::Job& job) {
  using strfmt::Format;
  using strfmt::RuntimeFormat;
  // Text of every form.
  (void)Format("%v %s %q %x %X", "a", text, view, pointer, std::string("b"));
  (void)Format("%-5s|%5.1s|%.s|%+q", text, view, pointer, "中");
  // Booleans, integers of every width and sign, floating point.
  (void)Format("%v %t", true, false);
  (void)Format("%v %d %x %X %q", short{1}, 2, 3L, 4LL, std::int64_t{65});
  (void)Format("%v %d %#x %X %q", std::uint8_t{1}, 2u, std::size_t{3}, 4UL, std::uint64_t{65});
  (void)Format("%+d % d %05d %-5d|", 1, 2, -3, 4);
  (void)Format("%v %g %f %e %.2f %+.3e %10.1g", 1.5, 2.5, 3.5, 4.5, 5.5, 6.5f, 7.5);
  // A JSON value may hold any kind, so it takes every verb.
  (void)Format("%v %+v %s %q %x %X %t %d %g %f %e", value, value, value, value, value, value, value,
               value, value, value, value);
  // Errors and other values with Message().
  (void)Format("%v %s %q %x %X", err, err, WithMessage{}, err, err);
  // Percent signs, no arguments, a constant that is not a literal.
  (void)Format("100%% %d%%%s %5%", 5, "x");
  (void)Format("plain");
  (void)Format("");
  (void)Format(kConstantFormat, "n", 1);
  // Formats made at run time are taken as they are, fitting or not.
  (void)Format(RuntimeFormat(text));
  (void)Format(RuntimeFormat(view), 1, "x", value);
  (void)Format(RuntimeFormat("%d %z"), "x");
  // The other functions that take a format.
  (void)errors::Errorf("bad %s: %d", "id", 3);
  (void)errors::Errorf(RuntimeFormat(text), 1);
  (void)errors::NewResponse(404, 404, "资源 %s 不存在", "task-1");
  (void)errors::New400Response("无效的密码");
  (void)errors::New400Response("%q", text);
  logger::Errorf("lost %d", 1);
  logger::Debugf("%+v", value);
  logger::Warnf(RuntimeFormat(text));
  logger::WithContext({}).Infof("接收到信号[%s]", view);
  logger::WithContext({}).Emitf(logger::Level::kInfo, "line %d", 2);
  (void)zeebe::FailJob(client, job, "%s", "boom");
  (void)zeebe::FailJobAfter(client, job, std::chrono::milliseconds(1), "%d%%", 100);
  (void)zeebe::FailJob(client, job, RuntimeFormat(text));
  // Wrap: a prefix without directives, then "%s" or "%v".
  (void)err.Wrap("%s");
  (void)err.Wrap("保存任务错误: %s");
  (void)err.Wrap("outer: %v");
}

}  // namespace
}  // namespace fennick
