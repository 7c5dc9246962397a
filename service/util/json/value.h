// The generic JSON value of the service: objects are maps with keys in byte
// order, arrays, texts, numbers, booleans and null. Decoding produces doubles for
// every number; values built in code may also hold 64-bit integers, which the
// writer prints exactly (the flow-task record's job keys rely on that).
#pragma once

#include <nlohmann/json.hpp>

namespace fennick::json {

using Value = nlohmann::json;
using Object = Value::object_t;
using Array = Value::array_t;

}  // namespace fennick::json
