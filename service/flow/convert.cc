#include "service/flow/convert.h"

#include <cstddef>
#include <utility>

#include "service/flow/extra.h"
#include "service/util/jsonpath/jsonpath.h"

namespace fennick::flow {
namespace {

constexpr std::string_view kOpen = "${";

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(from, start);
    if (at == std::string_view::npos) break;
    out.append(text.substr(start, at - start));
    out.append(to);
    start = at + from.size();
  }
  out.append(text.substr(start));
  return out;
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

errors::Result<json::Value> substituteOne(api::Client& api_client, std::string_view text,
                                          std::string_view template_text,
                                          const Variables& variables) {
  std::string path = TrimSymbol(template_text);
  jsonpath::Result result = variables.Get(path);
  if (!result.Exists()) {
    if (path.find("#$") == std::string::npos) {
      return errors::Fail(errors::New("执行运算的变量不存在"));
    }
    auto extra = FindExtra(api_client, path, variables);
    if (!extra) return errors::Fail(extra.error().Wrap("查询数据库数据错误: %s"));
    result = std::move(*extra);
  }
  if (text == template_text) return result.Value();
  return replaceAll(text, template_text, result.String());
}

// Each template is resolved on its own, even when it occurs more than once, and
// replaced in the text as it stands after the earlier replacements.
// The largest text that substituting the templates of one text may produce.
constexpr std::size_t kMaxSubstitutedText = 16 << 20;

errors::Result<json::Value> substituteEach(api::Client& api_client, std::string_view text,
                                           const std::vector<std::string_view>& templates,
                                           const Variables& variables) {
  std::string current(text);
  for (std::string_view template_text : templates) {
    std::string path = stripDelimiters(template_text);
    jsonpath::Result result = variables.Get(path);
    if (!result.Exists()) {
      auto extra = FindExtra(api_client, path, variables);
      if (!extra) return errors::Fail(extra.error());
      result = std::move(*extra);
    }
    const std::string value = result.String();
    // Text inserted by one template is searched again by the later ones, so
    // variables whose values hold further templates can multiply the text at
    // every step; refuse before the text outgrows any sensible size.
    std::size_t count = 0;
    for (std::size_t at = current.find(template_text); at != std::string::npos;
         at = current.find(template_text, at + template_text.size())) {
      ++count;
    }
    const double grown = static_cast<double>(current.size()) +
                         static_cast<double>(count) * (static_cast<double>(value.size()) -
                                                       static_cast<double>(template_text.size()));
    if (grown > static_cast<double>(kMaxSubstitutedText)) {
      return errors::Fail(
          errors::Errorf("substituted text would exceed %d bytes", kMaxSubstitutedText));
    }
    current = replaceAll(current, template_text, value);
  }
  return current;
}

}  // namespace

std::vector<std::string_view> TemplatePattern::FindAll(std::string_view text) const {
  std::vector<std::string_view> matches;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t open = text.find(kOpen, start);
    if (open == std::string_view::npos) break;
    std::size_t first = open + kOpen.size();  // the first path character
    if (first >= text.size() || text[first] == '\n') {
      start = open + 1;
      continue;
    }
    // The first path character may itself be "}"; the closing one comes after it.
    std::size_t close = text.find_first_of("}\n", first + 1);
    if (close == std::string_view::npos) break;
    if (text[close] == '\n') {
      // No later start on this line can close before the line break either.
      start = close + 1;
      continue;
    }
    matches.push_back(text.substr(open, close + 1 - open));
    start = close + 1;
  }
  return matches;
}

std::string TrimSymbol(std::string_view s) {
  std::size_t begin = s.find_first_not_of("${");
  if (begin == std::string_view::npos) return "";
  s.remove_prefix(begin);
  std::size_t end = s.find_last_not_of('}');
  return std::string(s.substr(0, end == std::string_view::npos ? 0 : end + 1));
}

errors::Result<json::Value> TemplateVariableFlowBytes(api::Client& api_client,
                                                      std::string_view template_model_string,
                                                      const Variables& variables) {
  std::vector<std::string_view> templates = Reg.FindAll(template_model_string);
  if (templates.size() == 1) {
    return substituteOne(api_client, template_model_string, templates.front(), variables);
  }
  return substituteEach(api_client, template_model_string, templates, variables);
}

errors::Result<json::Value> ConvertVariable(api::Client& api_client, std::string_view variables,
                                            json::Value config) {
  return ConvertVariable(api_client, Variables::Parse(variables), std::move(config));
}

errors::Result<json::Value> ConvertVariable(api::Client& api_client, const Variables& variables,
                                            json::Value config) {
  // Depth-first with an explicit stack, so that a deeply nested configuration
  // cannot exhaust the thread's stack; children are pushed last-first so they are
  // visited in member and index order.
  std::vector<json::Value*> pending{&config};
  while (!pending.empty()) {
    json::Value* value = pending.back();
    pending.pop_back();
    if (value->is_object()) {
      for (auto it = value->rbegin(); it != value->rend(); ++it) pending.push_back(&*it);
    } else if (value->is_array()) {
      for (auto it = value->rbegin(); it != value->rend(); ++it) pending.push_back(&*it);
    } else if (value->is_string()) {
      auto converted =
          TemplateVariableFlowBytes(api_client, value->get_ref<const std::string&>(), variables);
      if (!converted) return errors::Fail(converted.error().Wrap("替换变量数据错误: %s"));
      *value = std::move(*converted);
    }
  }
  return config;
}

}  // namespace fennick::flow
