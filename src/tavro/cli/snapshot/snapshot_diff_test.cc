// Comparing snapshot trees: which listings are read, and what is reported.
#include "tavro/cli/snapshot/snapshot_diff.h"

#include <gtest/gtest.h>

#include <map>

#include "tavro/snapshot/snapshotfs/tree.h"

namespace tavro::cli {
namespace {

using snapshot::DirEntry;

// Listings kept in memory by object ID, counting the reads of each.
class Listings {
 public:
  DirEntry Dir(const std::string& name, std::vector<DirEntry> entries) {
    DirEntry d = Entry(name, "d", "k" + Hex(next_++));
    listings_[d.object_id.String()] = std::move(entries);
    return d;
  }
  static DirEntry File(const std::string& name, int content) {
    return Entry(name, "f", Hex(1000 + content));
  }

  ListingReader Reader() {
    return [this](const velmora::Context&,
                  const DirEntry& d) -> velmora::Result<std::vector<DirEntry>> {
      ++reads_[d.name];
      return listings_.at(d.object_id.String());
    };
  }
  // Adds `entry` to the listing of `dir`, e.g. an entry naming an ancestor.
  void Add(const DirEntry& dir, const DirEntry& entry) {
    listings_[dir.object_id.String()].push_back(entry);
  }
  int Reads(const std::string& name) const {
    auto it = reads_.find(name);
    return it == reads_.end() ? 0 : it->second;
  }

 private:
  static std::string Hex(int n) {
    char buf[33];
    std::snprintf(buf, sizeof buf, "%032x", n);
    return buf;
  }
  static DirEntry Entry(const std::string& name, const char* type, const std::string& id) {
    DirEntry e;
    e.name = name;
    e.type = type;
    e.mode = 0644;
    e.object_id = *object::ID::Parse(id);
    return e;
  }
  int next_ = 1;
  std::map<std::string, std::vector<DirEntry>> listings_;
  std::map<std::string, int> reads_;
};

std::string Diff(Listings& l, const DirEntry& a, const DirEntry& b) {
  std::string out;
  velmora::Error err = DiffTrees(velmora::Context::Background(), a, b, l.Reader(),
                                 [&](Change c, const std::string& path) {
                                   out += ChangeMarker(c) + std::string(" ") + path + "\n";
                                 });
  EXPECT_TRUE(err.ok()) << err.text();
  return out;
}

TEST(SnapshotDiffTest, EqualSubtreesAreNeverRead) {
  Listings l;
  // A large subtree shared by both roots, and a changed one beside it.
  DirEntry shared = l.Dir("shared", {Listings::File("big", 1), l.Dir("deep", {})});
  DirEntry a = l.Dir("root", {shared, l.Dir("work", {Listings::File("draft", 2)})});
  DirEntry b = l.Dir("root", {shared, l.Dir("work", {Listings::File("draft", 3)})});
  EXPECT_EQ(Diff(l, a, b), "~ work/draft\n");
  EXPECT_EQ(l.Reads("shared"), 0);
  EXPECT_EQ(l.Reads("deep"), 0);
  EXPECT_EQ(l.Reads("work"), 2);
  // Identical roots: not a single listing is read.
  EXPECT_EQ(Diff(l, a, a), "");
  EXPECT_EQ(l.Reads("root"), 2);
}

TEST(SnapshotDiffTest, ModeChangesAndSingleFileRoots) {
  Listings l;
  DirEntry file = Listings::File("f", 1);
  DirEntry locked = file;
  locked.mode = 0600;
  EXPECT_EQ(Diff(l, l.Dir("r", {file}), l.Dir("r", {locked})), "~ f\n");
  EXPECT_EQ(Diff(l, file, Listings::File("f", 2)), "~ f\n");
  EXPECT_EQ(Diff(l, file, file), "");
}

// A listing that names one of the folders above it ends that branch with a
// named error, in an added folder and in a compared one; the rest of the
// tree is still compared.
TEST(SnapshotDiffTest, FolderNamingItsAncestorIsReportedNotWalked) {
  Listings l;
  DirEntry inner = l.Dir("inner", {Listings::File("x", 1)});
  DirEntry top = l.Dir("top", {inner});
  DirEntry back = top;
  back.name = "back";
  l.Add(inner, back);  // top/inner/back is top again
  DirEntry a = l.Dir("root", {Listings::File("same", 5)});
  DirEntry b = l.Dir("root", {Listings::File("same", 5), top, Listings::File("z", 9)});
  std::string out;
  velmora::Error err = DiffTrees(velmora::Context::Background(), a, b, l.Reader(),
                                 [&](Change c, const std::string& path) {
                                   out += ChangeMarker(c) + std::string(" ") + path + "\n";
                                 });
  EXPECT_EQ(out, "+ top/\n+ top/inner/\n+ top/inner/x\n+ top/inner/back/\n+ z\n");
  ASSERT_TRUE(err.failed());
  EXPECT_TRUE(err.Is(snapshot::snapshotfs::kFolderLoop)) << err.text();
  EXPECT_NE(err.text().find("\"top/inner/back/\""), std::string::npos) << err.text();

  // The looping folder only before, beside a changed file.
  DirEntry top2 = l.Dir("top", {l.Dir("inner", {Listings::File("x", 2)})});
  out.clear();
  err = DiffTrees(velmora::Context::Background(), l.Dir("root", {top}), l.Dir("root", {top2}),
                  l.Reader(), [&](Change c, const std::string& path) {
                    out += ChangeMarker(c) + std::string(" ") + path + "\n";
                  });
  EXPECT_EQ(out, "- top/inner/back/\n~ top/inner/x\n");
  EXPECT_TRUE(err.Is(snapshot::snapshotfs::kFolderLoop)) << err.text();
}

}  // namespace
}  // namespace tavro::cli
