/*
 * Tests GrowingFile: appending, reading back, length, Sync, removal unless kept, and truncation
 * back after an append that fails midway.
 */
#include "platform/durable_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

std::string ReadBack(const GrowingFile& f, int64_t offset, size_t n) {
  std::string out(n, '\0');
  Error err = f.ReadAt(offset, std::span(out.data(), out.size()));
  EXPECT_TRUE(err.ok()) << err.text();
  return out;
}

TEST(GrowingFileTest, AppendsReadsBackAndIsRemovedUnlessKept) {
  velmora::testing::TempDir dir;
  const std::string path = dir.path() + "/blob.tmp";
  {
    auto f = GrowingFile::Create(path);
    ASSERT_TRUE(f.ok()) << f.error().text();
    // The first Create's file already exists, so O_EXCL makes the second fail.
    EXPECT_TRUE(GrowingFile::Create(path).failed()) << "the file must be new";
    ASSERT_TRUE((*f)->Append({"abc", "", "def"}, true).ok());
    // A 5 MiB piece is larger than one 4 MiB step, so it takes two pwrite calls and one write-back
    // hint.
    ASSERT_TRUE((*f)->Append({std::string(5 << 20, 'x')}, true).ok());
    EXPECT_EQ((*f)->Length(), 6 + (5 << 20));
    // Offset 2 for six bytes crosses the empty piece and runs into the next append.
    EXPECT_EQ(ReadBack(**f, 2, 6), "cdefxx");
    std::string past(2, '\0');
    // One byte before the end plus two bytes goes past the committed length.
    EXPECT_TRUE((*f)->ReadAt((*f)->Length() - 1, std::span(past.data(), 2)).failed());
    ASSERT_TRUE((*f)->Sync().ok());
    EXPECT_EQ(fs::file_size(path), 6u + (5u << 20));
  }
  EXPECT_FALSE(fs::exists(path)) << "dropped without Keep";
  {
    auto f = GrowingFile::Create(path);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE((*f)->Append({"kept"}, false).ok());
    (*f)->Keep();
  }
  EXPECT_EQ(fs::file_size(path), 4u);
}

// A file-size limit makes the second piece fail after the first was
// written: the append must take back what it wrote.
TEST(GrowingFileTest, AFailedAppendLeavesTheFileAsItWas) {
  velmora::testing::TempDir dir;
  auto f = GrowingFile::Create(dir.path() + "/blob.tmp");
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE((*f)->Append({"before"}, false).ok());

  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  // SIGXFSZ is ignored so going over the file-size limit makes the write fail instead of ending
  // the process.
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit limited = saved;
  limited.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  // The file holds 6 bytes; the 500 a's reach 506, and the b's hit the 1000-byte limit, so a later
  // write fails.
  Error err = (*f)->Append({std::string(500, 'a'), std::string(1000, 'b')}, false);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);

  ASSERT_TRUE(err.failed());
  // Both the recorded length and the file on disk are back to the 6 bytes of "before".
  EXPECT_EQ((*f)->Length(), 6);
  EXPECT_EQ(fs::file_size((*f)->path()), 6u);
  ASSERT_TRUE((*f)->Append({"after"}, false).ok());
  // The next append starts right after "before", with no leftover a's or b's between them.
  EXPECT_EQ(ReadBack(**f, 0, 11), "beforeafter");
}

}  // namespace
}  // namespace velmora::platform
