#include "service/flow/convert.h"

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "service/flow/extra.h"
#include "service/util/fiber/fiber.h"
#include "service/util/json/json.h"
#include "service/util/jsonpath/jsonpath.h"
#include "service/util/strfmt/errorf.h"

namespace fennick::flow {
namespace {

constexpr std::string_view kOpen = "${";

// Writes `text` with its `count` occurrences of `from` replaced by `to` into
// `out` (which must not be `text`), sized once.
void replaceAll(std::string_view text, std::string_view from, std::size_t count,
                std::string_view to, std::string& out) {
  out.clear();
  out.reserve(text.size() - count * from.size() + count * to.size());
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(from, start);
    if (at == std::string_view::npos) break;
    out.append(text.substr(start, at - start));
    out.append(to);
    start = at + from.size();
  }
  out.append(text.substr(start));
}

// Replaces the `count` occurrences of `from` in `text` by `to` where they
// stand, which takes no new buffer; `to` must be no longer than `from`, so the
// text written never reaches the part still to be searched.
void replaceInPlace(std::string& text, std::string_view from, std::size_t count,
                    std::string_view to) {
  char* data = text.data();
  std::size_t read = 0;
  std::size_t write = 0;
  for (std::size_t done = 0; done < count; ++done) {
    const std::size_t at = std::string_view(text).find(from, read);
    if (at == std::string_view::npos) break;
    std::memmove(data + write, data + read, at - read);
    write += at - read;
    std::memcpy(data + write, to.data(), to.size());
    write += to.size();
    read = at + from.size();
  }
  std::memmove(data + write, data + read, text.size() - read);
  text.resize(write + text.size() - read);
}

// The template with every "${" and every "}" removed, in one left-to-right pass.
std::string stripDelimiters(std::string_view template_text) {
  std::string path;
  for (std::size_t i = 0; i < template_text.size(); ++i) {
    if (template_text.compare(i, kOpen.size(), kOpen) == 0) {
      ++i;
    } else if (template_text[i] != '}') {
      path.push_back(template_text[i]);
    }
  }
  return path;
}

// How often `from` occurs in `text`, counted as replaceAll replaces.
std::size_t countOccurrences(std::string_view text, std::string_view from) {
  std::size_t count = 0;
  for (std::size_t at = text.find(from); at != std::string_view::npos;
       at = text.find(from, at + from.size())) {
    ++count;
  }
  return count;
}

// The bytes that substitution may still produce for one job.
class Budget {
 public:
  explicit Budget(std::size_t limit) : limit_(limit), left_(limit) {}

  std::size_t left() const { return left_; }

  // Takes `bytes` from the budget, or fails when they would exceed it. Every
  // template's value is charged here before it is written: a job that writes
  // megabytes lets the jobs beside it go on now and then.
  errors::Status Take(std::size_t bytes) {
    fiber::YieldIfLong();
    if (bytes > left_) return errors::Fail(Exceeded());
    left_ -= bytes;
    return errors::Ok();
  }

  errors::Error Exceeded() const {
    return errors::Errorf("substituted data would exceed %d bytes", limit_);
  }

 private:
  std::size_t limit_;
  std::size_t left_;
};

// The value a template's path names: a value inside the variables, or the
// result of a lookup. Nothing is copied or written until its size has been
// charged. It stays where it is made (a scalar it keeps is pointed to).
class Resolved {
 public:
  explicit Resolved(jsonpath::Result result) : result_(std::move(result)) {}
  // What a path selects in the variables (something: a value or a text).
  explicit Resolved(const Variables::Selection& selection) : plain_(selection.text()) {
    const json::Value* value = selection.value();
    if (value == nullptr) return;
    if (value->is_structured() || value->is_string() || value->is_binary()) {
      result_ = jsonpath::Result(*value);
    } else {
      scalar_ = *value;  // copied: it may be the selection's own, which ends first
      result_ = jsonpath::Result(scalar_);
    }
  }
  Resolved(const Resolved&) = delete;
  Resolved& operator=(const Resolved&) = delete;

  // The length of the text form; any count above `limit` only says that it is
  // longer than `limit`.
  std::size_t TextSize(std::size_t limit) const {
    if (plain_) return plain_->size();
    switch (result_.kind) {
      case jsonpath::Kind::kString:
        return result_.Str().size();
      case jsonpath::Kind::kJSON:
        return json::EncodedSize(*result_.Found(), limit);
      default:
        return Text().size();  // a few bytes at most
    }
  }

  // The text form: a string's own content, any other value's text (written
  // once, on first use).
  std::string_view Text() const {
    if (plain_) return *plain_;
    if (result_.kind == jsonpath::Kind::kString) return result_.Str();
    if (!text_) text_ = result_.String();
    return *text_;
  }
  json::Value Typed() const { return plain_ ? json::Value(std::string(*plain_)) : result_.Value(); }

 private:
  jsonpath::Result result_;
  std::optional<std::string_view> plain_;  // a string's text inside the variables
  json::Value scalar_;
  mutable std::optional<std::string> text_;
};

// The substitution of all texts of one job. Every byte it produces is charged
// to one budget: the typed value of a lone template (by the length of its text
// form) and each text that a replacement builds (by its whole length, since the
// text is built anew). The sizes are charged before anything is built, so a job
// over its budget fails without allocating the data.
class Substitution {
 public:
  Substitution(Platform& platform, const Variables& variables, std::size_t max_bytes)
      : platform_(platform), variables_(variables), budget_(max_bytes) {}

  errors::Result<json::Value> Text(std::string_view text,
                                   const std::vector<std::string_view>& templates) {
    if (templates.size() == 1) return one(text, templates.front());
    return each(text, templates);
  }

 private:
  // Charges the text that replacing `count` occurrences of `from` in `text` by
  // `value` makes.
  errors::Status chargeReplacement(std::string_view text, std::string_view from, std::size_t count,
                                   const Resolved& value) {
    const std::size_t left = budget_.left();
    const std::size_t value_size = value.TextSize(left);
    // The new text holds the value `count` times (count >= 1).
    if (value_size > 0 && count > left / value_size) return errors::Fail(budget_.Exceeded());
    return budget_.Take(text.size() - count * from.size() + count * value_size);
  }

  errors::Result<json::Value> one(std::string_view text, std::string_view template_text) {
    std::string path = TrimSymbol(template_text);
    const Variables::Selection in_variables = variables_.Select(path);
    std::optional<Resolved> value;
    if (in_variables.found()) {
      value.emplace(in_variables);
    } else {
      if (path.find("#$") == std::string::npos) {
        return errors::Fail(errors::New("执行运算的变量不存在"));
      }
      auto extra = FindExtra(platform_, path, variables_);
      if (!extra) return errors::Fail(extra.error().Wrap("查询数据库数据错误: %s"));
      value.emplace(std::move(*extra));
    }
    if (text == template_text) {
      if (auto s = budget_.Take(value->TextSize(budget_.left())); !s)
        return errors::Fail(s.error());
      return value->Typed();
    }
    const std::size_t count = countOccurrences(text, template_text);
    if (auto s = chargeReplacement(text, template_text, count, *value); !s) {
      return errors::Fail(s.error());
    }
    std::string replaced;
    replaceAll(text, template_text, count, value->Text(), replaced);
    return json::Value(std::move(replaced));
  }

  // Each template is resolved on its own, even when it occurs more than once, and
  // replaced in the text as it stands after the earlier replacements (text
  // inserted by one template is searched by the later ones).
  errors::Result<json::Value> each(std::string_view text,
                                   const std::vector<std::string_view>& templates) {
    // The text as it stands: `text` itself until the first replacement, then
    // `current`. A replacement no longer than its template is made in place;
    // a longer one is written to `next`, and the two strings trade places.
    std::string_view standing = text;
    std::string current;
    std::string next;
    // Templates known not to occur in the text as it stands at `version`, so
    // that a template repeated many times costs one search per change of the
    // text rather than one per repetition.
    std::size_t version = 0;
    std::unordered_map<std::string_view, std::size_t> absent_at;
    for (std::string_view template_text : templates) {
      std::string path = stripDelimiters(template_text);
      const Variables::Selection in_variables = variables_.Select(path);
      std::optional<Resolved> value;
      if (in_variables.found()) {
        value.emplace(in_variables);
      } else {
        auto extra = FindExtra(platform_, path, variables_);
        if (!extra) return errors::Fail(extra.error());
        value.emplace(std::move(*extra));
      }
      auto known = absent_at.find(template_text);
      if (known != absent_at.end() && known->second == version) continue;
      const std::size_t count = countOccurrences(standing, template_text);
      if (count == 0) {
        absent_at[template_text] = version;
        continue;
      }
      if (auto s = chargeReplacement(standing, template_text, count, *value); !s) {
        return errors::Fail(s.error());
      }
      const std::string_view replacement = value->Text();
      if (version > 0 && replacement.size() <= template_text.size()) {
        replaceInPlace(current, template_text, count, replacement);
      } else {
        replaceAll(standing, template_text, count, replacement, next);
        current.swap(next);
      }
      standing = current;
      ++version;
    }
    if (version == 0) return json::Value(std::string(text));
    return json::Value(std::move(current));
  }

  Platform& platform_;
  const Variables& variables_;
  Budget budget_;
};

}  // namespace

std::vector<std::string_view> TemplatePattern::FindAll(std::string_view text) const {
  std::vector<std::string_view> matches;
  FindAll(text, matches);
  return matches;
}

void TemplatePattern::FindAll(std::string_view text, std::vector<std::string_view>& matches) const {
  matches.clear();
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t open = text.find(kOpen, start);
    if (open == std::string_view::npos) break;
    std::size_t first = open + kOpen.size();  // the first path character
    if (first >= text.size() || text[first] == '\n') {
      start = open + 1;
      continue;
    }
    // The first path character may itself be "}"; the closing one comes after
    // it. (A plain loop: find_first_of searches its set once per character.)
    std::size_t close = first + 1;
    while (close < text.size() && text[close] != '}' && text[close] != '\n') ++close;
    if (close == text.size()) break;
    if (text[close] == '\n') {
      // No later start on this line can close before the line break either.
      start = close + 1;
      continue;
    }
    matches.push_back(text.substr(open, close + 1 - open));
    start = close + 1;
  }
}

std::string TrimSymbol(std::string_view s) {
  std::size_t begin = s.find_first_not_of("${");
  if (begin == std::string_view::npos) return "";
  s.remove_prefix(begin);
  std::size_t end = s.find_last_not_of('}');
  return std::string(s.substr(0, end == std::string_view::npos ? 0 : end + 1));
}

errors::Result<json::Value> TemplateVariableFlowBytes(Platform& platform,
                                                      std::string_view template_model_string,
                                                      const Variables& variables) {
  std::vector<std::string_view> templates = Reg.FindAll(template_model_string);
  if (templates.empty()) return json::Value(std::string(template_model_string));
  return Substitution(platform, variables, kMaxSubstitutedBytes)
      .Text(template_model_string, templates);
}

errors::Result<json::Value> ConvertVariable(Platform& platform, std::string_view variables,
                                            json::Value config, const ConvertOptions& options) {
  return ConvertVariable(platform, Variables::Parse(variables), std::move(config), options);
}

errors::Result<json::Value> ConvertVariable(Platform& platform, const Variables& variables,
                                            json::Value config, const ConvertOptions& options) {
  Substitution substitution(platform, variables, options.max_substituted_bytes);
  // Depth-first with an explicit stack, so that a deeply nested configuration
  // cannot exhaust the thread's stack; children are pushed last-first so they are
  // visited in member and index order.
  std::vector<json::Value*> pending{&config};
  std::vector<std::string_view> templates;
  while (!pending.empty()) {
    json::Value* value = pending.back();
    pending.pop_back();
    if (value->is_object()) {
      for (auto it = value->rbegin(); it != value->rend(); ++it) pending.push_back(&*it);
    } else if (value->is_array()) {
      for (auto it = value->rbegin(); it != value->rend(); ++it) pending.push_back(&*it);
    } else if (value->is_string()) {
      const std::string& text = value->get_ref<const std::string&>();
      Reg.FindAll(text, templates);
      if (templates.empty()) continue;  // a text without templates stays as it is
      auto converted = substitution.Text(text, templates);
      if (!converted) return errors::Fail(converted.error().Wrap("替换变量数据错误: %s"));
      *value = std::move(*converted);
    }
  }
  return config;
}

}  // namespace fennick::flow
