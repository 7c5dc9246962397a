/*
 * Builds printf-style text from a format and a list of typed arguments, following the conventions
 * of Go's formatter. Sprintf copies literal text, reads one directive at a time and hands the next
 * unused argument to a Printer, which picks a routine by the argument's type and then a form by
 * the verb. The routines append straight to one shared output string, so padding is done
 * afterwards by measuring what was added. A verb that does not fit, a missing argument or a
 * left-over one becomes a "%!" marker inside the text instead of an error.
 */
#include "service/util/strfmt/strfmt.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "service/errors/format_directive.h"
#include "service/util/json/type_name.h"
#include "service/util/utf8/utf8.h"

namespace fennick::strfmt {
namespace {

// Flags, width and precision of one directive (its verb and end are not used
// past the reading of the format).
using Directive = errors::FormatDirective;

void appendInt(std::string& out, std::int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room and its error code is not looked at. It writes no terminating zero, hence the append up
  // to r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendUint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The default form of a float: shortest digits that read back as the same value,
// in exponent form (at least two exponent digits) when the decimal exponent is
// below -4 or at least 6 ("1e+06", "1.5", "1e-05"), as Go's %v does.
void appendShortestFloat(std::string& out, double v) {
  // NaN and the infinities must leave here: their to_chars text has no exponent part for the code
  // below to find.
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  // The shortest scientific form is written first just to learn the decimal exponent: 1500 gives
  // "1.5e+03", so the exponent is 3 and the fixed form "1500" is used in the end.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  std::size_t e = sci.find('e');
  int exponent = 0;
  // from_chars does not accept a leading "+", so it is stepped over; a "-" is left in place and
  // read as part of the number.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exponent);
  if (v == 0) exponent = 0;
  // At the edges, 999999 has exponent 5 and stays "999999", while 1000000 becomes "1e+06"; 0.0001
  // has exponent -4 and stays fixed, while 0.00001 becomes "1e-05".
  if (exponent < -4 || exponent >= 6) {
    // to_chars already writes the sign and at least two exponent digits.
    out.append(sci);
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

using utf8::AppendRune;
using utf8::DecodeRune;

// Code points that are shown as escapes inside quoted text: controls, format
// characters and separators that would be invisible or break a line.
bool isInvisible(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
         c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || c == 0xFFFE || c == 0xFFFF;
}

void appendHexEscape(std::string& out, char prefix, std::uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '\\';
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// Appends one code point of quoted text, escaped as needed; `ascii_only` escapes
// everything outside ASCII too.
void appendQuotedRune(std::string& out, char32_t c, char quote, bool ascii_only) {
  switch (c) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    case '\\':
      out += "\\\\";
      return;
    default:
      break;
  }
  // Just the surrounding quote character is escaped, so an apostrophe stays plain inside a
  // double-quoted text and is escaped inside a quoted character.
  if (c == static_cast<char32_t>(quote)) {
    out += '\\';
    out += quote;
    return;
  }
  if (c < 0x20 || c == 0x7F) {
    appendHexEscape(out, 'x', c, 2);
  } else if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (ascii_only || isInvisible(c)) {
    if (c < 0x10000) {
      appendHexEscape(out, 'u', c, 4);
    } else {
      appendHexEscape(out, 'U', c, 8);
    }
  } else {
    AppendRune(out, c);
  }
}

// A double-quoted text with backslash escapes; bytes that are not valid UTF-8
// are written as \xNN.
void appendQuoted(std::string& out, std::string_view s, bool ascii_only) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    auto [c, n] = DecodeRune(s, i);
    // An invalid sequence has no code point to show, so the raw byte at i is written instead. It
    // goes through unsigned char because a negative char would be sign-extended.
    if (c == utf8::kInvalid) {
      appendHexEscape(out, 'x', static_cast<unsigned char>(s[i]), 2);
    } else {
      appendQuotedRune(out, c, '"', ascii_only);
    }
    i += n;
  }
  out += '"';
}

// Writes an integer as a quoted character, 65 as 'A'. Negative numbers, numbers above 0x10FFFF and
// surrogates are not characters and become U+FFFD.
void appendQuotedChar(std::string& out, std::int64_t v, bool ascii_only) {
  char32_t c =
      (v < 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) ? 0xFFFD : static_cast<char32_t>(v);
  out += '\'';
  appendQuotedRune(out, c, '\'', ascii_only);
  out += '\'';
}

// Two digits per byte with no separator. The loop variable is unsigned so that bytes from 0x80 up
// give a valid index into the digits.
void appendHexText(std::string& out, std::string_view s, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (unsigned char b : s) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
}

void appendHexUint(std::string& out, std::uint64_t v, bool upper) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  std::size_t start = out.size();
  out.append(buf, r.ptr);
  // to_chars writes lower-case digits, so upper case is a second pass. It begins at `start` to
  // leave the text already in `out` unchanged.
  if (upper) {
    for (std::size_t i = start; i < out.size(); ++i) {
      if (out[i] >= 'a' && out[i] <= 'f') out[i] = static_cast<char>(out[i] - 'a' + 'A');
    }
  }
}

// Fixed or exponent form with an explicit precision (%f, %e, %g with a precision).
void appendPrintfFloat(std::string& out, double v, char verb, int precision) {
  if (std::isnan(v) || std::isinf(v)) {
    appendShortestFloat(out, v);
    return;
  }
  // Builds "%.*f", "%.*e" or "%.*g". The verb must be one that takes a double, as it goes to
  // snprintf unchecked; a negative precision means none was given and becomes 6.
  char fmt[8] = {'%', '.', '*', verb, 0};
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, fmt, precision < 0 ? 6 : precision, v);
  if (n < 0) return;
  if (static_cast<std::size_t>(n) < sizeof buf) {
    out.append(buf, n);
    return;
  }
  // snprintf returned the full length although the text was cut, so the second call can be given
  // the exact size. A precision of 600 on 0.5 needs 602 characters, for example. The extra byte
  // holds the terminating zero and is removed by the resize.
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), fmt, precision < 0 ? 6 : precision, v);
  big.resize(static_cast<std::size_t>(n));
  out += big;
}

// The type names shown inside the "%!" markers. A JSON value is named after what it holds, so its
// pointer must not be null.
std::string_view typeName(const Arg::Storage& s) {
  struct Visitor {
    std::string_view operator()(std::string_view) const { return "string"; }
    std::string_view operator()(bool) const { return "bool"; }
    std::string_view operator()(std::int64_t) const { return "int"; }
    std::string_view operator()(std::uint64_t) const { return "uint"; }
    std::string_view operator()(double) const { return "float64"; }
    std::string_view operator()(const json::Value* v) const {
      return json::TypeName(*v, json::TypeWords::kFormat);
    }
    std::string_view operator()(Arg::ErrorText) const { return "*errors.errorString"; }
  };
  return std::visit(Visitor{}, s);
}

// Among the argument types just a JSON value can be null here; get_if gives a null pointer for the
// others, which makes them non-null. The stored pointer itself is dereferenced without a check.
bool isNull(const Arg::Storage& s) {
  auto* v = std::get_if<const json::Value*>(&s);
  return v != nullptr && ((*v)->is_null() || (*v)->is_discarded());
}

class Printer {
 public:
  explicit Printer(std::string& out) : out_(out) {}

  // Formats one argument with `verb`; the result is padded to the width.
  void Print(const Arg::Storage& arg, char verb, const Directive& directive) {
    if (directive.width <= 0) {
      printArg(arg, verb, directive);
      return;
    }
    // The argument is written directly to the output, and `start` marks where it begins so that
    // pad can measure it and insert in front of it.
    std::size_t start = out_.size();
    printArg(arg, verb, directive);
    pad(start, directive, isNumeric(arg, verb));
  }

  // The "%!verb(type=value)" form for an argument the verb does not fit.
  void BadVerb(const Arg::Storage& arg, char verb) {
    out_ += "%!";
    out_ += verb;
    out_ += '(';
    if (isNull(arg)) {
      out_ += "<nil>";
    } else {
      out_ += typeName(arg);
      out_ += '=';
      // Each print routine accepts 'v', so this call cannot come back to BadVerb and recurse
      // without end. "%d" with the text "hi" gives "%!d(string=hi)".
      printArg(arg, 'v', Directive{});
    }
    out_ += ')';
  }

  // Serves null arguments and also nulls nested in JSON: an array holding one null, printed with
  // "%d", gives "[%!d(<nil>)]".
  void PrintNull(char verb) {
    if (verb == 'v') {
      out_ += "<nil>";
    } else {
      out_ += "%!";
      out_ += verb;
      out_ += "(<nil>)";
    }
  }

 private:
  // Decides whether the "0" flag may pad with zeros. A number under 'q' is a quoted character and
  // not a numeral, so it gets spaces, as texts do.
  static bool isNumeric(const Arg::Storage& arg, char verb) {
    if (verb != 'd' && verb != 'v' && verb != 'x' && verb != 'X' && verb != 'f' && verb != 'e' &&
        verb != 'g') {
      return false;
    }
    if (std::holds_alternative<std::int64_t>(arg) || std::holds_alternative<std::uint64_t>(arg) ||
        std::holds_alternative<double>(arg)) {
      return true;
    }
    auto* v = std::get_if<const json::Value*>(&arg);
    return v != nullptr && (*v)->is_number();
  }

  void pad(std::size_t start, const Directive& directive, bool numeric) {
    std::string_view text(out_.data() + start, out_.size() - start);
    std::size_t runes = 0;
    // Width counts code points: UTF-8 continuation bytes have the form 10xxxxxx and are skipped,
    // so a two-byte letter counts once.
    for (unsigned char b : text) runes += (b & 0xC0) != 0x80;
    if (runes >= static_cast<std::size_t>(directive.width)) return;
    std::size_t fill = static_cast<std::size_t>(directive.width) - runes;
    // "-" wins over "0", because zeros added on the right would change the number: "%-05d" of 42
    // gives "42" and three spaces.
    if (directive.minus) {
      out_.append(fill, ' ');
    } else if (directive.zero && numeric) {
      std::size_t at = start;
      // Zeros go between the sign and the digits: "%05d" of -42 has three characters, needs two
      // more and becomes "-0042".
      if (at < out_.size() && (out_[at] == '-' || out_[at] == '+' || out_[at] == ' ')) ++at;
      out_.insert(at, fill, '0');
    } else {
      out_.insert(start, fill, ' ');
    }
  }

  void printSigned(std::int64_t v, char verb, const Directive& directive) {
    switch (verb) {
      case 'd':
      case 'v':
        if (directive.plus && v >= 0) out_ += '+';
        appendInt(out_, v);
        return;
      case 'x':
      case 'X':
        if (v < 0) out_ += '-';
        if (directive.sharp) out_ += verb == 'x' ? "0x" : "0X";
        // The magnitude is computed in unsigned arithmetic because negating the smallest int64
        // would overflow. The sign is already written, so -255 gives "-ff".
        appendHexUint(out_, v < 0 ? 0 - static_cast<std::uint64_t>(v) : v, verb == 'X');
        return;
      case 'q':
        appendQuotedChar(out_, v, directive.plus);
        return;
      default:
        BadVerb(v, verb);
    }
  }

  void printUnsigned(std::uint64_t v, char verb, const Directive& directive) {
    switch (verb) {
      case 'd':
      case 'v':
        if (directive.plus) out_ += '+';
        appendUint(out_, v);
        return;
      case 'x':
      case 'X':
        if (directive.sharp) out_ += verb == 'x' ? "0x" : "0X";
        appendHexUint(out_, v, verb == 'X');
        return;
      case 'q':
        // A value beyond the last code point is passed as -1, which appendQuotedChar turns into
        // U+FFFD.
        appendQuotedChar(out_, v > 0x10FFFF ? -1 : static_cast<std::int64_t>(v), directive.plus);
        return;
      default:
        BadVerb(v, verb);
    }
  }

  void printFloat(double v, char verb, const Directive& directive) {
    switch (verb) {
      case 'v':
      case 'g':
        // Negative zero is not below 0 but prints as "-0"; the signbit test keeps a "+" from being
        // put in front of it.
        if (directive.plus && !(v < 0) && !std::signbit(v)) out_ += '+';
        // With a precision the C form of 'g' applies, so "%.3g" of 1234.5 gives "1.23e+03";
        // without one the shortest digits give "1234.5".
        if (directive.precision >= 0) {
          appendPrintfFloat(out_, v, 'g', directive.precision);
        } else {
          appendShortestFloat(out_, v);
        }
        return;
      case 'f':
      case 'e':
        if (directive.plus && !std::signbit(v)) out_ += '+';
        appendPrintfFloat(out_, v, verb, directive.precision);
        return;
      default:
        BadVerb(v, verb);
    }
  }

  void printText(std::string_view s, char verb, const Directive& directive) {
    switch (verb) {
      case 'v':
      case 's':
        if (directive.precision >= 0) s = truncateRunes(s, directive.precision);
        out_ += s;
        return;
      case 'q':
        // Cutting comes before quoting, so the precision counts characters of the source text and
        // an escape such as "\n" is never split.
        if (directive.precision >= 0) s = truncateRunes(s, directive.precision);
        appendQuoted(out_, s, directive.plus);
        return;
      case 'x':
      case 'X':
        appendHexText(out_, s, verb == 'X');
        return;
      default:
        BadVerb(s, verb);
    }
  }

  // Keeps the first n code points of `s` as a view into it. The loop stops at the lead byte of
  // code point n + 1, so the continuation bytes of the last one kept stay with it; n of 0 gives an
  // empty text and a short text comes back whole.
  static std::string_view truncateRunes(std::string_view s, int n) {
    std::size_t i = 0;
    for (int count = 0; i < s.size(); ++i) {
      if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
        if (count == n) break;
        ++count;
      }
    }
    return s.substr(0, i);
  }

  void printBool(bool b, char verb) {
    if (verb == 'v' || verb == 't') {
      out_ += b ? "true" : "false";
    } else {
      BadVerb(b, verb);
    }
  }

  // Elements recurse with the same verb and precision, so a misfit is marked where it occurs: the
  // array [1,"x"] under "%d" gives "[1 %!d(string=x)]". Width is not applied to elements, because
  // they do not pass through Print.
  void printJson(const json::Value& v, char verb, const Directive& directive) {
    switch (v.type()) {
      case json::Value::value_t::null:
      case json::Value::value_t::discarded:
        PrintNull(verb);
        return;
      case json::Value::value_t::string:
        printText(v.get_ref<const std::string&>(), verb, directive);
        return;
      case json::Value::value_t::boolean:
        printBool(v.get<bool>(), verb);
        return;
      case json::Value::value_t::number_integer:
        printSigned(v.get<std::int64_t>(), verb, directive);
        return;
      case json::Value::value_t::number_unsigned:
        printUnsigned(v.get<std::uint64_t>(), verb, directive);
        return;
      case json::Value::value_t::number_float:
        printFloat(v.get<double>(), verb, directive);
        return;
      case json::Value::value_t::object: {
        // Elements take the same verb; keys are in byte order already.
        out_ += "map[";
        bool first = true;
        for (const auto& [key, item] : v.items()) {
          if (!first) out_ += ' ';
          first = false;
          // Keys are formatted as texts with the verb too, so "%q" quotes both sides:
          // map["a":"b"].
          printText(key, verb, directive);
          out_ += ':';
          printJson(item, verb, directive);
        }
        out_ += ']';
        return;
      }
      case json::Value::value_t::array: {
        out_ += '[';
        bool first = true;
        for (const auto& item : v) {
          if (!first) out_ += ' ';
          first = false;
          printJson(item, verb, directive);
        }
        out_ += ']';
        return;
      }
      case json::Value::value_t::binary: {
        out_ += '[';
        bool first = true;
        // Bytes are written in decimal whatever the verb is: 1 and 255 give "[1 255]".
        for (auto b : v.get_binary()) {
          if (!first) out_ += ' ';
          first = false;
          appendUint(out_, b);
        }
        out_ += ']';
        return;
      }
    }
  }

  void printArg(const Arg::Storage& arg, char verb, const Directive& directive) {
    struct Visitor {
      Printer& p;
      char verb;
      const Directive& directive;
      void operator()(std::string_view s) const { p.printText(s, verb, directive); }
      void operator()(bool b) const { p.printBool(b, verb); }
      void operator()(std::int64_t v) const { p.printSigned(v, verb, directive); }
      void operator()(std::uint64_t v) const { p.printUnsigned(v, verb, directive); }
      void operator()(double v) const { p.printFloat(v, verb, directive); }
      void operator()(const json::Value* v) const { p.printJson(*v, verb, directive); }
      void operator()(Arg::ErrorText e) const {
        // The verb is checked here and not left to printText, which would report a misfit as type
        // "string" instead of the error's own type name.
        if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
          p.printText(e.text, verb, directive);
        } else {
          p.BadVerb(e, verb);
        }
      }
    };
    std::visit(Visitor{*this, verb, directive}, arg);
  }

  // The caller's string, which must outlive the printer.
  std::string& out_;
};

}  // namespace

// Arguments are used strictly from left to right, so "%d of %s" with just 3 gives "3 of
// %!s(MISSING)".
std::string Sprintf(std::string_view format, std::span<const Arg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  Printer printer(out);
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    std::size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    // `pct` is the position of the "%", and reading goes on at directive.end, which must lie
    // beyond it for the loop to advance.
    Directive directive = errors::ReadFormatDirective(format, pct);
    i = directive.end;
    // "100%" gives "100%!(NOVERB)". Leaving the loop still leads to the check for unused arguments
    // below.
    if (directive.verb.empty()) {
      out += "%!(NOVERB)";
      break;
    }
    // A non-ASCII verb is copied whole.
    if (static_cast<unsigned char>(directive.verb[0]) >= 0x80) {
      out += "%!";
      out += directive.verb;
      // An unknown verb still uses up an argument, which keeps the later directives matched to
      // theirs.
      if (next < args.size()) {
        out += '(';
        out += typeName(args[next].value());
        out += '=';
        printer.Print(args[next].value(), 'v', Directive{});
        out += ')';
        ++next;
      } else {
        out += "(MISSING)";
      }
      continue;
    }
    const char verb = directive.verb[0];
    // Handled before an argument is looked for, since "%%" uses none.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (verb == 'v') {
      // "+" and "#" with %v select a struct layout, which has no meaning here; they
      // never add a sign.
      directive.plus = false;
      directive.sharp = false;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    // The argument counts as used even when the verb does not fit it, so it is not reported again
    // as extra.
    const Arg::Storage& arg = args[next++].value();
    if (isNull(arg)) {
      printer.PrintNull(verb);
    } else {
      printer.Print(arg, verb, directive);
    }
  }
  // Unused arguments are listed after the text with their types: "%d" with 1 and "x" gives
  // "1%!(EXTRA string=x)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      const Arg::Storage& arg = args[k].value();
      if (isNull(arg)) {
        out += "<nil>";
      } else {
        out += typeName(arg);
        out += '=';
        printer.Print(arg, 'v', Directive{});
      }
    }
    out += ')';
  }
  return out;
}

}  // namespace fennick::strfmt
