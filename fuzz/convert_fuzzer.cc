// Template substitution over a node configuration (input: the variables, a line
// "@@", the configuration, "@@", the platform's answers; see
// support/fake_platform.h). A configuration that is not JSON is taken as one
// text, so the template engine also sees raw bytes. Substitution fails only
// with its own prefix, requests carry the project of "#project", and a
// configuration without templates comes back unchanged without any request.
// Variables read member by member (as the pipeline reads them) answer as
// variables decoded whole.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support/fake_platform.h"
#include "fuzz/support/input.h"
#include "service/flow/convert.h"
#include "service/util/json/json.h"
#include "service/util/jsonpath/jsonpath.h"

namespace {

using fennick::fuzz::Check;
namespace json = fennick::json;

// Whether any text in `value` (keys aside) could hold a template.
bool holdsTemplate(const json::Value& value) {
  std::vector<const json::Value*> pending{&value};
  while (!pending.empty()) {
    const json::Value* v = pending.back();
    pending.pop_back();
    if (v->is_string()) {
      if (v->get_ref<const std::string&>().find("${") != std::string::npos) return true;
    } else if (v->is_structured()) {
      for (const auto& child : *v) pending.push_back(&child);
    }
  }
  return false;
}

std::string encode(const json::Value& value) { return json::Marshal(value).value_or("<error>"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fennick::fuzz::SplitInput(data, size, 3);
  const std::string_view variables = parts[0];
  auto config = json::Unmarshal(parts[1]);
  const json::Value original = config ? std::move(*config) : json::Value(std::string(parts[1]));
  const auto answers = json::Unmarshal(parts[2]);

  fennick::fuzz::FakePlatform platform(answers ? *answers : json::Value());
  platform.ExpectProject(fennick::jsonpath::Get(variables, "#project").String());

  auto converted = fennick::flow::ConvertVariable(platform, variables, original);
  // The same with the variables decoded whole beforehand: reading members only
  // when a path names them answers every path alike. "#$time" reads the clock,
  // so a second boundary between the two may part them once: then both are
  // made again.
  const auto decoded = json::Unmarshal(variables);
  auto outcome = [&](const fennick::flow::Variables& read) {
    fennick::fuzz::FakePlatform fresh(answers ? *answers : json::Value());
    fresh.ExpectProject(fennick::jsonpath::Get(variables, "#project").String());
    auto result = fennick::flow::ConvertVariable(fresh, read, original);
    return result ? "ok " + encode(*result) : "error " + result.error().Message();
  };
  auto eager = [&] {
    return outcome(fennick::flow::Variables(decoded ? *decoded : json::Value()));
  };
  auto lazy = [&] { return outcome(fennick::flow::Variables::Parse(variables)); };
  std::string lazy_outcome = lazy();
  std::string eager_outcome = eager();
  if (lazy_outcome != eager_outcome) {
    lazy_outcome = lazy();
    eager_outcome = eager();
  }
  Check(lazy_outcome == eager_outcome,
        "variables read member by member answer otherwise than decoded whole", lazy_outcome);
  if (!converted) {
    Check(converted.error().Message().starts_with("替换变量数据错误: "),
          "substitution error without its prefix", converted.error().Message());
    return 0;
  }
  if (!holdsTemplate(original)) {
    Check(platform.requests() == 0, "a configuration without templates made a request");
    Check(encode(*converted) == encode(original), "a configuration without templates was changed");
  }
  return 0;
}
