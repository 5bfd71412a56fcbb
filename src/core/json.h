// JSON helpers over nlohmann::json: keys are read without regard to letter
// case (an exact match wins), unknown keys are ignored, absent or null keys
// leave the field at its zero value, and empty optional keys are left out
// when writing.
#pragma once

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/result.h"

namespace tendra {

using Json = nlohmann::json;

// The member of obj named key (exact match first, then ignoring ASCII case),
// or null when obj is not an object or has no such member.
const Json* FindKey(const Json& obj, std::string_view key);

// Throws the decoding error for key's value v, which is not what it should be.
[[noreturn]] void ThrowBadValue(std::string_view key, const Json& v, std::string_view want);

// v as a T when it is a whole number that fits one; otherwise throws. A plain
// cast would turn 4294967296 into 0 and 1.5 into 1 without a word.
template <typename T>
T NarrowInteger(const Json& v, std::string_view key) {
  using limits = std::numeric_limits<T>;
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (std::in_range<T>(u)) return static_cast<T>(u);
  } else if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    if (std::in_range<T>(i)) return static_cast<T>(i);
  } else if (v.is_number_float()) {
    // max + 1 is a power of two, so the bound is exact as a double.
    double d = v.get<double>();
    if (std::trunc(d) == d && d >= static_cast<double>(limits::min()) &&
        d < static_cast<double>(limits::max()) + 1.0) {
      return static_cast<T>(d);
    }
  }
  ThrowBadValue(key, v, fmt::format("a whole number from {} to {}", +limits::min(), +limits::max()));
}

// Reads key into out when present and not null. A value of the wrong type
// throws, and the decoder turns that into an error; so does a number that
// does not fit an integer field.
template <typename T>
void ReadKey(const Json& obj, std::string_view key, T& out) {
  const Json* v = FindKey(obj, key);
  if (v == nullptr || v->is_null()) return;
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    out = NarrowInteger<T>(*v, key);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v->is_number()) ThrowBadValue(key, *v, "a number");  // nlohmann would take true as 1
    out = v->get<T>();
  } else {
    out = v->get<T>();
  }
}

// What a fraction in a number read by ReadClamped becomes.
enum class Fraction {
  Round,   // an amount: rounded to the nearest whole number
  Refuse,  // a name for something (a button, a monitor): the message does not decode
};

// Reads key as a number into out, kept within lo … hi: a value beyond an end
// takes that end, so a huge number still lands on the side of each limit that
// it was sent for. Anything but a number throws, as ReadKey does.
void ReadClamped(const Json& obj, std::string_view key, int& out, Fraction fraction,
                 int lo = std::numeric_limits<int>::min(), int hi = std::numeric_limits<int>::max());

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
