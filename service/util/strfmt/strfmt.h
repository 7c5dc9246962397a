// printf-style message formatting with the verbs the service's messages use.
//
// Verbs: %s (text), %d (decimal integer), %v and %+v (default form of any value),
// %q (double-quoted, backslash-escaped text) and %% (a percent sign).
// A verb with no argument left renders as "%!<verb>(MISSING)"; arguments left
// over after the format render as "%!(EXTRA <type>=<value>, ...)".
// %v of a JSON object prints "map[k1:v1 k2:v2]" (keys sorted), of an array "[a b]".
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "service/util/json/value.h"

namespace fennick::strfmt {

// One formatting argument. Implicitly constructible from the kinds of values the
// service formats, so callers write Format("a %s b %d", text, number).
class Arg {
 public:
  Arg(const char* s) : value_(std::string_view(s ? s : "")) {}
  Arg(std::string_view s) : value_(s) {}
  Arg(const std::string& s) : value_(std::string_view(s)) {}
  Arg(bool b) : value_(b) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Arg(T v)
      : value_(static_cast<std::int64_t>(v)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Arg(T v) : value_(static_cast<std::uint64_t>(v)) {}
  Arg(double d) : value_(d) {}
  Arg(const json::Value& v) : value_(&v) {}
  // Any error-like value (something with Message()) prints as its text.
  template <typename E>
  requires requires(const E& e) {
    { e.Message() } -> std::convertible_to<std::string_view>;
  }
  Arg(const E& e) : value_(ErrorText{std::string_view(e.Message())}) {}

  struct ErrorText {
    std::string_view text;
  };
  using Storage = std::variant<std::string_view, bool, std::int64_t, std::uint64_t, double,
                               const json::Value*, ErrorText>;
  const Storage& value() const { return value_; }

 private:
  Storage value_;
};

// Formats `format` with `args`. Never fails: mismatches are rendered inline.
std::string Sprintf(std::string_view format, std::span<const Arg> args);

template <typename... A>
std::string Format(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return Sprintf(format, {});
  } else {
    const Arg list[] = {Arg(args)...};
    return Sprintf(format, list);
  }
}

}  // namespace fennick::strfmt

// The error constructors that format their text (errors::Errorf, NewResponse);
// included here so that one include gives the formatter and its error values.
#include "service/util/strfmt/errorf.h"  // IWYU pragma: export
