// JSON helpers over nlohmann::json: keys are read without regard to letter
// case (an exact match wins), unknown keys are ignored, absent or null keys
// leave the field at its zero value, and empty optional keys are left out
// when writing.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tendra {

using Json = nlohmann::json;

// The member of obj named key (exact match first, then ignoring ASCII case),
// or null when obj is not an object or has no such member.
const Json* FindKey(const Json& obj, std::string_view key);

// Reads key into out when present and not null. A value of the wrong type
// throws nlohmann's type_error, which the decoder turns into an error.
template <typename T>
void ReadKey(const Json& obj, std::string_view key, T& out) {
  const Json* v = FindKey(obj, key);
  if (v == nullptr || v->is_null()) return;
  out = v->get<T>();
}

// Rejects anything but an object (or null) where a record is expected.
void RequireObject(const Json& j, std::string_view what);

template <typename T>
bool isEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, Json>) {
    return v.is_null();
  } else {
    return v.empty();
  }
}

// Writes key unless v is empty (empty text, 0, false, empty list, null).
template <typename T>
void PutOmitEmpty(Json& obj, const char* key, const T& v) {
  if (!isEmptyValue(v)) obj[key] = v;
}

// Compact JSON text. Invalid UTF-8 is replaced rather than failing.
std::string DumpJSON(const Json& j);

// Parses text and reads it into a T with T's from_json. Syntax errors, cut-off
// or empty input and type mismatches come back as errors, never as throws.
Result<Json> ParseJSON(std::string_view text);

template <typename T>
Result<T> DecodeJSON(std::string_view text) {
  auto parsed = ParseJSON(text);
  if (!parsed.ok()) return parsed.error();
  try {
    T out{};
    if (!parsed->is_null()) from_json(*parsed, out);
    return out;
  } catch (const std::exception& e) {
    return NewError(e.what());
  }
}

}  // namespace tendra
