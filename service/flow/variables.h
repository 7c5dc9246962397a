// A job's variables, parsed once per job so that every template of its node
// configuration is answered from the same parsed value (the cost of a job is
// then the size of its variables plus the number of its templates, not their
// product).
//
// Variables read from a text are checked and brought into the codec's own form
// in one pass that builds no value. A path is then walked in that text and only
// the value it selects is decoded (a top-level member is decoded whole when a
// path needs more than its text tells). A job's templates name a few of its
// variables, and the record takes the variables as that text, so the rest are
// never built.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "service/errors/errors.h"
#include "service/util/json/json.h"
#include "service/util/json/value.h"
#include "service/util/jsonpath/jsonpath.h"

namespace fennick::flow {

class Variables {
 public:
  // Variables already decoded.
  explicit Variables(json::Value document) : document_(std::move(document)) {}

  // Reads a JSON object text; null reads as no variables. Anything else fails
  // with json::UnmarshalObject's error.
  static errors::Result<Variables> Read(std::string_view text);

  // Reads the variables JSON text. A text that is not valid JSON answers no
  // path, as a query of that text would.
  static Variables Parse(std::string_view text);

  // The whole document, every member decoded.
  const json::Value& document() const;

  // The value that `path` selects, or null (as jsonpath::Find in document()).
  // The value stays where it is while the variables live.
  const json::Value* Find(std::string_view path) const;

  // What `path` selects, as Find answers it, except inside a member not decoded
  // yet: a string written there without escapes comes as its text in the
  // variables' own text (valid while the variables live), and a number, true,
  // false or null as a value the selection holds. Neither is decoded into the
  // variables or kept, which saves the allocations that Find makes to keep them
  // (a path selected again is looked up again).
  class Selection {
   public:
    Selection() = default;  // nothing selected
    bool found() const { return value() != nullptr || text_.has_value(); }
    // The value, or null when nothing was selected or `text` holds it.
    const json::Value* value() const { return owned_ ? &scalar_ : value_; }
    // A string's content, when the selection is a string given as its text.
    std::optional<std::string_view> text() const { return text_; }

   private:
    friend class Variables;
    explicit Selection(const json::Value* value) : value_(value) {}
    explicit Selection(std::string_view text) : text_(text) {}
    explicit Selection(json::Value scalar) : scalar_(std::move(scalar)), owned_(true) {}

    const json::Value* value_ = nullptr;
    json::Value scalar_;
    bool owned_ = false;
    std::optional<std::string_view> text_;
  };
  Selection Select(std::string_view path) const;

  // The query result of `path` in the variables.
  jsonpath::Result Get(std::string_view path) const {
    const json::Value* found = Find(path);
    return found == nullptr ? jsonpath::Result() : jsonpath::Result(*found);
  }

  // Hands the variables over once no more queries are made: read from a text,
  // as their text in the codec's form (a json::RawJSON value); else the
  // document.
  json::Value Release() &&;

 private:
  Variables() = default;
  void decode(const json::MemberSpan& member) const;
  // Select, where `keep` puts every value it finds in a member's text into
  // found_ (as Find needs) instead of the selection.
  Selection select(std::string_view path, bool keep) const;
  void decodeAll() const;

  // The members decoded so far (all of them when text_ is empty). Members are
  // only ever added, so a value found in it stays where it is.
  mutable json::Value document_;
  // Read from a text: that text in the codec's form, and its members by name.
  std::string text_;
  std::vector<json::MemberSpan> members_;
  // How many paths have been walked in each member's text.
  static constexpr std::uint8_t kMaxTextWalks = 8;
  mutable std::vector<std::uint8_t> walks_;
  mutable bool complete_ = true;
  // Values found inside members that were not decoded, decoded on their own,
  // by path. Its nodes stay where they are as more are added (a rehash moves
  // no element).
  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view path) const {
      return std::hash<std::string_view>{}(path);
    }
  };
  mutable std::unordered_map<std::string, json::Value, PathHash, std::equal_to<>> found_;
};

}  // namespace fennick::flow
