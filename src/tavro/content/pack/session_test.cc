// Session markers on the file-system store with a real repository format.
#include <gtest/gtest.h>

#include "common/json.h"
#include "common/strings.h"
#include "tavro/content/indexblob/crypto.h"
#include "tavro/content/indexblob/errors.h"
#include "tavro/content/pack/errors.h"
#include "tavro/content/pack/session.h"
#include "tavro/content/pack/test_pack.h"
#include "tavro/encryption/errors.h"

namespace tavro::content::pack {
namespace {

using velmora::Time;
using velmora::gather::Bytes;

// Fixes the start time, user and host so that tests differ only in id and checkpoint; the start
// time uses all nine fractional digits to exercise nanosecond round-tripping.
SessionInfo Session(std::string id, int64_t checkpoint_nanos) {
  SessionInfo s;
  s.id = std::move(id);
  s.start_time = Time::FromUnixNanos(1714979289123456789);
  s.checkpoint_time = Time::FromUnixNanos(checkpoint_nanos);
  s.user_name = "ayşe";
  s.host_name = "host-1";
  return s;
}

// Pins the exact JSON text, key order and time format, since marker names hash this text: the
// start time prints all nine fractional digits, and the whole-second checkpoint prints with no
// fraction.
TEST(SessionJson, ExactText) {
  SessionInfo s = Session("s0011223344556677124", 1714979290000000000);
  EXPECT_EQ(SessionToJson(s),
            "{\"id\":\"s0011223344556677124\",\"startTime\":\"2024-05-06T07:08:09.123456789Z\","
            "\"checkpointTime\":\"2024-05-06T07:08:10Z\",\"username\":\"ayşe\","
            "\"hostname\":\"host-1\"}");
  // The struct read back must equal the original, the non-ASCII user name included.
  auto back = SessionFromJson(SessionToJson(s));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, s);
}

TEST(SessionJson, RoundTripsNanosecondsAndZeroTimes) {
  // 1 ns checks the smallest nonzero time, ...000000001 the last fractional digit, and
  // ...100000000 a fraction that needs only one digit.
  for (int64_t ns : {int64_t{1}, int64_t{1714979289000000001}, int64_t{1714979289100000000}}) {
    SessionInfo s = Session("s1", ns);
    auto back = SessionFromJson(SessionToJson(s));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, s);
  }
  // A default SessionInfo has zero times, and they must still read as zero after the round trip.
  SessionInfo zero;
  zero.id = "s2";
  auto back = SessionFromJson(SessionToJson(zero));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, zero);
  EXPECT_TRUE(back->start_time.IsZero());
}

// A +02:00 offset is converted, so 09:08:09.5+02:00 is read as 07:08:09.5 UTC, the value asserted;
// the unknown key is ignored and absent fields stay empty or zero.
TEST(SessionJson, ReadsOffsetsAndLeavesAbsentFieldsEmpty) {
  auto s = SessionFromJson(R"({"id":"s1","startTime":"2024-05-06T09:08:09.5+02:00","extra":1})");
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s->start_time, Time::FromUnixNanos(1714979289500000000));
  EXPECT_TRUE(s->checkpoint_time.IsZero());
  EXPECT_EQ(s->user_name, "");
}

// The cases fail in different ways (not JSON, not an object, a wrong type, an unparsable time),
// yet each must give kInvalidSession with the same message prefix.
TEST(SessionJson, RefusesWhatIsNotASession) {
  for (std::string_view text :
       {"", "not json", "[]", "\"s1\"", R"({"id":5})", R"({"id":"s1","startTime":"yesterday"})",
        R"({"id":"s1","checkpointTime":17})", R"({"username":["a"]})"}) {
    auto s = SessionFromJson(text);
    ASSERT_TRUE(s.failed()) << text;
    EXPECT_TRUE(s.error().Is(kInvalidSession));
    EXPECT_TRUE(s.error().text().starts_with("error parsing session: ")) << s.error().text();
  }
}

// Wraps ListActiveSessions so tests can list through a hooked storage or through the repository's
// own.
class SessionMarkers : public testing::PackTest {
 protected:
  Result<std::map<std::string, SessionInfo>> List(blob::Storage& storage) {
    return ListActiveSessions(ctx(), storage, transforms());
  }
  Result<std::map<std::string, SessionInfo>> List() { return List(*repo_.storage()); }
};

// Checks that the name is "s", the hex hash of the exact JSON, "-" and the session id, that it is
// the only "s" blob, and that the stored bytes are sealed yet decrypt to that JSON.
TEST_F(SessionMarkers, WriteNamesAndSealsTheMarker) {
  const SessionInfo s = Session(NewSessionID(Time::Now()), 1714979290000000000);
  auto id = WriteSessionMarker(ctx(), *repo_.storage(), transforms(), s);
  ASSERT_TRUE(id.ok()) << id.error().text();
  const std::string json = SessionToJson(s);
  auto digest = transforms().HashFunc().Sum(json);
  EXPECT_EQ(*id, "s" + velmora::HexEncode(digest->str()) + "-" + s.id);
  EXPECT_EQ(SessionOfBlob(*id), s.id);
  EXPECT_EQ(repo_.List("s"), std::vector<std::string>{*id});

  velmora::gather::WriteBuffer stored;
  ASSERT_TRUE(repo_.storage()->GetBlob(ctx(), *id, 0, -1, &stored).ok());
  // The host name must not appear in the stored bytes, which shows the content is not stored as
  // plaintext.
  EXPECT_EQ(stored.ToString().find(s.host_name), std::string::npos);  // not plaintext
  auto plain = indexblob::DecryptBlob(transforms(), stored.ToString(), *id);
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  EXPECT_EQ(*plain, json);
}

// A hook makes every put fail; the error must name the blob, whose name is already known once
// sealing succeeded, and keep the inner message.
TEST_F(SessionMarkers, WriteFailureIsReported) {
  blob::OperationHooks hooks;
  hooks.on_put_blob = [](const velmora::Context&, std::string_view, blob::PutOptions*) {
    return Error::New("disk full");
  };
  auto failing = std::make_shared<blob::HookStorage>(repo_.storage(), hooks);
  auto id = WriteSessionMarker(ctx(), *failing, transforms(), Session("s1", 1));
  ASSERT_TRUE(id.failed());
  EXPECT_TRUE(id.error().text().starts_with("unable to write session marker s"))
      << id.error().text();
  EXPECT_NE(id.error().text().find("disk full"), std::string::npos);
}

TEST_F(SessionMarkers, ListsEverySessionKeepingTheNewestMarker) {
  // An empty store lists no sessions rather than failing.
  auto none = List();
  ASSERT_TRUE(none.ok()) << none.error().text();
  EXPECT_TRUE(none->empty());

  const std::string a = NewSessionID(Time::Now());
  const std::string b = NewSessionID(Time::Now());
  // The newer checkpoint of session a is written first and between older
  // ones, so neither write nor listing order decides.
  const SessionInfo a_new = Session(a, 1714979300000000000);
  ASSERT_TRUE(
      WriteSessionMarker(ctx(), *repo_.storage(), transforms(), Session(a, 1714979290000000000))
          .ok());
  ASSERT_TRUE(WriteSessionMarker(ctx(), *repo_.storage(), transforms(), a_new).ok());
  ASSERT_TRUE(
      WriteSessionMarker(ctx(), *repo_.storage(), transforms(), Session(a, 1714979295000000000))
          .ok());
  const SessionInfo b_only = Session(b, 1714979280000000000);
  ASSERT_TRUE(WriteSessionMarker(ctx(), *repo_.storage(), transforms(), b_only).ok());
  // Four blobs show that each rewrite of session a made a new marker instead of overwriting the
  // old one.
  ASSERT_EQ(repo_.List("s").size(), 4u);

  auto got = List();
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(got->size(), 2u);
  // Session a resolves to its newest checkpoint, although that marker was the second of its three
  // writes.
  EXPECT_EQ(got->at(a), a_new);
  EXPECT_EQ(got->at(b), b_only);
}

TEST_F(SessionMarkers, ListingKeysBySessionOfTheBlobName) {
  // A marker's session is its name's; other blobs ("p", "x") are not looked at.
  const SessionInfo s = Session("s1", 5);
  // The name's session is "s9" while the JSON id is "s1", so the key must come from the name and
  // the value must keep the JSON id.
  auto sealed =
      indexblob::EncryptBlob(transforms(), Bytes::FromString(SessionToJson(s)), "s", "s9");
  ASSERT_TRUE(sealed.ok());
  Put(sealed->blob_id, sealed->data);
  Put("pabc-s1", "pack");
  auto got = List();
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->begin()->first, "s9");
  EXPECT_EQ(got->begin()->second.id, "s1");
}

// Each bad blob is put alone, must fail the listing with its own message prefix and error kind,
// and is then deleted so the next case starts clean.
TEST_F(SessionMarkers, InvalidBlobsFailTheListing) {
  // Thirty-two "a" characters fill the digest part of names that SessionOfBlob accepts but whose
  // contents were not sealed under them.
  const std::string digest(32, 'a');
  const SessionInfo s = Session("s1", 5);
  auto good = indexblob::EncryptBlob(transforms(), Bytes::FromString(SessionToJson(s)), "s", "s1");
  ASSERT_TRUE(good.ok());
  auto not_json = indexblob::EncryptBlob(transforms(), Bytes::FromString("not json"), "s", "s3");
  ASSERT_TRUE(not_json.ok());

  // Each case gives a blob name, its stored bytes, the expected message prefix and the error kind
  // the listing must carry.
  struct Case {
    std::string name;
    std::string blob_id;
    std::string data;
    std::string text;
    const velmora::ErrorKind* kind;
  } cases[] = {
      {"no session in the name", "sgarbage", "x", "found invalid session blob sgarbage",
       &kInvalidSessionBlob},
      {"no s part", "s" + digest + "-x1", "x", "found invalid session blob s" + digest + "-x1",
       &kInvalidSessionBlob},
      {"garbage bytes", "s" + digest + "-s2", std::string(64, 'g'),
       "error decrypting session: s2: ", &encryption::kDecryptFailed},
      {"too short to decrypt", "s" + digest + "-s2", "",
       "error decrypting session: s2: ", &encryption::kCiphertextTooShort},
      {"name without an IV", "sabc-s2", good->data,
       "error decrypting session: s2: ", &indexblob::kInvalidBlobID},
      {"sealed under another name", "s" + digest + "-s1", good->data,
       "error decrypting session: s1: ", &encryption::kDecryptFailed},
      {"sealed, not JSON", not_json->blob_id, not_json->data,
       "error parsing session: s3: ", &kInvalidSession},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(c.blob_id, c.data);
    auto got = List();
    ASSERT_TRUE(got.failed());
    EXPECT_TRUE(got.error().text().starts_with(c.text)) << got.error().text();
    EXPECT_TRUE(got.error().Is(*c.kind)) << got.error().text();
    ASSERT_TRUE(repo_.storage()->DeleteBlob(ctx(), c.blob_id).ok());
  }
  // With the bad blobs gone, the listing works again.
  Put(good->blob_id, good->data);
  auto got = List();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->size(), 1u);
}

// Two good markers; one hook then makes a read report not-found, and another makes a different
// read fail in some other way.
TEST_F(SessionMarkers, UnreadableMarkersAndVanishedOnes) {
  auto a = WriteSessionMarker(ctx(), *repo_.storage(), transforms(), Session("s1", 5));
  auto b = WriteSessionMarker(ctx(), *repo_.storage(), transforms(), Session("s2", 5));
  ASSERT_TRUE(a.ok() && b.ok());

  // Deleted between listing and reading: the session committed, skip it.
  blob::OperationHooks vanish;
  vanish.on_get_blob = [&](const velmora::Context&, std::string_view id) {
    // Only marker a reports not-found, so the listing must go on and return session s2 alone.
    return id == *a ? Error::New(blob::kBlobNotFound) : Error();
  };
  blob::HookStorage vanished(repo_.storage(), vanish);
  auto got = List(vanished);
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->begin()->first, "s2");

  // Any other read failure fails the listing.
  blob::OperationHooks fail;
  fail.on_get_blob = [&](const velmora::Context&, std::string_view id) {
    // A failure other than not-found on s2's marker must fail the whole listing, with the session
    // named in the message.
    return id == *b ? Error::New("connection reset") : Error();
  };
  blob::HookStorage failing(repo_.storage(), fail);
  got = List(failing);
  ASSERT_TRUE(got.failed());
  EXPECT_EQ(got.error().text(), "error loading session: s2: connection reset");
}

}  // namespace
}  // namespace tavro::content::pack
