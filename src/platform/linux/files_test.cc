/*
 * Tests WriteFileAtomic against concurrent writers of one file, leftover temporaries from killed
 * writers, and a rename that fails. Each test works in its own folder under the system temp
 * folder, named with the process id, and removes that folder at the end.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

TEST(FilesTest, ConcurrentAtomicWritesOfOneFileNeverMixOrFail) {
  fs::path dir = fs::temp_directory_path() / ("files_test_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string path = (dir / "ayarlar.json").string();
  constexpr int kWriters = 6;
  std::vector<std::string> contents;
  // Each writer's contents are 200000 copies of one letter, 'a' to 'f'. A mixed or truncated write
  // would therefore match none of them.
  for (int i = 0; i < kWriters; ++i) contents.push_back(std::string(200000, char('a' + i)));
  std::vector<std::thread> writers;
  // Each thread writes only its own slot, so no lock is needed. An empty string means all 15
  // rounds succeeded.
  std::vector<std::string> failures(kWriters);
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      for (int round = 0; round < 15; ++round) {
        Error e = WriteFileAtomic(path, contents[i]);
        if (e.failed()) failures[i] = e.text();
      }
    });
  }
  for (auto& t : writers) t.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  auto read = ReadFile(path);
  ASSERT_TRUE(read.ok());
  EXPECT_NE(std::find(contents.begin(), contents.end(), *read), contents.end())
      << "the file is exactly one writer's contents";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The folder started empty, so exactly one entry is the target itself.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1)
      << "no temporary file is left behind";
  fs::remove_all(dir);
}

TEST(FilesTest, KilledWritersTemporariesAreRemovedOnceStale) {
  fs::path dir = fs::temp_directory_path() / ("files_test_stale_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path stale = dir / "ayarlar.json.tmp-0123456789ab";
  const fs::path fresh = dir / "ayarlar.json.tmp-ba9876543210";
  const fs::path other = dir / "other.json.tmp-0123456789ab";
  for (const fs::path& p : {stale, fresh, other}) std::ofstream(p) << "half";
  for (const fs::path& p : {stale, other}) {
    // Backdating by two hours makes these two count as stale. The fresh one keeps the current
    // time.
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(2));
  }
  // Only temporaries named after ayarlar.json and old enough are expected to be swept by this
  // write.
  ASSERT_TRUE(WriteFileAtomic((dir / "ayarlar.json").string(), "{}").ok());
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh)) << "a live writer's temporary is left alone";
  EXPECT_TRUE(fs::exists(other)) << "another file's temporary is left alone";
  fs::remove_all(dir);
}

TEST(FilesTest, FailedWriteLeavesTheOldFileAndNoTemporary) {
  fs::path dir = fs::temp_directory_path() / ("files_test_dir_" + std::to_string(::getpid()));
  fs::create_directories(dir / "target" / "child");
  // Renaming a file over a non-empty folder fails after the data was written.
  Error e = WriteFileAtomic((dir / "target").string(), "new");
  EXPECT_TRUE(e.failed());
  EXPECT_TRUE(fs::is_directory(dir / "target"));
  // The single entry is "target": the temporary written beside it did not survive the failed
  // rename.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velmora::platform
