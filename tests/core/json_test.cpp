#include "core/json.h"

#include <gtest/gtest.h>

namespace tendra {
namespace {

struct sample {
  std::string name;
  int count = 0;
  bool on = false;
  std::vector<std::string> tags;
};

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
  auto exact = DecodeJSON<sample>(R"({"Name":"wrong","name":"right"})");
  EXPECT_EQ(exact->name, "right") << "an exact match wins";
}

TEST(JSON, BadInputIsAnErrorNotAThrow) {
  for (const char* text : {"", "{", "{\"name\":", "[1,2]", "{\"name\":5}", "{\"count\":\"x\"}", "nonsense"}) {
    auto s = DecodeJSON<sample>(text);
    EXPECT_FALSE(s.ok()) << text;
  }
  EXPECT_TRUE(DecodeJSON<sample>("null").ok()) << "null leaves the zero record";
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
  EXPECT_EQ(DumpJSON(j), R"({"k2":7,"kept":"x"})");
  EXPECT_EQ(DumpJSON(Json(std::string("bad\xff"))), "\"bad\xef\xbf\xbd\"");
}

}  // namespace
}  // namespace tendra
