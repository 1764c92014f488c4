/*
 * Builds a temporary directory with a subdirectory, a 5-byte file, an empty file and a symlink to
 * the subdirectory, then checks what ListDirectory reports for each. It also checks that a
 * callback error ends the listing after one call, that a missing directory succeeds with no
 * entries, and that listing a regular file fails.
 */
#include "platform/dir_listing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

TEST(DirListingTest, ReportsFilesWithSizeAndTimeAndDirectoriesAsSuch) {
  std::random_device rd;
  // A random suffix keeps concurrent runs from sharing one directory.
  fs::path dir = fs::temp_directory_path() / ("dir-listing-" + std::to_string(rd()));
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "five", std::ios::binary) << "12345";
  std::ofstream(dir / "empty", std::ios::binary);
  fs::create_symlink("sub", dir / "link-to-dir");
  auto mtime = fs::last_write_time(dir / "five");

  struct Seen {
    bool is_dir;
    int64_t size;
    int64_t mtime;
  };
  std::map<std::string, Seen> seen;
  Error err = ListDirectory(dir.string(), [&](const DirEntry& e) {
    seen[std::string(e.name)] = {e.is_dir, e.size, e.mtime_unix_nanos};
    return Error();
  });
  ASSERT_TRUE(err.ok()) << err.text();
  // Four entries: "." and ".." are not reported.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_TRUE(seen["sub"].is_dir);
  EXPECT_FALSE(seen["link-to-dir"].is_dir);  // links are not followed
  EXPECT_EQ(seen["five"].size, 5);
  EXPECT_EQ(seen["empty"].size, 0);
  // file_clock times are turned into nanoseconds since the Unix epoch, the unit ListDirectory
  // reports.
  auto want = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::file_clock::to_sys(mtime).time_since_epoch())
                  .count();
  EXPECT_EQ(seen["five"].mtime, want);

  // The callback's error stops the listing and comes back unchanged.
  int calls = 0;
  err = ListDirectory(dir.string(), [&](const DirEntry&) {
    ++calls;
    return Error::New("enough");
  });
  EXPECT_EQ(err.text(), "enough");
  // Exactly one call shows the listing stopped at the first error.
  EXPECT_EQ(calls, 1);

  EXPECT_TRUE(ListDirectory((dir / "missing").string(), [&](const DirEntry&) {
                ADD_FAILURE() << "a missing directory has no entries";
                return Error();
              }).ok());
  EXPECT_TRUE(
      ListDirectory((dir / "five").string(), [](const DirEntry&) { return Error(); }).failed());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velmora::platform
