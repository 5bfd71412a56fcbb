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

namespace {

int hex4(std::string_view text, size_t at) {
  if (at + 4 > text.size()) return -1;
  int v = 0;
  for (size_t i = at; i < at + 4; i++) {
    const char c = text[i];
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

bool isHigh(int u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLow(int u) { return u >= 0xDC00 && u <= 0xDFFF; }

// text with every escaped surrogate that lacks its partner written as
// U+FFFD. A browser escapes half a pair that way, and the parser would
// refuse the whole message for it.
std::string mendLoneSurrogates(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i++];
      continue;
    }
    const int u = text[i + 1] == 'u' ? hex4(text, i + 2) : -1;
    if (u < 0) {
      out.append(text.substr(i, 2));  // another escape, or one the parser refuses anyway
      i += 2;
    } else if (isHigh(u) && text.substr(i + 6, 2) == "\\u" && isLow(hex4(text, i + 8))) {
      out.append(text.substr(i, 12));
      i += 12;
    } else {
      out.append(isHigh(u) || isLow(u) ? std::string_view("\\uFFFD") : text.substr(i, 6));
      i += 6;
    }
  }
  return out;
}

}  // namespace

Result<Json> ParseJSON(std::string_view text) {
  try {
    if (text.find("\\u") != std::string_view::npos) {
      const std::string mended = mendLoneSurrogates(text);
      return Json::parse(mended.begin(), mended.end());
    }
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return NewError(e.what());
  }
}

}  // namespace tendra
