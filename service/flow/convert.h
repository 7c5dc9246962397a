// Template substitution in a flow node's configuration. A template is "${",
// a path into the job's variables, "}". A text that is one template and nothing
// else becomes the variable's typed value; any other text keeps being a text
// with each template replaced by the text form of its value. Paths the variables
// do not answer are resolved by FindExtra.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "service/errors/errors.h"
#include "service/flow/platform.h"
#include "service/flow/variables.h"
#include "service/util/json/value.h"

namespace fennick::flow {

// The template pattern: "${", then one or more characters other than a line
// break, as few as possible, then the first "}". Stateless, shared by all jobs.
class TemplatePattern {
 public:
  // Every match in `text`, left to right, without overlap. The views point into
  // `text`.
  std::vector<std::string_view> FindAll(std::string_view text) const;
  // The same into `matches` (cleared first), so that a caller reuses its buffer.
  void FindAll(std::string_view text, std::vector<std::string_view>& matches) const;
};

inline constexpr TemplatePattern Reg{};

// Strips the template delimiters from a match: every leading "$" or "{" (as a
// set of characters), then every trailing "}".
std::string TrimSymbol(std::string_view s);

// Substitutes the templates of one text; see the header comment. Errors:
// "执行运算的变量不存在" for a lone template whose path neither the variables nor
// (when it holds "#$") a lookup answers, "查询数据库数据错误: %s" around a failed
// lookup of a lone template, a lookup's own error when the text holds no or
// several templates, and "substituted data would exceed %d bytes" when the text
// alone passes kMaxSubstitutedBytes.
errors::Result<json::Value> TemplateVariableFlowBytes(Platform& platform,
                                                      std::string_view template_model_string,
                                                      const Variables& variables);

// The most bytes that substituting the templates of one job may produce. Each
// lone template counts the length of its value's text form (its typed value is a
// copy of that size); each text built by replacing templates counts its whole
// length. A job past it fails before the data is built: a handful of jobs that
// copy one large variable many times would otherwise take the process's memory.
inline constexpr std::size_t kMaxSubstitutedBytes = 16 << 20;

struct ConvertOptions {
  std::size_t max_substituted_bytes = kMaxSubstitutedBytes;
};

// Walks `config` (objects by member, arrays by index; keys are never touched) and
// substitutes every text in place; returns the converted value. `variables` is
// the job's variables JSON text, parsed once here. The first failure ends the
// walk with "替换变量数据错误: %s" around the text's error; substitution past
// the job's budget fails with "substituted data would exceed %d bytes".
errors::Result<json::Value> ConvertVariable(Platform& platform, std::string_view variables,
                                            json::Value config, const ConvertOptions& options = {});

// The same with variables that are already parsed.
errors::Result<json::Value> ConvertVariable(Platform& platform, const Variables& variables,
                                            json::Value config, const ConvertOptions& options = {});

}  // namespace fennick::flow
