#include "core/json.h"

namespace tendra {

namespace {
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
}  // namespace

const Json* FindKey(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto exact = obj.find(std::string(key));
  if (exact != obj.end()) return &*exact;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (equalFold(it.key(), key)) return &it.value();
  }
  return nullptr;
}

void ThrowBadValue(std::string_view key, const Json& v, std::string_view want) {
  // A number is short enough to quote; anything else is named by its type.
  throw std::runtime_error(
      fmt::format("\"{}\" must be {}, not {}", key, want, v.is_number() ? DumpJSON(v) : v.type_name()));
}

void ReadClamped(const Json& obj, std::string_view key, int& out, Fraction fraction, int lo, int hi) {
  const Json* v = FindKey(obj, key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_number()) ThrowBadValue(key, *v, "a number");
  // Wide enough for every JSON number: beyond int's range only the side
  // matters, and below 2^53 a double holds every integer exactly.
  double d = v->get<double>();
  if (std::isnan(d)) ThrowBadValue(key, *v, "a number");
  if (std::trunc(d) != d) {
    if (fraction == Fraction::Refuse) ThrowBadValue(key, *v, "a whole number");
    d = std::round(d);
  }
  if (d <= lo) {
    out = lo;
  } else if (d >= hi) {
    out = hi;
  } else {
    out = static_cast<int>(d);
  }
}

void RequireObject(const Json& j, std::string_view what) {
  if (!j.is_object() && !j.is_null()) {
    throw std::runtime_error(fmt::format("cannot read {} into {}", j.type_name(), what));
  }
}

std::string DumpJSON(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

Result<Json> ParseJSON(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return NewError(e.what());
  }
}

}  // namespace tendra
