/*
 * Tests for the common helpers: error wrapping, causes, joins and payloads; Result propagation
 * macros; context cancellation, deadlines and waits; RFC 3339 time text; byte-count text; JSON
 * readers; hex, quoting and UTF-8 checks; and varints. Two tests change process-wide state: the TZ
 * variable and the byte-unit base. Each restores it before it ends, so later tests see the
 * defaults.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <thread>

#include "common/bytes_text.h"
#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "common/result.h"
#include "common/strings.h"
#include "common/time.h"
#include "common/varint.h"

namespace velmora {
namespace {

// Kinds are handed to IsAny by address, and kind() returns one; the string is the whole text of an
// error made from the kind alone.
inline constexpr ErrorKind kTestNotFound{"blob not found"};
inline constexpr ErrorKind kOther{"other"};

TEST(ErrorTest, WrapKeepsIdentityAndJoinsText) {
  Error root = Error::New(kTestNotFound);
  // Each Wrap puts its text in front, joined by ": ", so the last wrap is read first.
  Error wrapped = root.Wrap("error reading blob").Wrap("open");
  EXPECT_EQ(wrapped.text(), "open: error reading blob: blob not found");
  EXPECT_TRUE(wrapped.Is(kTestNotFound));
  EXPECT_FALSE(wrapped.Is(kOther));
  EXPECT_TRUE(wrapped.IsAny({&kOther, &kTestNotFound}));
  // Wrapping an ok error leaves it ok, so results can be wrapped without checking them first.
  EXPECT_TRUE(Error().Wrap("x").ok());
}

TEST(ErrorTest, WithCauseCarriesBothIdentities) {
  Error transport = Error::New(kOther, "connection refused");
  // The kind's text comes before the cause's text, and Is finds the kinds of both.
  Error e = Error::WithCause(kTestNotFound, transport);
  EXPECT_EQ(e.text(), "blob not found: connection refused");
  EXPECT_TRUE(e.Is(kTestNotFound));
  EXPECT_TRUE(e.Is(kOther));
}

TEST(ErrorTest, JoinSearchesEveryMember) {
  // The ok member adds no text; the others are joined with "; ".
  Error e = Error::Join({Error::New("a"), Error(), Error::New(kOther).Wrap("b")});
  EXPECT_EQ(e.text(), "a; b: other");
  EXPECT_TRUE(e.Is(kOther));
  EXPECT_TRUE(Error::Join({Error(), Error()}).ok());
}

TEST(ErrorTest, PayloadTravelsAlongTheChainAndTheOutermostFieldWins) {
  using std::chrono::seconds;
  ErrorPayload missing;
  missing.status = 404;
  missing.code = "NoSuchKey";
  missing.blob_id = "p1";
  Error inner =
      Error::New(kTestNotFound, "GetObject \"p1\": NoSuchKey (HTTP 404)").WithPayload(missing);
  EXPECT_EQ(inner.text(), "GetObject \"p1\": NoSuchKey (HTTP 404)");
  EXPECT_EQ(inner.kind(), &kTestNotFound);
  ErrorPayload busy;
  busy.status = 503;
  busy.retry_after = seconds(2);
  // Outer status 503 overrides the inner 404. The code and blob_id, which busy leaves unset, still
  // come from the inner payload.
  Error outer = inner.Wrap("okunamadı").WithPayload(busy);
  Error read_from = Error::WithCause(kOther, outer).Wrap("iş");
  ErrorPayload p = read_from.Payload();
  EXPECT_EQ(p.status, 503);
  EXPECT_EQ(p.code, "NoSuchKey");
  EXPECT_EQ(p.blob_id, "p1");
  EXPECT_EQ(p.retry_after, seconds(2));
  EXPECT_TRUE(read_from.Is(kTestNotFound));
  EXPECT_EQ(inner.Payload().status, 404);  // the inner error is unchanged
  // In a join the earlier member's fields come first.
  ErrorPayload first, second;
  first.code = "first";
  second.status = 7;
  second.code = "second";
  // The first member sets the code, so its code wins; status comes from the second because the
  // first leaves it unset.
  ErrorPayload joined =
      Error::Join({Error::New("a").WithPayload(first), Error::New("b").WithPayload(second)})
          .Payload();
  EXPECT_EQ(joined.code, "first");
  EXPECT_EQ(joined.status, 7);
  EXPECT_TRUE(Error::New("plain").Payload().empty());
  EXPECT_TRUE(Error().WithPayload(second).ok());
}

Result<int> Half(int x) {
  if (x % 2) return Error::New("odd");
  return x / 2;
}

Result<int> Quarter(int x) {
  // Quarter(3) fails in the first Half and gets "quarter" prefixed. Quarter(6) gets 3, then fails
  // unwrapped in the second Half.
  ASSIGN_OR_RETURN_WRAP(int h, Half(x), "quarter");
  ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

TEST(ResultTest, MacrosPropagate) {
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_EQ(Quarter(3).error().text(), "quarter: odd");
  EXPECT_EQ(Quarter(6).error().text(), "odd");
}

// Cancellation flows down the tree only: cancelling the child leaves the parent alive, while
// cancelling the parent ends the sibling.
TEST(ContextTest, ParentCancelReachesChildrenNotTheOtherWay) {
  auto root = Context::Background();
  auto [parent, cancel_parent] = root.WithCancel();
  auto [child, cancel_child] = parent.WithCancel();
  auto [sibling, cancel_sibling] = parent.WithCancel();
  cancel_child();
  EXPECT_TRUE(child.Err().Is(kCanceled));
  EXPECT_TRUE(parent.Err().ok());
  cancel_parent();
  EXPECT_TRUE(sibling.Err().Is(kCanceled));
  auto [late, cancel_late] = parent.WithCancel();
  EXPECT_TRUE(late.Done()) << "a child of an ended context starts ended";
}

TEST(ContextTest, DeadlineEndsContextAndWakesSleepers) {
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::milliseconds(20));
  // The 30 s sleep returns at the 20 ms deadline. A child made afterwards inherits the deadline
  // error.
  Error e = ctx.SleepFor(std::chrono::seconds(30));
  EXPECT_TRUE(e.Is(kDeadlineExceeded));
  auto [child, cancel_child] = ctx.WithCancel();
  EXPECT_TRUE(child.Err().Is(kDeadlineExceeded));
}

TEST(ContextTest, CancelWakesSleeperAndWaiterAndRunsStopCallbacks) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::atomic<bool> called = false;
  std::stop_callback cb(ctx.StopToken(), [&] { called = true; });
  std::mutex mu;
  std::condition_variable_any cv;
  Error waited;
  // The predicate never turns true, so only cancellation can wake this waiter.
  std::thread waiter([&, c = ctx] {
    std::unique_lock lock(mu);
    waited = c.Wait(cv, lock, [] { return false; });  // nobody ever notifies cv
  });
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    c();
  });
  // The sleep ends about 10 ms in, when thread t cancels. The same cancel also runs the stop
  // callback and wakes the waiter.
  EXPECT_TRUE(ctx.SleepFor(std::chrono::seconds(30)).Is(kCanceled));
  t.join();
  waiter.join();
  EXPECT_TRUE(waited.Is(kCanceled));
  EXPECT_TRUE(called);
}

TEST(ContextTest, WaitEndsAtDeadlineOrWhenReady) {
  std::mutex mu;
  std::condition_variable_any cv;
  {
    auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::milliseconds(20));
    std::unique_lock lock(mu);
    EXPECT_TRUE(ctx.Wait(cv, lock, [] { return false; }).Is(kDeadlineExceeded));
    EXPECT_TRUE(ctx.StopToken().stop_requested()) << "the deadline seen by a wait ends the context";
  }
  bool ready = false;
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard lock(mu);
    ready = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  // A background context never ends, so this wait returns only after t sets ready under mu and
  // notifies.
  EXPECT_TRUE(Context::Background().Wait(cv, lock, [&] { return ready; }).ok());
  lock.unlock();
  t.join();
  auto [ended, cancel] = Context::Background().WithCancel();
  cancel();
  lock.lock();
  EXPECT_TRUE(ended.Wait(cv, lock, [] { return true; }).ok()) << "a ready condition wins";
}

TEST(TimeTest, ZeroTimeRoundTrips) {
  // The zero Time prints with a Z offset even in local form, and parsing that text gives back a
  // zero time.
  EXPECT_EQ(Time().Rfc3339Utc(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(Time().Rfc3339Local(), "0001-01-01T00:00:00Z");
  auto t = Time::ParseRfc3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(t->IsZero());
}

TEST(TimeTest, FormatsFractionAndOffset) {
  // 123456700 ns prints as seven fraction digits; the two trailing zeros are dropped.
  Time t = Time::FromUnixNanos(1767225600'123456700LL);  // 2026-01-01T00:00:00.1234567Z
  EXPECT_EQ(t.Rfc3339Utc(), "2026-01-01T00:00:00.1234567Z");
  // The same instant written with a +03:00 offset must parse to an equal Time.
  auto p = Time::ParseRfc3339("2026-01-01T03:00:00.1234567+03:00");
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(*p, t);
  ::setenv("TZ", "Europe/Istanbul", 1);
  ::tzset();
  // TZ is set and tzset called before the local form, then both are undone so other tests see the
  // default zone.
  EXPECT_EQ(t.Rfc3339Local(), "2026-01-01T03:00:00.1234567+03:00");
  ::unsetenv("TZ");
  ::tzset();
}

TEST(TimeTest, UtcCivilMatchesParsedText) {
  EXPECT_EQ(Time::FromUtcCivil(2009, 10, 12, 17, 50, 30),
            *Time::ParseRfc3339("2009-10-12T17:50:30Z"));
  // The civil constructor must agree with the parser, including on a leap day.
  EXPECT_EQ(Time::FromUtcCivil(2024, 2, 29, 0, 0, 0), *Time::ParseRfc3339("2024-02-29T00:00:00Z"));
}

TEST(TimeTest, RejectsMalformed) {
  for (const char* s :
       {"", "2026-01-01", "2026-01-01T00:00:00", "2026-13-01T00:00:00Z", "2026-01-01T00:00:00.Z",
        "2026-01-01T00:00:00+3:00", "1500-01-01T00:00:00Z", "2026-01-01T00:00:00Zjunk"}) {
    // Each case lacks a required part, has an out-of-range field, or has text after the offset,
    // and must fail.
    EXPECT_TRUE(Time::ParseRfc3339(s).failed()) << s;
  }
}

TEST(BytesTextTest, Table) {
  struct Case {
    int64_t n;
    bool base2;
    const char* want;
  } cases[] = {
      {0, false, "0 B"},          {899, false, "899 B"},     {900, false, "0.9 KB"},
      {1500, false, "1.5 KB"},    {1000, false, "1 KB"},     {2'500'000, false, "2.5 MB"},
      {1024, true, "1 KiB"},      {922, true, "0.9 KiB"},    {921, true, "921 B"},
      {1LL << 60, true, "1 EiB"}, {-1500, false, "-1.5 KB"},
  };
  // The cases cover the 0.9-of-base threshold in both bases, the exa cap at 1<<60, and negative
  // counts.
  for (const auto& c : cases) EXPECT_EQ(BytesToString(c.n, c.base2), c.want) << c.n;
}

TEST(BytesTextTest, TheProgramChoosesTheDefaultBase) {
  // The default base is 1000; the test puts it back so later callers get decimal units.
  EXPECT_EQ(BytesToString(1536), "1.5 KB");
  SetBinaryByteUnits(true);
  EXPECT_EQ(BytesToString(1536), "1.5 KiB");
  SetBinaryByteUnits(false);
  EXPECT_EQ(BytesToString(1536), "1.5 KB");
}

TEST(JsonTest, FieldReadersDefaultOnWrongTypes) {
  auto j = ParseJson(R"({"id":"7","n":3.9,"m":-3.9,"b":true,"s":"x","big":1e300})");
  ASSERT_TRUE(j.ok());
  EXPECT_TRUE(JsonBool(*j, "b"));
  EXPECT_FALSE(JsonBool(*j, "s"));
  EXPECT_EQ(JsonString(*j, "s"), "x");
  EXPECT_EQ(JsonString(*j, "b"), "");
  EXPECT_TRUE(ParseJson("{").failed());
  // Keys keep their insertion order rather than being sorted.
  EXPECT_EQ(DumpJson(Json::object({{"b", 1}, {"a", 2}})), R"({"b":1,"a":2})");
}

TEST(StringsTest, HexAndQuote) {
  std::string out;
  // HexDecode accepts either case and HexEncode writes lowercase; odd-length or non-hex input is
  // refused.
  EXPECT_TRUE(HexDecode("00fF10", out));
  EXPECT_EQ(HexEncode(out), "00ff10");
  EXPECT_FALSE(HexDecode("abc", out));
  EXPECT_FALSE(HexDecode("zz", out));
  // Quote wraps the text in double quotes and escapes the quote and the newline.
  EXPECT_EQ(Quote("a\"b\n"), "\"a\\\"b\\n\"");
}

TEST(VarintTest, RoundTripsAndRefusesCutOrOversizedOnes) {
  for (uint64_t v : {uint64_t{0}, uint64_t{1}, uint64_t{127}, uint64_t{128}, uint64_t{300},
                     uint64_t{1} << 35, ~uint64_t{0}}) {
    std::string s;
    AppendVarint(&s, v);
    const std::string whole = s + "rest";
    std::string_view in = whole;
    uint64_t got = 0;
    // The value must come back exactly and leave "rest" unread; dropping the last encoded byte
    // must fail.
    ASSERT_TRUE(ConsumeVarint(&in, &got)) << v;
    EXPECT_EQ(got, v);
    EXPECT_EQ(in, "rest");
    std::string_view cut = std::string_view(s).substr(0, s.size() - 1);
    EXPECT_FALSE(ConsumeVarint(&cut, &got)) << v;
  }
  std::string_view too_big = "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02";
  uint64_t got = 0;
  EXPECT_FALSE(ConsumeVarint(&too_big, &got));
  // A failed read must leave the input untouched.
  EXPECT_EQ(too_big.size(), 10u) << "nothing consumed";
}

TEST(StringsTest, ValidUtf8) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xc3\xa7\xc4\xb1\xc4\x9f \xe2\x82\xac \xf0\x9f\x98\x80", true},  // çığ € 😀
      {"\xff", false},                                                   // never a lead byte
      {"\xc3", false},                                                   // cut short
      {"\xc0\xaf", false},                                               // overlong "/"
      {"\xe0\x80\xaf", false},                                           // overlong "/"
      {"\xed\xa0\x80", false},                                           // surrogate
      {"\xf4\x90\x80\x80", false},                                       // above U+10FFFF
      {"a\x80"
       "b",
       false},  // stray continuation
  };
  // The case is quoted in the message so invalid bytes show up readably.
  for (const auto& [text, valid] : cases) EXPECT_EQ(IsValidUtf8(text), valid) << Quote(text);
}

}  // namespace
}  // namespace velmora
