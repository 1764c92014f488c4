// Names of packs and sessions, and the session a blob name belongs to.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "tavro/content/pack/ids.h"

namespace tavro::content::pack {
namespace {

using velmora::Time;

TEST(PackIDs, PrefixFollowsTheContentPrefix) {
  std::string digest(16, '\x11');
  EXPECT_EQ(PackPrefixFor(*ID::FromHash("", digest)), "p");
  EXPECT_EQ(PackPrefixFor(*ID::FromHash("k", digest)), "q");
  EXPECT_EQ(PackPrefixFor(*ID::FromHash("m", digest)), "q");
  EXPECT_EQ(kPackPrefixes[0], "p");
  EXPECT_EQ(kPackPrefixes[1], "q");
}

TEST(PackIDs, SessionPeriodCountsWhole30DayPeriodsSince2000) {
  const Time start = Time::FromUtcCivil(2000, 1, 1, 0, 0, 0);
  const auto day = std::chrono::hours(24);
  EXPECT_EQ(SessionPeriod(start), 0u);
  EXPECT_EQ(SessionPeriod(start + 30 * day - std::chrono::nanoseconds(1)), 0u);
  EXPECT_EQ(SessionPeriod(start + 30 * day), 1u);
  EXPECT_EQ(SessionPeriod(start + 300 * day), 10u);
  // 8766 days to 2024-01-01: 292 periods (0x124).
  EXPECT_EQ(SessionPeriod(Time::FromUtcCivil(2024, 1, 1, 0, 0, 0)), 292u);
  // Earlier times and the zero time count none.
  EXPECT_EQ(SessionPeriod(start - std::chrono::nanoseconds(1)), 0u);
  EXPECT_EQ(SessionPeriod(Time::FromUtcCivil(1970, 1, 1, 0, 0, 0)), 0u);
  EXPECT_EQ(SessionPeriod(Time()), 0u);
}

TEST(PackIDs, SessionIDShape) {
  const Time t = Time::FromUtcCivil(2024, 1, 1, 12, 0, 0);
  const std::string id = NewSessionID(t);
  EXPECT_TRUE(std::regex_match(id, std::regex("s[0-9a-f]{16}124"))) << id;
  EXPECT_TRUE(std::regex_match(NewSessionID(Time::FromUtcCivil(2000, 1, 2, 0, 0, 0)),
                               std::regex("s[0-9a-f]{16}0")));
  // 2000-01-01 + 30 * 171 days: 0xab, lower case.
  EXPECT_TRUE(std::regex_match(
      NewSessionID(Time::FromUtcCivil(2000, 1, 1, 0, 0, 0) + std::chrono::hours(24 * 30 * 171)),
      std::regex("s[0-9a-f]{16}ab")));
  EXPECT_EQ(NewSessionID(t).find('-'), std::string::npos);
  EXPECT_TRUE(std::regex_match(NewSessionID(Time()), std::regex("s[0-9a-f]{16}0")));

  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) seen.insert(NewSessionID(t));
  EXPECT_EQ(seen.size(), 100u);
}

TEST(PackIDs, PackIDShape) {
  const std::string session = NewSessionID(Time::Now());
  for (std::string_view prefix : kPackPrefixes) {
    const std::string id = NewPackID(prefix, session);
    EXPECT_TRUE(std::regex_match(id, std::regex(std::string(prefix) + "[0-9a-f]{32}-" + session)))
        << id;
    EXPECT_EQ(SessionOfBlob(id), session);
  }
  EXPECT_NE(NewPackID("p", session), NewPackID("p", session));
}

TEST(PackIDs, SessionOfBlob) {
  // Among the parts after the first, the first one that starts with "s".
  struct Case {
    std::string_view blob_id;
    std::string_view session;
  } cases[] = {
      {"p0123456789abcdef0123456789abcdef-s0011223344556677124",
       "s0011223344556677124"},      // data pack
      {"qaa-s1", "s1"},              // metadata pack
      {"s00112233-s1", "s1"},        // session marker: own part skipped
      {"xn0_00112233-s1-c1", "s1"},  // index blob
      {"pabc-xyz-s1", "s1"},         // first part after that starts with s
      {"pabc-s1-s2", "s1"},          // the first of several
      {"pabc--s1", "s1"},            // empty parts skipped
      {"pabc-s", "s"},               // a bare "s" is a part starting with s
      {"pabc-xyz", ""},              // no part starts with s
      {"pabc-xsy", ""},              // "s" inside a part does not count
      {"pabc-Sabc", ""},             // upper case does not count
      {"s00112233", ""},             // one part only
      {"sabc-", ""},                 // empty second part
      {"pabc", ""},
      {"", ""},
      {"-s1", "s1"},  // empty first part
      {"-", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SessionOfBlob(c.blob_id), c.session) << c.blob_id;
}

}  // namespace
}  // namespace tavro::content::pack
