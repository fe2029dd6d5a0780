/*
 * Renders values through describe_string or describe_to and compares the result with exact text,
 * in both the one-line and the multi-line form. Two small structs with their own describe methods,
 * one nested in the other, supply the composite case; the rest are standard containers, locks, a
 * secret and a sink that refuses writes. Each test builds its own values, so the order of the
 * tests does not matter.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include "lk/base/describe.hpp"
#include "lk/base/log.hpp"
#include "lk/base/secret.hpp"
#include "lk/base/sync.hpp"

namespace lk::base {
namespace {

enum class Trust { Trusted, NotTrusted };
// The rendering of a Trust value is this bare name, without quotes, as in Some(NotTrusted).
std::string_view variant_name(Trust t) { return t == Trust::Trusted ? "Trusted" : "NotTrusted"; }

struct Inner {
  std::string planned;
  std::string resume_token;
  FmtResult describe(Formatter& f) const {
    // The text shows the name passed here, not the C++ type name, so changing "Accepted" changes
    // the expected strings below.
    return DebugStruct(f, "Accepted").field("planned", planned).field("resume_token", resume_token).finish();
  }
};

struct Outer {
  std::optional<Inner> accepted;
  std::vector<int> buffered;
  bool finished = false;
  FmtResult describe(Formatter& f) const {
    return DebugStruct(f, "RunState")
        .field("accepted", accepted)
        .field("buffered", buffered)
        .field("finished", finished)
        .finish();
  }
};

TEST(Describe, CompactForm) {
  EXPECT_EQ(describe_string(Outer{Inner{"full", "tok"}, {1, 2}, true}),
            R"(RunState { accepted: Some(Accepted { planned: "full", resume_token: "tok" }), buffered: [1, 2], finished: true })");
  EXPECT_EQ(describe_string(std::vector<int>{}), "[]");
  EXPECT_EQ(describe_string(std::map<std::string, int>{}), "{}");
  // Inserted as b, a but rendered a, b, because std::map iterates in key order.
  EXPECT_EQ(describe_string(std::map<std::string, int>{{"b", 2}, {"a", 1}}), R"({"a": 1, "b": 2})");
  EXPECT_EQ(describe_string(std::optional<Trust>{}), "None");
  EXPECT_EQ(describe_string(std::optional<Trust>{Trust::NotTrusted}), "Some(NotTrusted)");
  EXPECT_EQ(describe_string(std::make_tuple(7u, std::string("a"))), R"((7, "a"))");
  // Quote, backslash and newline are escaped, while the two bytes of the accented letter pass
  // through unchanged.
  EXPECT_EQ(describe_string(std::string("a\"b\\c\nd\xC3\xA9")), "\"a\\\"b\\\\c\\nd\xC3\xA9\"");
  EXPECT_EQ(describe_string(-3), "-3");
  EXPECT_EQ(describe_string(1e16), "1e16");
}

TEST(Describe, MultiLineFormIndentsFourSpacesPerLevel) {
  EXPECT_EQ(describe_string(Outer{Inner{"full", "tok"}, {}, false}, true),
            "RunState {\n"
            "    accepted: Some(\n"
            "        Accepted {\n"
            "            planned: \"full\",\n"
            "            resume_token: \"tok\",\n"
            "        },\n"
            "    ),\n"
            "    buffered: [],\n"
            "    finished: false,\n"
            "}");
  // In this form the last element also gets a comma, but an empty container stays on one line as
  // [] or {}.
  EXPECT_EQ(describe_string(std::vector<int>{1, 2}, true), "[\n    1,\n    2,\n]");
  EXPECT_EQ(describe_string(std::map<std::string, int>{}, true), "{}");
}

TEST(Describe, LockedValuesRenderWithoutWaiting) {
  Mutex<int> m(5);
  EXPECT_EQ(describe_string(m), "Mutex { data: 5, poisoned: false, .. }");
  // The guard stays alive to the end of the test, so the next rendering meets a mutex held by its
  // own thread. A rendering that waited for the lock would hang here; it must write <locked>
  // instead.
  auto held = m.lock();
  EXPECT_EQ(describe_string(m), "Mutex { data: <locked>, poisoned: false, .. }");
  OnceLock<int> once;
  EXPECT_EQ(describe_string(once), "OnceLock(<uninit>)");
  once.set(3);
  // A second set is refused and leaves the first value, so 3 is rendered below.
  EXPECT_FALSE(once.set(4));
  EXPECT_EQ(describe_string(once), "OnceLock(3)");
  EXPECT_EQ(describe_string(Mutex<Unit>()), "Mutex { data: (), poisoned: false, .. }");
}

TEST(Describe, SecretsRenderRedacted) {
  SecretString s("hunter2");
  EXPECT_EQ(describe_string(s), "\"<redacted>\"");
  // No implicit way to its text: a log field built from it renders, never converts.
  static_assert(!std::is_convertible_v<const SecretString&, std::string_view>);
  static_assert(!std::is_convertible_v<const SecretString&, std::string>);
  log::Field field("password", s);
  ASSERT_TRUE(std::holds_alternative<log::DebugText>(field.value));
  EXPECT_EQ(std::get<log::DebugText>(field.value).text, "\"<redacted>\"");
}

TEST(Describe, AFailingSinkStopsTheRenderingAtOnce) {
  struct Failing : TextSink {
    int writes = 0;
    bool write(std::string_view) override {
      ++writes;
      return false;
    }
  } sink;
  Formatter f(sink);
  // The chained field and finish calls in describe still run after the first refused write, so
  // they must carry the failure along without writing again. One write in total proves that, and
  // the false result shows that the caller hears of it.
  EXPECT_FALSE(describe_to(f, Outer{Inner{"a", "b"}, {1}, true}));
  EXPECT_EQ(sink.writes, 1);
}

}  // namespace
}  // namespace lk::base
