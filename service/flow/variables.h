// A job's variables, parsed once per job so that every template of its node
// configuration is answered from the same parsed value (the cost of a job is
// then the size of its variables plus the number of its templates, not their
// product).
#pragma once

#include <string_view>
#include <utility>

#include "service/util/json/json.h"
#include "service/util/json/value.h"
#include "service/util/jsonpath/jsonpath.h"

namespace fennick::flow {

class Variables {
 public:
  explicit Variables(json::Value document) : document_(std::move(document)) {}

  // Parses the variables JSON text. A text that is not valid JSON answers no
  // path, as a query of that text would.
  static Variables Parse(std::string_view text) {
    auto document = json::Unmarshal(text);
    return Variables(document ? std::move(*document) : json::Value());
  }

  const json::Value& document() const { return document_; }
  // Hands the parsed document over once no more queries are made.
  json::Value Release() && { return std::move(document_); }

  // The query result of `path` in the variables.
  jsonpath::Result Get(std::string_view path) const { return jsonpath::Get(document_, path); }

 private:
  json::Value document_;
};

}  // namespace fennick::flow
