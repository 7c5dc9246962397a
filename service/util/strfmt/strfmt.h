// printf-style message formatting with the verbs the service's messages use.
//
// Verbs: %s (text), %d (decimal integer), %v and %+v (default form of any value),
// %q (double-quoted, backslash-escaped text) and %% (a percent sign).
// A verb with no argument left renders as "%!<verb>(MISSING)"; arguments left
// over after the format render as "%!(EXTRA <type>=<value>, ...)".
// %v of a JSON object prints "map[k1:v1 k2:v2]" (keys sorted), of an array "[a b]".
//
// A format written in the code is checked when the program is compiled (see
// FormatString): a verb without its argument, an argument without its verb, an
// unknown verb or one that cannot print its argument does not compile. A format
// made at run time goes through RuntimeFormat and is rendered as above.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "service/errors/format_directive.h"
#include "service/util/json/value.h"

namespace fennick::strfmt {

namespace format_detail {

struct ErrorText {
  std::string_view text;
};

// How each kind of value is kept as a formatting argument. This one overload set
// decides which values can be formatted and as what: Arg keeps what it returns,
// and the check of a format asks it what kind an argument will be.
inline std::string_view Keep(const char* s) { return std::string_view(s ? s : ""); }
inline std::string_view Keep(std::string_view s) { return s; }
inline std::string_view Keep(const std::string& s) { return std::string_view(s); }
inline bool Keep(bool b) { return b; }
template <std::signed_integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) std::int64_t Keep(T v) {
  return static_cast<std::int64_t>(v);
}
template <std::unsigned_integral T>
requires(!std::same_as<T, bool>) std::uint64_t Keep(T v) { return static_cast<std::uint64_t>(v); }
inline double Keep(double d) { return d; }
// Only a JSON value itself: one converted from another type would be a temporary
// that is gone before the text is made.
template <std::same_as<json::Value> V>
const json::Value* Keep(const V& v) {
  return &v;
}
// Any error-like value (something with Message()) prints as its text. Message()
// must return a reference to text the value holds: a text returned by value would
// be gone before it is printed.
template <typename E>
requires requires(const E& e) {
  { e.Message() } -> std::convertible_to<std::string_view>;
  requires std::is_lvalue_reference_v<decltype(e.Message())>;
}
ErrorText Keep(const E& e) { return ErrorText{std::string_view(e.Message())}; }

template <typename T>
concept Keepable = requires(const T& v) {
  format_detail::Keep(v);
};

template <typename T>
using Kept = decltype(format_detail::Keep(std::declval<const T&>()));

}  // namespace format_detail

// One formatting argument. Implicitly constructible from the kinds of values the
// service formats, so callers write Format("a %s b %d", text, number).
class Arg {
 public:
  template <format_detail::Keepable T>
  Arg(const T& v) : value_(std::in_place_type<format_detail::Kept<T>>, format_detail::Keep(v)) {}

  using ErrorText = format_detail::ErrorText;
  using Storage = std::variant<std::string_view, bool, std::int64_t, std::uint64_t, double,
                               const json::Value*, ErrorText>;
  const Storage& value() const { return value_; }

 private:
  Storage value_;
};

// The verbs that print each kind of argument without a "%!" mark (what Printer in
// strfmt.cc does with them). A JSON value holds text, a boolean or a number only
// when the text is made, so it takes the verbs of all of them: every verb the
// formatter knows.
inline constexpr std::string_view kTextVerbs = "vsqxX";
inline constexpr std::string_view kBoolVerbs = "vt";
inline constexpr std::string_view kIntegerVerbs = "vdxXq";
inline constexpr std::string_view kFloatVerbs = "vgfe";
inline constexpr std::string_view kAnyVerbs = "vsqxXtdgfe";

// The verbs that print an argument of type T; empty when T cannot be formatted.
template <typename T>
consteval std::string_view VerbsOf() {
  if constexpr (!format_detail::Keepable<T>) {
    return {};
  } else {
    using K = format_detail::Kept<T>;
    if constexpr (std::same_as<K, std::string_view> || std::same_as<K, Arg::ErrorText>) {
      return kTextVerbs;
    } else if constexpr (std::same_as<K, bool>) {
      return kBoolVerbs;
    } else if constexpr (std::same_as<K, std::int64_t> || std::same_as<K, std::uint64_t>) {
      return kIntegerVerbs;
    } else if constexpr (std::same_as<K, double>) {
      return kFloatVerbs;
    } else {
      static_assert(std::same_as<K, const json::Value*>);
      return kAnyVerbs;
    }
  }
}

namespace format_detail {

// Never defined: the check below calls one for a format that does not fit its
// arguments, which fails the constant evaluation, and the compiler's message names
// the function.
void FormatArgumentCannotBeFormatted();
void FormatEndsInsideADirective();
void FormatVerbIsUnknown();
void FormatHasMoreVerbsThanArguments();
void FormatVerbDoesNotFitItsArgument();
void FormatHasMoreArgumentsThanVerbs();

// Checks `format` against arguments that take verbs[0], verbs[1], ... in turn.
consteval void CheckFormat(std::string_view format, std::span<const std::string_view> verbs) {
  for (std::string_view taken : verbs) {
    if (taken.empty()) FormatArgumentCannotBeFormatted();
  }
  std::size_t next = 0;
  errors::FormatDirective d;
  for (std::size_t at = format.find('%'); at != std::string_view::npos;
       at = format.find('%', d.end)) {
    d = errors::ReadFormatDirective(format, at);
    if (d.verb.empty()) FormatEndsInsideADirective();
    if (!d.takesArgument()) continue;
    if (d.verb.size() != 1 || kAnyVerbs.find(d.verb[0]) == std::string_view::npos) {
      FormatVerbIsUnknown();
    }
    if (next == verbs.size()) FormatHasMoreVerbsThanArguments();
    if (verbs[next++].find(d.verb[0]) == std::string_view::npos) {
      FormatVerbDoesNotFitItsArgument();
    }
  }
  if (next < verbs.size()) FormatHasMoreArgumentsThanVerbs();
}

}  // namespace format_detail

// A format made at run time (a text passed on, not written in the code). It is
// not checked; what does not fit shows in the text ("%!d(MISSING)").
class RuntimeFormat {
 public:
  explicit constexpr RuntimeFormat(std::string_view text) : text_(text) {}
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// The format of arguments of types A...: a constant text, checked when the
// program is compiled, or a RuntimeFormat. Functions take it as FormatString.
template <typename... A>
class CheckedFormat {
 public:
  template <typename S>
  requires std::convertible_to<const S&, std::string_view>
  consteval CheckedFormat(const S& format) : text_(format) {
    const std::array<std::string_view, sizeof...(A)> verbs{VerbsOf<A>()...};
    format_detail::CheckFormat(text_, verbs);
  }
  constexpr CheckedFormat(RuntimeFormat format) : text_(format.text()) {}

  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// The parameter type of a format followed by arguments of types A... (the
// arguments alone decide A).
template <typename... A>
using FormatString = CheckedFormat<std::type_identity_t<A>...>;

// Formats `format` with `args`. Never fails: mismatches are rendered inline.
std::string Sprintf(std::string_view format, std::span<const Arg> args);

template <typename... A>
std::string Format(FormatString<A...> format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return Sprintf(format.text(), {});
  } else {
    const Arg list[] = {Arg(args)...};
    return Sprintf(format.text(), list);
  }
}

}  // namespace fennick::strfmt

// The error constructors that format their text (errors::Errorf, NewResponse);
// included here so that one include gives the formatter and its error values.
#include "service/util/strfmt/errorf.h"  // IWYU pragma: export
