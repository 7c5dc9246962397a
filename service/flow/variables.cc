#include "service/flow/variables.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

namespace fennick::flow {

errors::Result<Variables> Variables::Read(std::string_view text) {
  Variables variables;
  if (auto written = json::Canonicalize(text, variables.text_, &variables.members_); !written) {
    return errors::Fail(written.error());
  }
  if (variables.text_ == "null") {
    variables.text_ = "{}";
  } else if (variables.text_.empty() || variables.text_.front() != '{') {
    // Not an object: the object reader's own error.
    auto object = json::UnmarshalObject(text);
    return errors::Fail(object ? errors::New("json: not an object") : object.error());
  }
  variables.document_ = json::Value::object();
  variables.walks_.assign(variables.members_.size(), 0);
  variables.complete_ = variables.members_.empty();
  return variables;
}

Variables Variables::Parse(std::string_view text) {
  if (auto read = Read(text)) return std::move(*read);
  auto document = json::Unmarshal(text);
  return Variables(document ? std::move(*document) : json::Value());
}

void Variables::decode(const json::MemberSpan& member) const {
  json::Object& decoded = document_.get_ref<json::Object&>();
  if (decoded.contains(member.name)) return;
  // The text was written by the codec, so it reads back.
  auto value = json::Unmarshal(std::string_view(text_).substr(member.offset, member.size));
  if (value) decoded.emplace(member.name, std::move(*value));
}

void Variables::decodeAll() const {
  if (complete_) return;
  for (const json::MemberSpan& member : members_) decode(member);
  complete_ = true;
}

const json::Value& Variables::document() const {
  decodeAll();
  return document_;
}

const json::Value* Variables::Find(std::string_view path) const {
  // Kept, every value found is in the variables themselves.
  return select(path, true).value_;
}

Variables::Selection Variables::Select(std::string_view path) const { return select(path, false); }

Variables::Selection Variables::select(std::string_view path, bool keep) const {
  if (auto known = found_.find(path); known != found_.end()) return Selection(&known->second);
  if (complete_) return Selection(jsonpath::Find(document_, path));
  const std::optional<jsonpath::Root> root = jsonpath::RootOf(path);
  if (!root) {
    decodeAll();
    return Selection(jsonpath::Find(document_, path));
  }
  // The members are in byte order of their names, one per name.
  auto member = std::lower_bound(
      members_.begin(), members_.end(), root->name,
      [](const json::MemberSpan& m, const std::string& name) { return m.name < name; });
  if (member == members_.end() || member->name != root->name) return {};
  std::uint8_t& walks = walks_[static_cast<std::size_t>(member - members_.begin())];
  if (root->rest != std::string_view::npos && walks < kMaxTextWalks &&
      !document_.contains(member->name)) {
    // A path into a member not decoded yet is walked in the member's text, and
    // only the value it selects is decoded. A walk costs up to the member's
    // size: after a few, the member is decoded once, so that many paths into a
    // large member do not each pay for it.
    ++walks;
    const std::string_view text = std::string_view(text_).substr(member->offset, member->size);
    const jsonpath::TextFound found = jsonpath::FindInText(text, path, root->rest);
    if (found.outcome == jsonpath::TextFound::kNone) return {};
    if (found.outcome == jsonpath::TextFound::kFound) {
      const std::string_view selected = found.text;
      // A string without an escape holds its text as written (the codec
      // escapes every character it does not write as is).
      if (selected.size() >= 2 && selected.front() == '"' &&
          selected.find('\\') == std::string_view::npos) {
        const std::string_view content = selected.substr(1, selected.size() - 2);
        if (!keep) return Selection(content);
        return Selection(&found_.emplace(path, json::Value(std::string(content))).first->second);
      }
      if (auto value = json::Unmarshal(selected)) {
        // A scalar costs no allocation of its own; anything larger is kept, so
        // that a later query of the same path finds it decoded.
        if (!keep && !value->is_structured() && !value->is_string()) {
          return Selection(std::move(*value));
        }
        return Selection(&found_.emplace(path, std::move(*value)).first->second);
      }
    }
  }
  decode(*member);
  return Selection(jsonpath::Find(document_, path));
}

json::Value Variables::Release() && {
  if (!text_.empty()) return json::RawJSON(text_);
  return std::move(document_);
}

}  // namespace fennick::flow
