// tavro ls and tavro show on a real snapshot, each step a fresh process.
#include <sys/stat.h>
#include <unistd.h>

#include "tavro/cli/cli_testing.h"

namespace tavro::cli {
namespace {

namespace fs = std::filesystem;
using testing::WriteFile;

// Each test gets a snapshot of a small tree: an 11-byte file with mode 0640, a 5000-byte file in a
// subfolder, and a relative symlink to that file.
class BrowseCommandTest : public testing::RepoCliTest {
 protected:
  void SetUp() override {
    RepoCliTest::SetUp();
    // Returns early when the base setup skipped the test or failed fatally, so no files are made.
    if (IsSkipped() || HasFatalFailure()) return;
    const fs::path src = dir_ / "source";
    WriteFile(src / "notes.txt", "some notes\n");
    ASSERT_EQ(::chmod((src / "notes.txt").c_str(), 0640), 0);
    WriteFile(src / "docs/report.bin", std::string(5000, 'r'));
    ASSERT_EQ(::symlink("docs/report.bin", (src / "link").c_str()), 0);
    id_ = Snapshot(src);
    // Snapshot IDs are 32 characters, the same length as the hand-written IDs in ClearErrors.
    ASSERT_EQ(id_.size(), 32u);
  }

  // The line of `listing` that ends with `name`.
  static std::string LineOf(const std::string& listing, const std::string& name) {
    // Walks the listing line by line. A last line with no newline is still checked: find returns
    // npos, and substr then takes the rest of the text.
    for (size_t start = 0; start < listing.size();) {
      size_t end = listing.find('\n', start);
      std::string line = listing.substr(start, end - start);
      if (line.size() >= name.size() &&
          line.compare(line.size() - name.size(), name.size(), name) == 0) {
        return line;
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return "";
  }

  std::string id_;
};

TEST_F(BrowseCommandTest, ListsFoldersFirstWithTypeModeSizeAndTime) {
  auto ls = Run({"ls", id_});
  ASSERT_EQ(ls.status, 0) << ls.err;
  // Folders first, then the rest by name.
  EXPECT_LT(ls.out.find("docs/"), ls.out.find("link")) << ls.out;
  EXPECT_LT(ls.out.find("link"), ls.out.find("notes.txt")) << ls.out;
  const std::string notes = LineOf(ls.out, "notes.txt");
  EXPECT_EQ(notes.rfind("-rw-r----- ", 0), 0u) << notes;
  // "11 B" is the short form's size for "some notes\n".
  EXPECT_TRUE(Contains(notes, "11 B")) << notes;
  EXPECT_EQ(LineOf(ls.out, "docs/").rfind("d", 0), 0u) << ls.out;
  EXPECT_EQ(LineOf(ls.out, "link").rfind("l", 0), 0u) << ls.out;

  auto longer = Run({"ls", id_, "-l"});
  ASSERT_EQ(longer.status, 0) << longer.err;
  EXPECT_FALSE(LineOf(longer.out, "link -> docs/report.bin").empty()) << longer.out;

  auto inner = Run({"ls", "--long", id_ + "/docs"});
  ASSERT_EQ(inner.status, 0) << inner.err;
  const std::string report = LineOf(inner.out, "report.bin");
  // The long form shows the exact byte count, padded to 14 columns and followed by two spaces.
  EXPECT_TRUE(Contains(report, " 5000  ")) << report;

  // The object ID of the long form gives the file's bytes back.
  const size_t name_at = report.rfind("  report.bin");
  // The object ID sits between the two-space gap before the name and the previous two-space gap;
  // the +2 skips past that earlier gap.
  const size_t id_at = report.rfind("  ", name_at - 1) + 2;
  auto shown = Run({"show", report.substr(id_at, name_at - id_at)});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, std::string(5000, 'r'));

  // A path naming a file lists that file alone.
  auto file = Run({"ls", id_ + "/notes.txt"});
  ASSERT_EQ(file.status, 0) << file.err;
  // The single-file listing must be exactly the line the folder listing gave for that file.
  EXPECT_EQ(file.out, notes + "\n");
}

TEST_F(BrowseCommandTest, ClearErrors) {
  // Status 2 marks usage errors and 1 marks failures at run time. An empty message checks only the
  // status, since every string contains "".
  for (const testing::Refusal& c : std::vector<testing::Refusal>{
           {{"ls"}, 2, "expected one SNAPSHOT-ID"},
           {{"ls", id_, id_}, 2, "expected one SNAPSHOT-ID"},
           {{"ls", "--wide", id_}, 2, "unknown flag --wide"},
           {{"ls", "0123456789abcdef0123456789abcdef"}, 1, "snapshot not found"},
           {{"ls", id_ + "/nope"}, 1, "is not in snapshot"},
           {{"show"}, 2, "expected one OBJECT-ID"},
           {{"show", "not-an-id"}, 2, "malformed"},
           {{"show", "0123456789abcdef0123456789abcdef"}, 1, ""},
       }) {
    auto r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << r.err;
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
  }
}

}  // namespace
}  // namespace tavro::cli
