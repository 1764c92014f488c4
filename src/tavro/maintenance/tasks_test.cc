// The clean-up tasks against a real repository.
#include "tavro/maintenance/tasks.h"

#include <gtest/gtest.h>

#include <random>

#include "tavro/maintenance/schedule.h"
#include "tavro/maintenance/test_env.h"

namespace tavro::maintenance {
namespace {

using std::chrono::hours;
using testing::ClockedRepository;

class TasksTest : public testing::SessionTest {
 protected:
  content::ID Write(std::unique_ptr<repo::Writer>& w, const std::string& data,
                    std::string_view prefix = "") {
    auto id = w->Contents().WriteContent(env_.ctx(), velmora::gather::Bytes::FromString(data),
                                         prefix, compression::kNoCompression);
    EXPECT_TRUE(id.ok()) << id.error().text();
    return id.ok() ? *id : content::ID();
  }

  void Flush(std::unique_ptr<repo::Writer>& w) {
    Error err = w->Flush(env_.ctx());
    ASSERT_TRUE(err.ok()) << err.text();
  }
};

TEST_F(TasksTest, PacksOfASessionWithARecentCheckpointAreKept) {
  // A session whose packs are stored but not yet indexed, as a long backup
  // leaves them between its index flushes.
  auto live = env_.NewWriter(*repo_);
  live->Contents().DisableIndexFlush();
  Write(live, "in flight");
  Flush(live);
  ASSERT_EQ(env_.List("p").size(), 1u);
  ASSERT_EQ(env_.List("s").size(), 1u);

  const Time now = env_.clock().Now();
  struct Case {
    const char* name;
    hours after;
    size_t packs_left;
  } cases[] = {
      {"23 h: too young", hours(23), 1},
      {"50 h: checkpoint recent enough", hours(50), 1},
      {"100 h: session expired", hours(100), 0},
  };
  for (const Case& c : cases) {
    DeleteUnreferencedPacksOptions o;
    o.not_after_time = now + c.after;
    auto s = DeleteUnreferencedPacks(env_.ctx(), *writer_, o, kSafetyFull);
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(env_.List("p").size(), c.packs_left) << c.name;
    EXPECT_EQ(s->deleted_pack_count, c.packs_left ? 0u : 2u) << c.name << ": pack and marker";
  }
}

TEST_F(TasksTest, ListingFailureDeletesNothing) {
  auto live = env_.NewWriter(*repo_);
  live->Contents().DisableIndexFlush();
  Write(live, "orphan");
  Flush(live);
  env_.storage().list_error = Error::New(blob::kAccessDenied);
  DeleteUnreferencedPacksOptions o;
  o.not_after_time = env_.clock().Now() + hours(200);
  auto s = DeleteUnreferencedPacks(env_.ctx(), *writer_, o, kSafetyFull);
  ASSERT_TRUE(s.failed());
  EXPECT_TRUE(s.error().Is(blob::kAccessDenied)) << s.error().text();
  env_.storage().list_error = Error();
  EXPECT_EQ(env_.List("p").size(), 1u);
}

TEST_F(TasksTest, RewritesShortPacksOnlyInPairsAndOnlyOldContents) {
  struct Case {
    const char* name;
    int packs;
    hours age;
    uint64_t rewritten, retained;
  } cases[] = {
      {"one short q pack", 1, hours(3), 0, 0},
      {"two short q packs", 2, hours(3), 2, 0},
      {"two young q packs", 2, hours(1), 0, 2},
  };
  for (const Case& c : cases) {
    ClockedRepository env;
    auto repo = env.Open();
    auto w = env.NewWriter(*repo);
    for (int i = 0; i < c.packs; i++) {
      Write(w, std::string(c.name) + std::to_string(i), "k");
      Flush(w);
    }
    env.clock().Advance(c.age);
    RewriteContentsOptions o;
    o.short_packs = true;
    o.pack_prefix = "q";
    auto s = RewriteContents(env.ctx(), *w, o, kSafetyFull);
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(s->rewritten_content_count, c.rewritten) << c.name;
    EXPECT_EQ(s->retained_content_count, c.retained) << c.name;
  }
}

TEST_F(TasksTest, FullPackMostlyHoldingDeletedContentsIsEmptiedAndGoes) {
  // One full pack of 14 MiB, as a large backup leaves them, of which a
  // deleted snapshot's 10 MiB go; the 4 MiB a later snapshot shares stay.
  std::mt19937_64 rng(7);
  std::vector<content::ID> ids;
  for (int i = 0; i < 14; i++) {
    std::string data(1 << 20, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    ids.push_back(Write(writer_, data));
  }
  Flush(writer_);
  ASSERT_EQ(env_.List("p").size(), 1u);
  const int64_t before = env_.TotalSize("p");
  ASSERT_GE(before, 14 << 20);
  for (int i = 0; i < 10; i++) {
    ASSERT_TRUE(writer_->Contents().DeleteContent(env_.ctx(), ids[i]).ok());
  }
  Flush(writer_);
  env_.clock().Advance(std::chrono::minutes(1));

  RewriteContentsOptions o;
  o.short_packs = true;
  auto rewritten = RewriteContents(env_.ctx(), *writer_, o, kSafetyNone);
  ASSERT_TRUE(rewritten.ok()) << rewritten.error().text();
  EXPECT_EQ(rewritten->rewritten_content_count, 4u) << "the live ones";
  EXPECT_EQ(rewritten->retained_content_count, 10u) << "the deleted ones stay in the old pack";
  ASSERT_TRUE(DropDeletedContents(env_.ctx(), *writer_, env_.clock().Now(), kSafetyNone).ok());
  DeleteUnreferencedPacksOptions d;
  d.not_after_time = env_.clock().Now();
  auto deleted = DeleteUnreferencedPacks(env_.ctx(), *writer_, d, kSafetyNone);
  ASSERT_TRUE(deleted.ok()) << deleted.error().text();

  const int64_t after = env_.TotalSize("p");
  EXPECT_LE(after, before - (10 << 20));
  EXPECT_GE(after, 4 << 20);
  // A fresh client with empty caches reads the live ones from the storage.
  auto fresh = env_.Open("other");
  ASSERT_TRUE(fresh);
  auto reader = env_.NewWriter(*fresh);
  ASSERT_TRUE(reader);
  for (int i = 10; i < 14; i++) {
    velmora::gather::WriteBuffer out;
    Error err = reader->Contents().GetContent(env_.ctx(), ids[i], &out);
    EXPECT_TRUE(err.ok()) << i << ": " << err.text();
  }
}

TEST_F(TasksTest, CleansUpLogsBeyondTheLimits) {
  blob::Storage& st = repo_->BlobStorage();
  for (int i = 0; i < 5; i++) {
    ASSERT_TRUE(st.PutBlob(env_.ctx(), "_log_" + std::to_string(i),
                           velmora::gather::Bytes::FromString(std::string(100, 'x')), {})
                    .ok());
    env_.clock().Advance(hours(1));
  }
  LogRetentionOptions o;
  o.max_count = 3;
  auto s = CleanupLogs(env_.ctx(), *writer_, o);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s->deleted_blob_count, 2u);
  EXPECT_EQ(env_.List("_").size(), 3u);
  EXPECT_EQ(env_.List("_").count("_log_0"), 0u) << "the oldest go";
}

TEST_F(TasksTest, ObjectLocksAreSkippedWithoutRetention) {
  auto s = ExtendBlobRetention(env_.ctx(), *writer_);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_FALSE(s->has_value());
}

TEST_F(TasksTest, ScheduleBlobIsSealed) {
  auto empty = GetSchedule(env_.ctx(), *repo_);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->runs.empty());
  EXPECT_TRUE(empty->next_full_maintenance_time.IsZero());

  Schedule s;
  s.next_quick_maintenance_time = Time::FromUnixSeconds(1'800'000'000);
  RunInfo run;
  run.start = s.next_quick_maintenance_time;
  run.success = true;
  s.AddRun(task::kCleanupLogs, run);
  ASSERT_TRUE(SetSchedule(env_.ctx(), *repo_, s).ok());
  auto back = GetSchedule(env_.ctx(), *repo_);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->next_quick_maintenance_time, s.next_quick_maintenance_time);
  EXPECT_EQ(back->runs["cleanup-logs"].size(), 1u);

  velmora::gather::WriteBuffer buf;
  blob::Storage& st = repo_->BlobStorage();
  ASSERT_TRUE(st.GetBlob(env_.ctx(), kScheduleBlobID, 0, -1, &buf).ok());
  std::string sealed = buf.ToString();
  EXPECT_EQ(sealed.find("nextQuickMaintenance"), std::string::npos) << "not plain text";
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"one bit flipped", sealed, "unable to decrypt schedule blob"},
      {"shorter than a nonce", sealed.substr(0, 8), "invalid schedule blob"},
  };
  cases[0].bytes[20] ^= 1;
  for (const Case& c : cases) {
    ASSERT_TRUE(
        st.PutBlob(env_.ctx(), kScheduleBlobID, velmora::gather::Bytes::FromString(c.bytes), {})
            .ok());
    auto r = GetSchedule(env_.ctx(), *repo_);
    ASSERT_TRUE(r.failed()) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace tavro::maintenance
