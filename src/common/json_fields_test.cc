/*
 * Tests JsonFields by parsing small documents, reading them through a reader, and checking both
 * the value left in the output and the recorded JsonFieldError: problem, path, key, wanted type,
 * found text and range. The integer cases probe the edges of int32, int64 and uint64, plus
 * fractions, huge exponents and other types. Other cases cover optional, required, null and list
 * reads, and nested readers and array items, showing how paths join keys and indexes and that the
 * first failure stops later reads. The last test checks JsonBool and JsonString, which give
 * defaults instead of recording errors.
 */
#include "common/json_fields.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/strings.h"

namespace velmora {
namespace {

using Problem = JsonFieldError::Problem;

// A parse failure is reported as a test failure and yields a default Json, so the test goes on and
// then fails on its own expectations.
Json Parse(std::string_view text) {
  auto j = ParseJson(text);
  EXPECT_TRUE(j.ok()) << text;
  return j.ok() ? *j : Json();
}

// Reads field "v" of `doc` as T; the error when it failed.
template <typename T>
std::optional<JsonFieldError> ReadV(const std::string& doc, T& out) {
  // The reader is named "root", so every error path from ReadV starts with "root.", as in
  // "root.v".
  Json j = Parse(doc);
  JsonFields r(j, "root");
  r.Read("v", out);
  return r.error();
}

TEST(JsonFieldsTest, IntegersMustBeWholeAndFitTheirType) {
  struct Case {
    const char* value;
    int bits;  // 32 or 64 signed, 0 for uint64
    std::optional<Problem> problem;
    const char* min = "";
    const char* max = "";
  } cases[] = {
      {"7", 32, std::nullopt},
      {"-2147483648", 32, std::nullopt},
      {"2147483647", 32, std::nullopt},
      {"2147483648", 32, Problem::kOutOfRange, "-2147483648", "2147483647"},
      {"-2147483649", 32, Problem::kOutOfRange, "-2147483648", "2147483647"},
      {"9223372036854775807", 64, std::nullopt},
      {"-9223372036854775808", 64, std::nullopt},
      {"9223372036854775808", 64, Problem::kOutOfRange, "-9223372036854775808",
       "9223372036854775807"},
      {"18446744073709551615", 0, std::nullopt},
      {"-1", 0, Problem::kOutOfRange, "0", "18446744073709551615"},
      // Fractions and huge numbers are never cut to some integer.
      {"3.9", 64, Problem::kNotWhole},
      {"-3.9", 64, Problem::kNotWhole},
      {"2.0", 32, Problem::kNotWhole},
      {"1e300", 64, Problem::kNotWhole},
      {"-1e300", 0, Problem::kNotWhole},
      {"\"7\"", 64, Problem::kWrongType},
      {"true", 32, Problem::kWrongType},
      {"[1]", 0, Problem::kWrongType},
  };
  // Each case becomes member "v", e.g. "2147483648" gives {"v":2147483648}, read into an int32_t,
  // int64_t or uint64_t preset to 42.
  for (const Case& c : cases) {
    const std::string doc = StrCat(R"({"v":)", c.value, "}");
    std::optional<JsonFieldError> err;
    std::string got;
    if (c.bits == 32) {
      int32_t v = 42;
      err = ReadV(doc, v);
      got = std::to_string(v);
    } else if (c.bits == 64) {
      int64_t v = 42;
      err = ReadV(doc, v);
      got = std::to_string(v);
    } else {
      uint64_t v = 42;
      err = ReadV(doc, v);
      got = std::to_string(v);
    }
    if (!c.problem) {
      EXPECT_FALSE(err) << doc;
      // The printed result must equal the input text, which holds because every success case is
      // written in plain decimal form.
      EXPECT_EQ(got, c.value);
      continue;
    }
    ASSERT_TRUE(err) << doc;
    EXPECT_EQ(got, "42") << doc;  // a failed read leaves the field alone
    EXPECT_EQ(err->problem, *c.problem) << doc;
    EXPECT_EQ(err->path, "root.v");
    EXPECT_EQ(err->key, "v");
    EXPECT_EQ(err->want, JsonType::kInteger);
    // found is compact JSON, so the expected text comes from dumping the parsed value: 1e300 is
    // compared as the library prints it, not as written.
    EXPECT_EQ(err->found, DumpJson(Parse(c.value))) << doc;
    // min and max are filled only for kOutOfRange; the other cases leave them empty, matching the
    // defaults.
    EXPECT_EQ(err->min, c.min) << doc;
    EXPECT_EQ(err->max, c.max) << doc;
  }
}

TEST(JsonFieldsTest, TypesOptionalAndRequired) {
  Json j = Parse(R"({"s":"x","b":true,"d":2.5,"n":null,"i":3,"list":["a","b"],"bad":["a",1]})");
  JsonFields r(j);
  std::string s = "old";
  bool b = false;
  double d = 0;
  int64_t absent = 9, null_value = 8;
  std::vector<std::string> list;
  r.Read("s", s);
  r.Read("b", b);
  r.Read("d", d);
  // Absent and null optional members both leave the preset values 9 and 8 untouched.
  r.Read("missing", absent);
  r.Read("n", null_value);
  r.Read("list", list);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(s, "x");
  EXPECT_TRUE(b);
  EXPECT_EQ(d, 2.5);
  EXPECT_EQ(absent, 9);
  EXPECT_EQ(null_value, 8);
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
  double whole = 0;
  r.Read("i", whole);  // an integer is a number too
  EXPECT_EQ(whole, 3);
  // An optional<T> read checks Present first, so null and absent leave the optional empty while 3
  // is set.
  std::optional<int> maybe, maybe_null, maybe_absent;
  r.Read("i", maybe);
  r.Read("n", maybe_null);
  r.Read("missing", maybe_absent);
  EXPECT_EQ(maybe, 3);
  EXPECT_FALSE(maybe_null);
  EXPECT_FALSE(maybe_absent);
  EXPECT_TRUE(r.Present("s"));
  // Present is false for a null member even though its key exists.
  EXPECT_FALSE(r.Present("n"));
  ASSERT_TRUE(r.ok());

  struct Case {
    const char* key;
    bool required;
    JsonType want;
    Problem problem;
    const char* path;
  } cases[] = {
      {"missing", true, JsonType::kString, Problem::kMissing, "missing"},
      {"n", true, JsonType::kBool, Problem::kMissing, "n"},
      {"b", false, JsonType::kString, Problem::kWrongType, "b"},
      {"s", false, JsonType::kBool, Problem::kWrongType, "s"},
      {"s", true, JsonType::kNumber, Problem::kWrongType, "s"},
      {"bad", false, JsonType::kArray, Problem::kWrongType, "bad[1]"},
      {"s", false, JsonType::kArray, Problem::kWrongType, "s"},
  };
  // Each case gets a fresh reader, since a failed read would stop every later read on the same
  // one.
  for (const Case& c : cases) {
    JsonFields f(j);
    std::string text;
    bool flag = false;
    double number = 0;
    std::vector<std::string> strings;
    switch (c.want) {
      case JsonType::kString:
        c.required ? f.Require(c.key, text) : f.Read(c.key, text);
        break;
      case JsonType::kBool:
        c.required ? f.Require(c.key, flag) : f.Read(c.key, flag);
        break;
      case JsonType::kNumber:
        c.required ? f.Require(c.key, number) : f.Read(c.key, number);
        break;
      default:
        // kArray cases read a string list; "bad" fails at its second element, so the path names
        // "bad[1]".
        f.Read(c.key, strings);
    }
    ASSERT_TRUE(f.error()) << c.key;
    EXPECT_EQ(f.error()->problem, c.problem) << c.key;
    EXPECT_EQ(f.error()->path, c.path) << c.key;
    // found is empty only for kMissing; every other problem carries the offending value.
    EXPECT_EQ(f.error()->found.empty(), c.problem == Problem::kMissing) << c.key;
  }
}

TEST(JsonFieldsTest, NestedPathsAndFirstFailureWins) {
  Json j = Parse(R"({"services":{"5":{"schedule":{"hour":1e300},"name":7}},
                     "list":[{"files":1},null,{"files":-1}],"obj":5})");
  JsonFields r(j);
  auto services = r.Object("services");
  ASSERT_TRUE(services);
  auto five = services->Object("5");
  ASSERT_TRUE(five);
  auto schedule = five->Object("schedule");
  ASSERT_TRUE(schedule);
  int hour = 3;
  // 1e300 is a number but not whole, so the int read fails with kNotWhole, and the error lands in
  // the state shared by r, services, five and schedule.
  schedule->Read("hour", hour);
  std::string name;
  five->Read("name", name);  // skipped: the hour failed first
  ASSERT_TRUE(r.error());
  EXPECT_EQ(r.error()->path, "services.5.schedule.hour");
  EXPECT_EQ(r.error()->problem, Problem::kNotWhole);
  EXPECT_EQ(r.error()->found, "1e+300");
  EXPECT_EQ(hour, 3);
  EXPECT_FALSE(r.Object("services"));  // nothing reads after a failure

  // This reader's path is "cfg", so item errors read "cfg.list[2].files".
  JsonFields l(j, "cfg");
  const Json* list = l.Array("list");
  ASSERT_NE(list, nullptr);
  std::vector<uint64_t> files;
  for (size_t i = 0; i < list->size(); ++i) {
    // Item gives none for the null element at index 1 without an error; element 2 is returned, and
    // its read of -1 then fails because it does not fit uint64_t.
    if (auto item = l.Item("list", *list, i)) {
      uint64_t n = 0;
      item->Read("files", n);
      files.push_back(n);
    }
  }
  // The null element is skipped; -1 is refused and leaves 0.
  EXPECT_EQ(files, (std::vector<uint64_t>{1, 0}));
  ASSERT_TRUE(l.error());
  EXPECT_EQ(l.error()->path, "cfg.list[2].files");
  EXPECT_EQ(l.error()->problem, Problem::kOutOfRange);

  JsonFields o(j);
  // A number where an object is wanted makes Object record an error, not just return none.
  EXPECT_FALSE(o.Object("obj"));
  ASSERT_TRUE(o.error());
  EXPECT_EQ(o.error()->want, JsonType::kObject);
  EXPECT_EQ(o.error()->key, "obj");
  JsonFields a(j);
  EXPECT_EQ(a.Array("obj"), nullptr);
  EXPECT_EQ(a.error()->want, JsonType::kArray);
  Json bad_items = Parse(R"({"l":[1]})");
  JsonFields b(bad_items);
  // Element 0 is the number 1, so Item records an error with want kObject at path "l[0]".
  EXPECT_FALSE(b.Item("l", *b.Array("l"), 0));
  EXPECT_EQ(b.error()->path, "l[0]");
  EXPECT_EQ(b.error()->want, JsonType::kObject);

  JsonFields v(j);
  // Invalid records the value now at the key, so found is the compact text of 5.
  v.Invalid("obj", "a time");
  ASSERT_TRUE(v.error());
  EXPECT_EQ(v.error()->problem, Problem::kInvalid);
  EXPECT_EQ(v.error()->what, "a time");
  EXPECT_EQ(v.error()->found, "5");
}

TEST(JsonFieldsTest, LooseReadersGiveDefaults) {
  Json j = Parse(R"({"id":"7","b":true,"s":"x","n":null})");
  // The loose readers record nothing: a string or null gives false or an empty string, and the
  // string "7" comes back as text.
  EXPECT_TRUE(JsonBool(j, "b"));
  EXPECT_FALSE(JsonBool(j, "s"));
  EXPECT_FALSE(JsonBool(j, "n"));
  EXPECT_EQ(JsonString(j, "s"), "x");
  EXPECT_EQ(JsonString(j, "id"), "7");
  EXPECT_EQ(JsonString(j, "b"), "");
  EXPECT_EQ(JsonString(Json::array(), "s"), "");
}

}  // namespace
}  // namespace velmora
