/*
 * Checks that TryInstanceLock admits one holder at a time and frees the lock when that holder is
 * destroyed. It also checks the file is created owner-only and that a path in a missing folder
 * fails.
 */
#include "platform/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace velmora::platform {
namespace {

TEST(InstanceLockTest, OnlyOneHolderUntilItLetsGo) {
  std::string path = (std::filesystem::temp_directory_path() /
                      ("instance_lock_test_" + std::to_string(::getpid())))
                         .string();
  auto first = TryInstanceLock(path);
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_NE(*first, nullptr);
  // Both opens are in one process. flock locks belong to the open descriptor, so the second still
  // finds the lock held.
  auto second = TryInstanceLock(path);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, nullptr) << "a second holder while the first lives";
  first->reset();
  auto third = TryInstanceLock(path);
  ASSERT_TRUE(third.ok());
  EXPECT_NE(*third, nullptr) << "the lock is free once its holder is gone";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::filesystem::remove(path);

  auto unusable = TryInstanceLock("/nonexistent-folder/ajan.lock");
  EXPECT_TRUE(unusable.failed());
}

}  // namespace
}  // namespace velmora::platform
