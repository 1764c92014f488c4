/*
 * Tests the cache directory helpers: the default per-repository location and its hex name, how a
 * connection's directory is made absolute, the creation of owner-only directories with their tag,
 * when an existing tag is rewritten, and which directories CheckCacheDirectoryDeletable allows to
 * be removed. Each filesystem test works in a TempDir of its own, so no case sees another's files.
 */
#include "tavro/repo/cache_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "common/strings.h"
#include "platform/folders.h"
#include "tavro/repo/local_config_testing.h"
#include "testing/temp_dir.h"

namespace tavro::repo {
namespace {

namespace fs = std::filesystem;
using velmora::testing::ReadAll;
using velmora::testing::TempDir;

// Masks off the setuid, setgid and sticky bits, so a comparison with fs::perms::owner_all looks
// only at the nine read, write and execute bits.
fs::perms Mode(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

TEST(DefaultCacheDirectory, IsPerRepositoryAndConfigFileUnderTheUserCacheFolder) {
  auto a = DefaultCacheDirectory("unique-1", "/home/u/.config/a.config");
  ASSERT_TRUE(a.ok()) << a.error().text();
  const fs::path p(*a);
  EXPECT_EQ(p.parent_path(), fs::path(velmora::platform::UserCacheDir()) / "tavro");
  const std::string name = p.filename().string();
  // The name must be exactly 16 characters, and all of them lowercase hex digits: an uppercase
  // letter would fail find_first_not_of.
  ASSERT_EQ(name.size(), 16u);
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
  // SHA-256 of "unique-1/home/u/.config/a.config" (the two joined).
  EXPECT_EQ(name, "a6dd94c7e7609f58");

  // The same inputs give the same directory, and a change to either the unique id or the config
  // file path gives another one. Two config files connected to one repository therefore never
  // share a cache.
  EXPECT_EQ(*DefaultCacheDirectory("unique-1", "/home/u/.config/a.config"), *a);
  EXPECT_NE(*DefaultCacheDirectory("unique-2", "/home/u/.config/a.config"), *a);
  EXPECT_NE(*DefaultCacheDirectory("unique-1", "/home/u/.config/b.config"), *a);
}

TEST(CacheDirectoryForConnect, MakesTheGivenDirectoryAbsoluteOrTakesTheDefault) {
  EXPECT_EQ(*CacheDirectoryForConnect("", "u", "/c"), *DefaultCacheDirectory("u", "/c"));
  EXPECT_EQ(*CacheDirectoryForConnect("/x/./y/../z", "u", "/c"), "/x/z");
  EXPECT_EQ(*CacheDirectoryForConnect("rel", "u", "/c"), (fs::current_path() / "rel").string());
}

TEST(EnsureCacheSubdirectory, CreatesOwnerOnlyDirectoriesAndTheTag) {
  TempDir tmp;
  // Neither "deep" nor "cache" exists yet, so EnsureCacheSubdirectory has to create missing
  // parents as well as the subdirectory.
  const fs::path root = fs::path(tmp.path()) / "deep" / "cache";
  for (std::string_view name : kCacheSubdirectories) {
    auto dir = EnsureCacheSubdirectory(root.string(), name);
    ASSERT_TRUE(dir.ok()) << dir.error().text();
    EXPECT_EQ(*dir, (root / name).string());
    // Each subdirectory, and the root checked after the loop, must be exactly 0700, with no group
    // or other bits.
    EXPECT_EQ(Mode(*dir), fs::perms::owner_all) << name;
  }
  EXPECT_EQ(Mode(root), fs::perms::owner_all);

  // The tag's first line must be the signature, every line after it a "#" comment, and at least
  // one such comment line must be present.
  std::istringstream tag(ReadAll(root / "CACHEDIR.TAG"));
  std::string line;
  std::getline(tag, line);
  EXPECT_EQ(line, "Signature: 8a477f597d28d172789f06886806bc55");
  int comments = 0;
  while (std::getline(tag, line)) {
    EXPECT_TRUE(velmora::StartsWith(line, "#")) << line;
    comments++;
  }
  EXPECT_GT(comments, 0);
}

TEST(EnsureCacheRoot, RefusesARelativeRoot) {
  Error err = EnsureCacheRoot("cache/here");
  EXPECT_EQ(err.text(), "cache dir \"cache/here\" was not absolute");
  // No relative "cache" directory may appear in the working directory either, so the absolute
  // check comes before anything is created.
  EXPECT_FALSE(fs::exists("cache"));
}

TEST(EnsureCacheRoot, RewritesOnlyATagOfAtMost290Bytes) {
  struct Case {
    size_t size;
    bool rewritten;
  };
  // These cases sit on the boundary: a 290-byte tag is still replaced, a 291-byte tag is kept, and
  // an empty tag file counts as too short.
  for (const Case& c : {Case{0, true}, Case{290, true}, Case{291, false}}) {
    TempDir tmp;
    const fs::path tag = fs::path(tmp.path()) / "CACHEDIR.TAG";
    const std::string old(c.size, 'x');
    testing::Put(tag, old);
    ASSERT_TRUE(EnsureCacheRoot(tmp.path()).ok());
    const std::string now = ReadAll(tag);
    // A tag of only 'x' characters cannot start with the signature, so any rewrite changes the
    // content, and an unchanged content means the tag was kept.
    EXPECT_EQ(now != old, c.rewritten) << c.size;
    if (c.rewritten) {
      EXPECT_TRUE(velmora::StartsWith(now, kCacheDirTagSignature)) << c.size;
    }
  }
}

TEST(EnsureCacheRoot, FailsWhenTheTagCannotBeWritten) {
  TempDir tmp;
  const fs::path root = fs::path(tmp.path()) / "cache";
  // A directory sitting at the tag's path makes writing the tag fail. The error must carry both
  // the outer and the inner message.
  fs::create_directories(root / "CACHEDIR.TAG");  // a directory where the tag belongs
  Error err = EnsureCacheRoot(root.string());
  EXPECT_TRUE(velmora::StartsWith(
      err.text(), "error creating cache marker: unable to write cachedir marker contents"))
      << err.text();
}

TEST(CheckCacheDirectoryDeletable, OnlyAnEngineCacheWithNothingElseInIt) {
  struct Case {
    const char* name;
    void (*change)(const fs::path& root);
    bool deletable;
  };
  // Each case starts from a fresh engine cache and changes exactly one thing. Only the untouched
  // cache and a missing directory may pass.
  const Case cases[] = {
      {"engine cache", [](const fs::path&) {}, true},
      {"missing", [](const fs::path& root) { fs::remove_all(root); }, true},
      {"user file beside the caches",
       [](const fs::path& root) { testing::Put(root / "thesis.odt", "mine"); }, false},
      {"user folder beside the caches",
       [](const fs::path& root) { fs::create_directory(root / "Photos"); }, false},
      {"no tag", [](const fs::path& root) { fs::remove(root / "CACHEDIR.TAG"); }, false},
      {"another program's file named like the tag",
       [](const fs::path& root) { testing::Put(root / "CACHEDIR.TAG", "my notes\n"); }, false},
      {"a file where a cache directory belongs",
       [](const fs::path& root) {
         // A plain file named like a known subdirectory is refused, even though its name matches.
         fs::remove_all(root / "metadata");
         testing::Put(root / "metadata", "x");
       },
       false},
      {"a link where a cache directory belongs",
       [](const fs::path& root) {
         // A symbolic link in place of a known subdirectory is also refused, so only real
         // directories count as the known subdirectories.
         fs::remove_all(root / "metadata");
         fs::create_directory_symlink("/", root / "metadata");
       },
       false},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const fs::path root = fs::path(tmp.path()) / "cache";
    testing::MakeEngineCache(root);
    c.change(root);
    Error err = CheckCacheDirectoryDeletable(root.string());
    EXPECT_EQ(err.ok(), c.deletable) << c.name << ": " << err.text();
  }
}

TEST(CheckCacheDirectoryDeletable, RefusesRelativeAndLinkedRoots) {
  EXPECT_EQ(CheckCacheDirectoryDeletable("cache").text(),
            "cache directory was not absolute, refusing to delete");
  TempDir tmp;
  const fs::path real = fs::path(tmp.path()) / "real";
  testing::MakeEngineCache(real);
  fs::create_directory_symlink(real, fs::path(tmp.path()) / "link");
  // A link to a valid engine cache is refused, while the real directory behind it passes, so the
  // root itself must not be a link.
  EXPECT_TRUE(CheckCacheDirectoryDeletable(tmp.path() + "/link").failed());
  EXPECT_TRUE(CheckCacheDirectoryDeletable(real.string()).ok());
}

}  // namespace
}  // namespace tavro::repo
