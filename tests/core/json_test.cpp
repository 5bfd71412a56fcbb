/*
 * Pins down how JSON text becomes records and how records become text again. DecodeJSON parses the
 * text and hands it to the from_json overload of the target type, which pulls its fields out with
 * ReadKey; a parse failure or a wrong type comes back as an error in the result. In the other
 * direction PutOmitEmpty fills an object without its zero values and DumpJSON prints it.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace tendra {
namespace {

struct sample {
  std::string name;
  int count = 0;
  bool on = false;
  std::vector<std::string> tags;
};

// Found by the decoder through overload lookup on the record type, so it has to stand in the same
// namespace as sample. A key that is absent or null leaves the field at its default.
void from_json(const Json& j, sample& s) {
  RequireObject(j, "sample");
  ReadKey(j, "name", s.name);
  ReadKey(j, "count", s.count);
  ReadKey(j, "on", s.on);
  ReadKey(j, "tags", s.tags);
}

TEST(JSON, ReadsKeysIgnoringCaseAndUnknownKeys) {
  auto s = DecodeJSON<sample>(R"({"NAME":"a","Count":3,"extra":{"x":1},"tags":null,"on":true})");
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(s->name, "a");
  EXPECT_EQ(s->count, 3);
  EXPECT_TRUE(s->on);
  EXPECT_TRUE(s->tags.empty());
  // The differently cased key comes first in the text, so this fails if the reader simply takes
  // the first match.
  auto exact = DecodeJSON<sample>(R"({"Name":"wrong","name":"right"})");
  EXPECT_EQ(exact->name, "right") << "an exact match wins";
}

TEST(JSON, BadInputIsAnErrorNotAThrow) {
  // The list covers three kinds of failure: text that is cut off or no JSON at all, valid JSON
  // that is not an object, and an object whose field has the wrong type.
  for (const char* text : {"", "{", "{\"name\":", "[1,2]", "{\"name\":5}", "{\"count\":\"x\"}", "nonsense"}) {
    auto s = DecodeJSON<sample>(text);
    EXPECT_FALSE(s.ok()) << text;
  }
  EXPECT_TRUE(DecodeJSON<sample>("null").ok()) << "null leaves the zero record";
}

// Half a surrogate pair, as a browser escapes it, reads as U+FFFD; the rest
// of the text stays.
TEST(JSON, LoneSurrogateEscapesReadAsReplacementCharacters) {
  const std::pair<const char*, const char*> cases[] = {
      {R"("a\ud800b")", "a\uFFFDb"},
      {R"("\uDC00x")", "\uFFFDx"},
      {R"("\ud800\ud800")", "\uFFFD\uFFFD"},
      {R"("\ud800\ud83d\ude00")", "\uFFFD\U0001F600"},
      {R"("\ud83d\ude00\udc00")", "\U0001F600\uFFFD"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, then plain letters
      {R"("tab\there \u00e9")", "tab\there \u00e9"},
  };
  for (const auto& [text, want] : cases) {
    auto j = ParseJSON(text);
    ASSERT_TRUE(j.ok()) << text << ": " << j.error().Message();
    EXPECT_EQ(j->get<std::string>(), want) << text;
  }
  // Three hex digits are a syntax error, unlike a complete escape that merely lacks its partner.
  EXPECT_FALSE(ParseJSON(R"("\ud80")").ok()) << "a broken escape is still refused";
}

struct numbers {
  int i = 0;
  uint32_t u = 0;
  int64_t l = 0;
  uint8_t b = 0;
  double d = 0;
};

void from_json(const Json& j, numbers& n) {
  RequireObject(j, "numbers");
  ReadKey(j, "i", n.i);
  ReadKey(j, "u", n.u);
  ReadKey(j, "l", n.l);
  ReadKey(j, "b", n.b);
  ReadKey(j, "d", n.d);
}

// An integer field takes a whole number that fits it, or the record does not
// decode: a cast would turn 4294967296 into 0 and 1.5 into 1 without a word.
TEST(JSON, IntegersAreWholeNumbersThatFitTheirField) {
  // Accepted rows sit exactly on the limits of each type, and refused rows lie one step beyond.
  // The notation does not matter, only the value: 3.0 and 7e3 fit an integer field, while 9.3e18
  // is whole but above the int64_t maximum of about 9.22e18.
  struct {
    const char* body;
    bool ok;
    numbers want;
  } cases[] = {
      {R"({"i":2147483647,"u":4294967295,"l":-9223372036854775808,"b":255})", true,
       {2147483647, 4294967295u, std::numeric_limits<int64_t>::min(), 255, 0}},
      {R"({"i":-2147483648,"u":0,"l":9223372036854775807,"b":0})", true,
       {std::numeric_limits<int>::min(), 0, std::numeric_limits<int64_t>::max(), 0, 0}},
      {R"({"i":3.0,"u":7e3,"l":-1e15,"d":5})", true, {3, 7000, -1000000000000000, 0, 5}},
      {R"({"i":2147483648})", false, {}},
      {R"({"i":-2147483649})", false, {}},
      {R"({"i":4294967296})", false, {}},
      {R"({"i":1.5})", false, {}},
      {R"({"i":-0.5})", false, {}},
      {R"({"i":1e300})", false, {}},
      {R"({"i":true})", false, {}},
      {R"({"u":-1})", false, {}},
      {R"({"u":4294967296})", false, {}},
      {R"({"l":9223372036854775808})", false, {}},
      {R"({"l":18446744073709551615})", false, {}},
      {R"({"l":9.3e18})", false, {}},
      {R"({"b":256})", false, {}},
      {R"({"b":-1})", false, {}},
      {R"({"d":true})", false, {}},
  };
  for (const auto& c : cases) {
    auto n = DecodeJSON<numbers>(c.body);
    ASSERT_EQ(n.ok(), c.ok) << c.body;
    // A refused body yields no record, so there are no fields to compare.
    if (!c.ok) continue;
    EXPECT_EQ(n->i, c.want.i) << c.body;
    EXPECT_EQ(n->u, c.want.u) << c.body;
    EXPECT_EQ(n->l, c.want.l) << c.body;
    EXPECT_EQ(n->b, c.want.b) << c.body;
    EXPECT_EQ(n->d, c.want.d) << c.body;
  }
}

TEST(JSON, OmitEmptyLeavesOutZeroValues) {
  Json j = Json::object();
  PutOmitEmpty(j, "s", std::string());
  PutOmitEmpty(j, "i", 0);
  PutOmitEmpty(j, "b", false);
  PutOmitEmpty(j, "v", std::vector<int>{});
  PutOmitEmpty(j, "n", Json());
  PutOmitEmpty(j, "kept", std::string("x"));
  PutOmitEmpty(j, "k2", int64_t{7});
  // Of the seven puts only two survive, and they print in key order, not in the order they were
  // put: k2 sorts before kept.
  EXPECT_EQ(DumpJSON(j), R"({"k2":7,"kept":"x"})");
  // A lone 0xff byte is not UTF-8. It is written as the three bytes of U+FFFD, so the output stays
  // valid JSON text.
  EXPECT_EQ(DumpJSON(Json(std::string("bad\xff"))), "\"bad\xef\xbf\xbd\"");
}

}  // namespace
}  // namespace tendra
