#include <gtest/gtest.h>

#include "lk/base/json.hpp"

namespace lk::base {
namespace {

TEST(Json, StringsEscapeOnlyWhatJsonRequires) {
  std::string out;
  append_json_string(out, "q\" b\\ \b\f\n\r\t \x01 \x1f / \x7f \xC3\xA9");
  EXPECT_EQ(out, "\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001 \\u001f / \x7f \xC3\xA9\"");
  std::string bad;
  append_json_string(bad, "x\xFFy");
  EXPECT_EQ(bad, "\"x\xEF\xBF\xBDy\"");
}

TEST(Json, ObjectsBuiltMemberByMemberAreWrittenInKeyByteOrder) {
  Json o = Json::object();
  put_str(o, "ts", "t");
  put_str(o, "level", "info");
  put_str(o, "message", "m");
  put_str(o, "target", "x");
  put_value(o, "fields", Json::object());
  put_str(o, "runId", "r");
  put_str(o, "Zed", "upper sorts first");
  put_number(o, "level", 7);  // a second put replaces the first
  put_opt_str(o, "absent", std::nullopt);
  put_value(o, "none", std::nullopt);
  EXPECT_EQ(to_json_text(o),
            R"({"Zed":"upper sorts first","absent":null,"fields":{},"level":7,"message":"m","none":null,"runId":"r","target":"x","ts":"t"})");
}

TEST(Json, NumbersKeepTheirKinds) {
  Json a = Json::array({Json(-5), Json(18446744073709551615ULL), Json(1.0), Json(1e16), Json(true), Json(nullptr)});
  EXPECT_EQ(to_json_text(a), "[-5,18446744073709551615,1.0,1e16,true,null]");
}

TEST(Json, FixedRecordsKeepTheWritersOrder) {
  std::string out;
  JsonObjectWriter w(out);
  w.str("z", "1").u64("a", 2).f64("m", 0.5).null("n").boolean("b", false);
  w.close();
  EXPECT_EQ(out, R"({"z":"1","a":2,"m":0.5,"n":null,"b":false})");
}

TEST(Json, DebugRenderingOfJsonValues) {
  Json o = Json::parse(R"({"b":[1,"x",null,true],"a":1.5})");
  EXPECT_EQ(describe_string(o), R"(Object {"a": Number(1.5), "b": Array [Number(1), String("x"), Null, Bool(true)]})");
}

}  // namespace
}  // namespace lk::base
