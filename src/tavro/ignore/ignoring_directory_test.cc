/*
 * Builds small real trees in a temporary directory and walks the ignoring view over them: `Walk`
 * recurses through `Iterate` and `OpenDirectory`, and `WalkTree` records the kept paths, the paths
 * handed to the ignore callback and the logged warnings, which each test compares with expected
 * sets. The cases cover policy rules against nested ignore files, rule order, overlong ignore
 * lines, cache tags, size limits, symbolic links and ignore files that cannot be resolved. Two
 * file systems wrap the local one so that entries seem to sit on another device or to be the root
 * again, which a plain temporary directory cannot show.
 */
#include "tavro/ignore/ignoring_directory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tavro/ignore/errors.h"
#include "testing/temp_dir.h"

namespace tavro::ignore {
namespace {

namespace fs = std::filesystem;

// Parent directories are made first, so tests can name nested paths such as "src/sub/x.log"
// directly; binary mode writes the text bytes unchanged.
void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A single policy node with no children; `inherited` defaults to false, so the node counts as set
// explicitly rather than copied from a parent.
std::shared_ptr<IgnorePolicyTree> Node(IgnorePolicy policy, bool inherited = false) {
  auto n = std::make_shared<IgnorePolicyTree>();
  n->policy = std::move(policy);
  n->inherited = inherited;
  return n;
}

// Starting from the default policy keeps the default ignore file name in `dot_ignore_files`; only
// the rule list is replaced.
IgnorePolicy WithRules(std::vector<std::string> rules) {
  IgnorePolicy p = DefaultIgnorePolicy();
  p.ignore_rules = std::move(rules);
  return p;
}

// Everything the view keeps below `dir`, as "a/b" paths; directories end in
// "/", links in "@".
void Walk(IgnoringDirectory& dir, const std::string& prefix, std::set<std::string>& out) {
  // Entries are gathered first so that the assertions and the recursion run outside the listing
  // callback, which has to return an Error.
  std::vector<Entry> entries;
  Error err = dir.Iterate([&](const Entry& e) {
    entries.push_back(e);
    return Error();
  });
  // An ASSERT here returns from this `Walk` call only; the caller's later expectations still run.
  ASSERT_TRUE(err.ok()) << err.text();
  for (const Entry& e : entries) {
    std::string path = prefix + e.name;
    // Links are checked first, so a link to a directory is recorded with "@" and never descended
    // into.
    if (e.type == EntryType::kSymlink) {
      out.insert(path + "@");
    } else if (e.is_dir()) {
      out.insert(path + "/");
      auto child = dir.OpenDirectory(e.name);
      ASSERT_TRUE(child.ok()) << child.error().text();
      // Each child view must report "./" plus the path built here, the form `relative_path()`
      // promises.
      EXPECT_EQ((*child)->relative_path(), "./" + path);
      Walk(**child, path + "/", out);
    } else {
      out.insert(path);
    }
  }
}

struct Walked {
  std::set<std::string> kept;
  std::set<std::string> ignored;  // paths given to the callback
  std::vector<std::string> log;
};

Walked WalkTree(const std::string& root, std::shared_ptr<const IgnorePolicyTree> policy,
                const FileSystem* filesystem = nullptr) {
  Walked run;
  ViewOptions options;
  options.fs = filesystem;
  // The callbacks capture `run` by reference; every call happens during `Walk`, before `WalkTree`
  // returns.
  options.on_ignored.push_back([&](std::string_view path, const Entry&, const IgnorePolicyTree&) {
    run.ignored.insert(std::string(path));
  });
  options.log = [&](std::string_view line) { run.log.emplace_back(line); };
  auto view = IgnoringDirectory::New(root, std::move(policy), std::move(options));
  // EXPECT rather than ASSERT because this function returns a value; on failure the walk is
  // skipped and empty sets come back.
  EXPECT_TRUE(view.ok()) << view.error().text();
  if (view.ok()) Walk(**view, "", run.kept);
  return run;
}

// Root file: "*.log", "!keep.log", anchored "/build"; src: "!debug.log", "keep.log"; src/sub:
// "/gen/"; policy adds "*.bak". Traced: src/keep.log is dropped because src's later, deeper rule
// wins, and src/debug.log is kept by src's re-include. Anchored rules act only at their own level,
// so src/build and src/gen stay. An excluded directory is reported once by its own path ("build")
// and never entered, so "build/x" appears in neither set.
TEST(IgnoringDirectoryTest, PolicyRulesAndNestedIgnoreFiles) {
  velmora::testing::TempDir tmp;
  fs::path r = tmp.path();
  Write(r / ".tavroignore", "*.log\n!keep.log\n/build\n");
  Write(r / "src/.tavroignore", "!debug.log\nkeep.log\n");
  Write(r / "src/sub/.tavroignore", "/gen/\n");
  for (const char* f : {"a.log", "keep.log", "old.bak", "build/x", "src/debug.log", "src/other.log",
                        "src/keep.log", "src/z.bak", "src/build/y", "src/gen/g", "src/sub/gen/g",
                        "src/sub/x.log", "src/sub/debug.log"}) {
    Write(r / f, "data");
  }
  Walked run = WalkTree(tmp.path(), Node(WithRules({"*.bak"})));
  EXPECT_EQ(run.kept, (std::set<std::string>{".tavroignore", "keep.log", "src/", "src/.tavroignore",
                                             "src/debug.log", "src/build/", "src/build/y",
                                             "src/gen/", "src/gen/g", "src/sub/",
                                             "src/sub/.tavroignore", "src/sub/debug.log"}));
  EXPECT_EQ(run.ignored,
            (std::set<std::string>{"a.log", "build", "old.bak", "src/other.log", "src/keep.log",
                                   "src/z.bak", "src/sub/gen", "src/sub/x.log"}));
}

// The same two rules in opposite order: the later rule decides, so a re-include placed before
// "*.log" is overridden by it.
TEST(IgnoringDirectoryTest, RuleOrderDecidesNegation) {
  struct {
    const char* rules;
    std::set<std::string> kept;
  } cases[] = {
      {"*.log\n!keep.log\n", {".tavroignore", "keep.log"}},
      {"!keep.log\n*.log\n", {".tavroignore"}},
  };
  for (const auto& c : cases) {
    velmora::testing::TempDir tmp;
    Write(fs::path(tmp.path()) / ".tavroignore", c.rules);
    Write(fs::path(tmp.path()) / "keep.log", "");
    Write(fs::path(tmp.path()) / "other.log", "");
    EXPECT_EQ(WalkTree(tmp.path(), Node(DefaultIgnorePolicy())).kept, c.kept) << c.rules;
  }
}

TEST(IgnoringDirectoryTest, OverlongIgnoreLineKeepsLaterReinclude) {
  velmora::testing::TempDir tmp;
  fs::path r = tmp.path();
  Write(r / "d/.tavroignore", "*.log\n" + std::string(70000, '#') + "\n!keep.log\n");
  Write(r / "d/keep.log", "");
  Write(r / "d/other.log", "");
  Walked run = WalkTree(tmp.path(), Node(DefaultIgnorePolicy()));
  EXPECT_EQ(run.kept, (std::set<std::string>{"d/", "d/.tavroignore", "d/keep.log"}));
  ASSERT_EQ(run.log.size(), 1u);
  EXPECT_EQ(run.log[0], "ignore file " + (r / "d/.tavroignore").string() +
                            ": line 2 is longer than 65536 bytes, skipped");
}

// Three tags: a full signature, one of the same length with other characters, and a truncated one.
// Only "cache" is a cache: it is still listed as "cache/" but with nothing inside, and it is
// reported to the callback. The other two only log a warning each and are listed like ordinary
// directories.
TEST(IgnoringDirectoryTest, CacheDirectoriesListAsEmpty) {
  velmora::testing::TempDir tmp;
  fs::path r = tmp.path();
  const std::string sig(kCacheDirSignature);
  Write(r / "cache/CACHEDIR.TAG", sig + "\n# a cache\n");
  Write(r / "cache/blob", "x");
  Write(r / "wrong/CACHEDIR.TAG", "Signature: 00000000000000000000000000000000");
  Write(r / "wrong/f", "x");
  Write(r / "short/CACHEDIR.TAG", "Signature: 8a47");
  Write(r / "short/f", "x");

  Walked run = WalkTree(tmp.path(), Node(DefaultIgnorePolicy()));
  EXPECT_EQ(run.kept, (std::set<std::string>{"cache/", "wrong/", "wrong/CACHEDIR.TAG", "wrong/f",
                                             "short/", "short/CACHEDIR.TAG", "short/f"}));
  EXPECT_EQ(run.ignored, (std::set<std::string>{"cache"}));
  std::set<std::string> log(run.log.begin(), run.log.end());
  EXPECT_EQ(log, (std::set<std::string>{
                     "unable to check cache dir signature, assuming not a cache directory: "
                     "invalid cache dir marker file signature",
                     "unable to check cache dir signature, assuming not a cache directory: "
                     "cache dir marker file too short"}));

  IgnorePolicy keep = DefaultIgnorePolicy();
  keep.ignore_cache_dirs = false;
  EXPECT_TRUE(WalkTree(tmp.path(), Node(keep)).kept.count("cache/blob"));
}

// The root limit is 10 bytes; the "sub" node raises it to 100 for sub and below. Traced: big (20)
// is dropped, sub/big (20) is kept, sub/huge (200) is dropped.
TEST(IgnoringDirectoryTest, SizeLimitDropsFilesOnlyAndNestedPolicyRaisesIt) {
  velmora::testing::TempDir tmp;
  fs::path r = tmp.path();
  Write(r / "small", "12345");
  Write(r / "big", std::string(20, 'b'));
  for (int i = 0; i < 300; ++i)
    Write(r / "many" / ("file-with-a-long-name-" + std::to_string(i)), "");
  Write(r / "sub/big", std::string(20, 'b'));
  Write(r / "sub/huge", std::string(200, 'h'));
  auto many = LocalFileSystem().Stat((r / "many").string());
  ASSERT_TRUE(many.ok());
  ASSERT_GT(many->size, 10);

  IgnorePolicy root = DefaultIgnorePolicy();
  root.max_file_size = 10;
  IgnorePolicy sub = DefaultIgnorePolicy();
  sub.max_file_size = 100;
  auto tree = Node(root);
  tree->children["sub"] = Node(sub);
  Walked run = WalkTree(tmp.path(), tree);
  EXPECT_TRUE(run.kept.count("small"));
  EXPECT_FALSE(run.kept.count("big"));
  EXPECT_TRUE(run.kept.count("many/"));  // its own size is far above 10 bytes
  EXPECT_TRUE(run.kept.count("many/file-with-a-long-name-0"));
  EXPECT_TRUE(run.kept.count("sub/big"));
  EXPECT_FALSE(run.kept.count("sub/huge"));
  // Entries dropped for size are not passed to the ignore callbacks.
  EXPECT_TRUE(run.ignored.empty());  // size is not an ignore rule
}

// Reports every entry named "mnt" as living on another device.
class MountFileSystem : public FileSystem {
 public:
  // Only `Stat` and `List` alter entries; every other call goes straight to the local file system.
  Result<Entry> Stat(const std::string& path) const override {
    ASSIGN_OR_RETURN(Entry e, real().Stat(path));
    return Moved(std::move(e));
  }
  Error List(const std::string& path, const std::function<Error(const Entry&)>& fn) const override {
    return real().List(path, [&](const Entry& e) { return fn(Moved(e)); });
  }
  Result<std::unique_ptr<File>> Open(const std::string& path) const override {
    return real().Open(path);
  }
  Result<std::string> ReadLink(const std::string& path) const override {
    return real().ReadLink(path);
  }
  std::string Join(std::string_view dir, std::string_view name) const override {
    return real().Join(dir, name);
  }
  std::string LinkDestination(std::string_view link, std::string_view target) const override {
    return real().LinkDestination(link, target);
  }

 private:
  static const FileSystem& real() { return LocalFileSystem(); }
  // Adding one to the device makes any entry named "mnt" differ from its parent's device, as a
  // mount point would.
  static Entry Moved(Entry e) {
    if (e.name == "mnt") e.device += 1;
    return e;
  }
};

// Both settings run: with one_file_system the "mnt" directory disappears from the listing and is
// not reported as ignored, while "home/f" stays either way.
TEST(IgnoringDirectoryTest, OneFileSystemDropsOtherDevices) {
  velmora::testing::TempDir tmp;
  Write(fs::path(tmp.path()) / "mnt/f", "");
  Write(fs::path(tmp.path()) / "home/f", "");
  MountFileSystem mounts;
  for (bool one : {false, true}) {
    IgnorePolicy p = DefaultIgnorePolicy();
    p.one_file_system = one;
    Walked run = WalkTree(tmp.path(), Node(p), &mounts);
    EXPECT_EQ(run.kept.count("mnt/"), one ? 0u : 1u);
    EXPECT_TRUE(run.kept.count("home/f"));
    EXPECT_TRUE(run.ignored.empty());
  }
}

// Reports every directory named "loop" as the root itself, as a bind mount
// of the root inside its own tree would be.
class LoopFileSystem : public MountFileSystem {
 public:
  // `root` is the real root's entry; its device and file id are copied onto every directory named
  // "loop", so entering "a/loop" meets the root's identity again.
  explicit LoopFileSystem(Entry root) : root_(std::move(root)) {}
  // Overrides both listing calls with the local file system directly, so the base class's device
  // shift does not apply here.
  Result<Entry> Stat(const std::string& path) const override {
    ASSIGN_OR_RETURN(Entry e, LocalFileSystem().Stat(path));
    return AsRoot(std::move(e));
  }
  Error List(const std::string& path, const std::function<Error(const Entry&)>& fn) const override {
    return LocalFileSystem().List(path, [&](const Entry& e) { return fn(AsRoot(e)); });
  }

 private:
  Entry AsRoot(Entry e) const {
    if (e.name == "loop" && e.is_dir()) {
      e.device = root_.device;
      e.file_id = root_.file_id;
    }
    return e;
  }
  Entry root_;
};

TEST(IgnoringDirectoryTest, DirectoryMountedInsideItselfIsNotEntered) {
  velmora::testing::TempDir tmp;
  fs::path r = tmp.path();
  Write(r / "a/loop/f", "");
  Write(r / "a/b/f", "");
  auto root = LocalFileSystem().Stat(tmp.path());
  ASSERT_TRUE(root.ok());
  ASSERT_NE(root->file_id, 0u);
  LoopFileSystem loops(*root);
  ViewOptions options;
  options.fs = &loops;
  // A null policy selects the default policy.
  auto view = IgnoringDirectory::New(tmp.path(), nullptr, std::move(options));
  ASSERT_TRUE(view.ok()) << view.error().text();
  auto a = (*view)->OpenDirectory("a");
  ASSERT_TRUE(a.ok()) << a.error().text();
  // "b" has its own identity, so only a match with an ancestor is refused.
  EXPECT_TRUE((*a)->OpenDirectory("b").ok()) << "a distinct folder is entered";
  auto loop = (*a)->OpenDirectory("loop");
  ASSERT_TRUE(loop.failed());
  EXPECT_TRUE(loop.error().Is(kDirectoryLoop)) << loop.error().text();
  // The error names the ancestor it met again by its relative path, "." for the root.
  EXPECT_NE(loop.error().text().find("is the folder \".\" again"), std::string::npos)
      << loop.error().text();
}

// ".tavroignore" is a link to "hop", which links to "rules/common"; the rules are read through
// both hops, so "*.o" drops real/a.o. The links themselves are listed as links, and "dirlink" is
// not entered.
TEST(IgnoringDirectoryTest, LinksStayLinksAndIgnoreFilesFollowThem) {
  velmora::testing::TempDir tmp;
  fs::path r = tmp.path();
  Write(r / "rules/common", "*.o\n");
  Write(r / "real/a.o", "");
  Write(r / "real/a.c", "");
  fs::create_directory_symlink("real", r / "dirlink");
  fs::create_symlink("real/a.c", r / "filelink");
  fs::create_symlink("rules/common", r / "hop");
  fs::create_symlink("hop", r / ".tavroignore");  // two hops to a file

  Walked run = WalkTree(tmp.path(), Node(DefaultIgnorePolicy()));
  EXPECT_EQ(run.kept, (std::set<std::string>{".tavroignore@", "dirlink@", "filelink@", "hop@",
                                             "real/", "real/a.c", "rules/", "rules/common"}));

  auto view = IgnoringDirectory::New(tmp.path(), nullptr);
  ASSERT_TRUE(view.ok());
  auto link = (*view)->Child("dirlink");
  ASSERT_TRUE(link.ok());
  EXPECT_EQ(link->type, EntryType::kSymlink);
  // Opening a directory through a link fails; the view only enters real directories.
  EXPECT_TRUE((*view)->OpenDirectory("dirlink").failed());
}

// `New` succeeds in each case because the rules are built only when the directory is first listed;
// `Iterate` then fails. Only the link loop carries kTooManyLinks, the other two fail with text
// alone.
TEST(IgnoringDirectoryTest, UnresolvableIgnoreFileLinksFailTheListing) {
  struct {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* text_end;
    bool too_many;
  } cases[] = {
      {"to a directory",
       [](const fs::path& r) {
         fs::create_directory(r / "d");
         fs::create_symlink("d", r / ".tavroignore");
       },
       "/d does not eventually link to a file", false},
      {"dangling", [](const fs::path& r) { fs::create_symlink("nowhere", r / ".tavroignore"); },
       "which points to nowhere: lstat ", false},
      {"loop",
       [](const fs::path& r) {
         fs::create_symlink("b", r / ".tavroignore");
         fs::create_symlink(".tavroignore", r / "b");
       },
       "': too many levels of symbolic links", true},
  };
  for (const auto& c : cases) {
    velmora::testing::TempDir tmp;
    c.make(tmp.path());
    auto view = IgnoringDirectory::New(tmp.path(), Node(DefaultIgnorePolicy()));
    ASSERT_TRUE(view.ok());
    Error err = (*view)->Iterate([](const Entry&) { return Error(); });
    ASSERT_TRUE(err.failed()) << c.name;
    EXPECT_NE(err.text().find(c.text_end), std::string::npos) << c.name << ": " << err.text();
    EXPECT_EQ(err.Is(kTooManyLinks), c.too_many) << c.name;
  }
}

// An entry excluded by a rule and one that does not exist give the same kEntryNotFound.
TEST(IgnoringDirectoryTest, ChildAppliesTheRules) {
  velmora::testing::TempDir tmp;
  Write(fs::path(tmp.path()) / "a.tmp", "");
  Write(fs::path(tmp.path()) / "a.txt", "");
  auto view = IgnoringDirectory::New(tmp.path(), Node(WithRules({"*.tmp"})));
  ASSERT_TRUE(view.ok());
  EXPECT_TRUE((*view)->Child("a.txt").ok());
  for (const char* name : {"a.tmp", "missing"}) {
    auto child = (*view)->Child(name);
    ASSERT_TRUE(child.failed()) << name;
    EXPECT_TRUE(child.error().Is(kEntryNotFound)) << name;
  }
}

// The "sub" node replaces rules and ignore file names from sub down: "/x" is anchored at sub, so
// root "x" and "sub/y/x" stay while "sub/x" goes. Only ".other" is read there, so
// sub/deep/.tavroignore, whose "*" would drop everything, is listed but not applied. The node is
// default-constructed, so it gets no default ignore file name.
TEST(IgnoringDirectoryTest, NestedPolicyRulesAndIgnoreFileNames) {
  velmora::testing::TempDir tmp;
  fs::path r = tmp.path();
  for (const char* f : {"x", "sub/x", "sub/y/x", "sub/deep/a.o", "sub/deep/b.c"}) {
    Write(r / f, "");
  }
  Write(r / "sub/deep/.tavroignore", "*\n");  // not read below sub
  Write(r / "sub/deep/.other", "*.o\n");
  IgnorePolicy sub;
  sub.ignore_rules = {"/x"};
  sub.dot_ignore_files = {".other"};
  sub.no_parent_dot_files = true;
  auto tree = Node(DefaultIgnorePolicy());
  tree->children["sub"] = Node(sub);
  Walked run = WalkTree(tmp.path(), tree);
  EXPECT_EQ(run.kept,
            (std::set<std::string>{"x", "sub/", "sub/y/", "sub/y/x", "sub/deep/",
                                   "sub/deep/.tavroignore", "sub/deep/.other", "sub/deep/b.c"}));
}

}  // namespace
}  // namespace tavro::ignore
