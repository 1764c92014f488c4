/*
 * Checks that BackupProgress passes counters straight to agent::Progress and throttles the current
 * path. It also checks that every reported error is counted while only the first twenty are kept,
 * plus a line naming the rest.
 */
#include "adapter/backup_progress.h"

#include <gtest/gtest.h>

#include <thread>

namespace velmora::adapter {
namespace {

TEST(BackupProgressTest, CountersPassAtOnceAndThePathAtMostTenTimesASecond) {
  agent::Progress out;
  BackupProgress in(out);
  EXPECT_TRUE(in.Enabled());
  in.EstimatedDataSize(10, 1000);
  in.HashingFile("/a");
  in.HashingFile("/b");  // within the same tenth of a second
  in.HashedBytes(300);
  in.CachedFile("/c", 40);
  in.FinishedFile("/a", Error());
  in.FinishedFile("/b", Error::New("okunamadı"));
  EXPECT_EQ(out.est_files, 10);
  EXPECT_EQ(out.est_bytes, 1000);
  EXPECT_EQ(out.hashed, 300);
  EXPECT_EQ(out.cached, 40);
  EXPECT_EQ(out.files, 2);
  EXPECT_EQ(out.Current(), "/a");
  // Sleeping 20 ms past the interval puts the next path in a new slot, so /d replaces /a.
  std::this_thread::sleep_for(BackupProgress::kCurrentEvery + std::chrono::milliseconds(20));
  in.HashingFile("/d");
  EXPECT_EQ(out.Current(), "/d");
}

TEST(BackupProgressTest, EveryErrorIsCountedAndTheFirstTwentyKeptWithTheRestNamed) {
  agent::Progress out;
  BackupProgress in(out);
  for (int i = 0; i < 25; ++i) {
    // The ignored flag alternates, showing that both kinds reach the same count.
    in.Error("/f" + std::to_string(i), Error::New("izin yok"), i % 2 == 0);
  }
  EXPECT_EQ(out.errors, 25);
  auto kept = out.ErrorList();
  ASSERT_EQ(kept.size(), 20u);
  EXPECT_EQ(kept[0], "/f0: izin yok");
  auto shown = out.ErrorListWithRest();
  ASSERT_EQ(shown.size(), 21u);
  EXPECT_EQ(shown.back(), "ve 5 hata daha");
}

}  // namespace
}  // namespace velmora::adapter
