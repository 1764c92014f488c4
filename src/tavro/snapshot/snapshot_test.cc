/*
 * Tests the snapshot layer: source text form and parsing, manifest and directory-entry JSON, the
 * manifest-store functions, and the pin and exclusion helpers. The SnapshotStoreTest fixture opens
 * client "a" on a test repository, makes a writer and builds a manifest manager on it. Snap saves
 * a minimal manifest through that manager. Timestamps are nanoseconds, written as seconds times
 * kSecond.
 */
#include <gtest/gtest.h>

#include "common/json.h"
#include "tavro/manifest/errors.h"
#include "tavro/manifest/test_repo.h"
#include "tavro/repo/repository.h"
#include "tavro/snapshot/snapshots.h"

namespace tavro::snapshot {
namespace {

using velmora::DumpJson;
using velmora::Json;
// Nanoseconds per second; every timestamp in these tests is built with it.
constexpr int64_t kSecond = 1'000'000'000;

// The source's text form is "user@host:path". The path part is dropped when the path is empty, and
// an all-empty source prints "(global)". Each case must parse back to the same SourceInfo,
// including a path that itself contains '@' and ':'.
TEST(SourceInfoTest, TextFormAndParsing) {
  struct Case {
    SourceInfo source;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {{}, "(global)"},
           {{"host", "ayse", "/home/ayse"}, "ayse@host:/home/ayse"},
           {{"host", "ayse", ""}, "ayse@host"},
           {{"host", "", ""}, "@host"},
           {{"pc", "ayse", "C:\\Users\\a@b"}, "ayse@pc:C:\\Users\\a@b"},
       }) {
    EXPECT_EQ(c.source.String(), c.text);
    auto parsed = ParseSourceInfo(c.text, "h", "u");
    ASSERT_TRUE(parsed.ok()) << c.text;
    EXPECT_EQ(*parsed, c.source) << c.text;
  }
  // A bare path takes its host and user from the defaults passed in, here "h" and "u".
  EXPECT_EQ(*ParseSourceInfo("/data", "h", "u"), (SourceInfo{"h", "u", "/data"}));
  // These are rejected: empty text, a user with no host, an empty host before a path, and a colon
  // with no path after it.
  for (const char* bad : {"", "ayse@", "ayse@:/p", "ayse@host:"}) {
    EXPECT_TRUE(ParseSourceInfo(bad, "h", "u").failed()) << bad;
  }
  EXPECT_EQ(DumpJson(ToJson(SourceInfo{"h", "u", "/p"})),
            R"({"host":"h","userName":"u","path":"/p"})");
}

// Every field is set to a non-zero value, so a round trip shows any field that gets dropped. The
// start time has a nanosecond part, the root mode carries the setgid bit, and the summary holds
// one failure record.
Manifest FullManifest() {
  Manifest m;
  m.source = {"host", "ayse", "/home/ayse"};
  m.description = "gece yedeği";
  m.start_time = 1700000000 * kSecond + 123456789;
  m.end_time = 1700000060 * kSecond;
  m.stats = {1 << 30, 77, 10, 4, 6, 3, 2, 1, 5, 9};
  m.incomplete_reason = "checkpoint";
  DirEntry root;
  root.name = "ayse";
  root.type = "d";
  root.mode = 0755 | kModeSetgid;
  root.size = 4096;
  root.mtime = 1600000000 * kSecond + 500;
  root.uid = 1000;
  root.gid = 100;
  root.object_id = *object::ID::Parse("k00112233445566778899aabbccddeeff");
  root.summary = DirectorySummary{12, 3, 1, 2, 1600000001 * kSecond, "", 1, 2, {{"a/b", "boom"}}};
  m.root_entry = root;
  m.tags = {{"tag:env", "prod"}};
  m.storage_stats = StorageStats{{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}};
  m.pins = {"a", "b"};
  return m;
}

// The expected key lists below are not alphabetical, so the checks pass only because items() gives
// the keys in the order they were written.
std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

// The order checks cover the top level, stats, rootEntry, its summary and storageStats. The empty
// manifest shows which keys are always written: rootEntry stays, as null.
TEST(ManifestJsonTest, KeysInOrderAndEveryFieldRoundTrips) {
  Manifest m = FullManifest();
  Json j = ToJson(m);
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"id", "source", "description", "startTime",
                                               "endTime", "stats", "incomplete", "rootEntry",
                                               "tags", "storageStats", "pins"}));
  EXPECT_EQ(Keys(j["stats"]),
            (std::vector<std::string>{"totalSize", "excludedTotalSize", "fileCount", "cachedFiles",
                                      "nonCachedFiles", "dirCount", "excludedFileCount",
                                      "excludedDirCount", "ignoredErrorCount", "errorCount"}));
  EXPECT_EQ(Keys(j["rootEntry"]), (std::vector<std::string>{"name", "type", "mode", "size", "mtime",
                                                            "uid", "gid", "obj", "summ"}));
  EXPECT_EQ(Keys(j["rootEntry"]["summ"]),
            (std::vector<std::string>{"size", "files", "symlinks", "dirs", "maxTime", "numFailed",
                                      "numIgnoredErrors", "errors"}));
  EXPECT_EQ(j["startTime"], "2023-11-14T22:13:20.123456789Z");
  // The mode is written as octal text with a leading zero, with the setgid bit included.
  EXPECT_EQ(j["rootEntry"]["mode"], "020000755");
  EXPECT_EQ(Keys(j["storageStats"]["newData"]),
            (std::vector<std::string>{"objectBytes", "originalContentBytes", "packedContentBytes",
                                      "fileObjects", "dirObjects", "contents"}));
  // Reading the JSON back must give a manifest equal to the original, field by field, through the
  // defaulted operator==.
  auto back = ManifestFromJson(j);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, m);

  Manifest empty;
  EXPECT_EQ(Keys(ToJson(empty)),
            (std::vector<std::string>{"id", "source", "description", "startTime", "endTime",
                                      "stats", "rootEntry"}));
}

// An entry with only name, type and object ID set writes just those three keys.
TEST(DirEntryJsonTest, ZeroFieldsAreLeftOutAndModesParseAnyBase) {
  DirEntry e;
  e.name = "a";
  e.type = "f";
  e.object_id = *object::ID::Parse("00112233445566778899aabbccddeeff");
  EXPECT_EQ(DumpJson(ToJson(e)),
            R"({"name":"a","type":"f","obj":"00112233445566778899aabbccddeeff"})");

  struct Case {
    std::string text;
    int64_t want;  // -1: fails
  };
  // A leading "0" reads the text as octal, "0x" as hex, and anything else as decimal. 4294967295
  // is accepted and 4294967296 is not. A sign, a stray letter, a bare "0x", empty text, or a digit
  // that is not octal after a leading 0 all fail.
  for (const Case& c : std::vector<Case>{{"0644", 0644},
                                         {"0x1ff", 0x1ff},
                                         {"420", 420},
                                         {"0", 0},
                                         {"04294967295", -1},
                                         {"4294967295", 4294967295},
                                         {"4294967296", -1},
                                         {"", -1},
                                         {"0x", -1},
                                         {"-1", -1},
                                         {"12a", -1},
                                         {"09", -1}}) {
    auto got = ParseMode(c.text);
    EXPECT_EQ(got.ok() ? static_cast<int64_t>(*got) : -1, c.want) << c.text;
  }
  // A numeric mode fails as a type error ("unable to unmarshal JSON"). A string that is not a
  // number fails as "unable to parse permission string".
  EXPECT_TRUE(DirEntryFromJson(Json::parse(R"({"name":"a","mode":644,"obj":""})"))
                  .error()
                  .text()
                  .starts_with("unable to unmarshal JSON"));
  EXPECT_TRUE(DirEntryFromJson(Json::parse(R"({"name":"a","mode":"rwx","obj":""})"))
                  .error()
                  .text()
                  .starts_with("unable to parse permission string"));
}

class SnapshotStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = store_.Open("a");
    writer_ = store_.NewWriter(*repo_);
    ASSERT_TRUE(writer_);
    manifests_ = manifest::Manager::ForWriter(*writer_);
  }

  // SaveSnapshot writes the new ID back into `m`, so the returned manifest carries its stored ID.
  // Its end time is one second after its start.
  Manifest Snap(const SourceInfo& s, int64_t start, std::string incomplete = "") {
    Manifest m;
    m.source = s;
    m.start_time = start;
    m.end_time = start + kSecond;
    m.incomplete_reason = std::move(incomplete);
    auto id = SaveSnapshot(ctx_, *manifests_, m);
    EXPECT_TRUE(id.ok()) << id.error().text();
    return m;
  }

  std::vector<std::string> IDsOf(const std::vector<Manifest>& ms) {
    std::vector<std::string> ids;
    for (const auto& m : ms) ids.push_back(m.id);
    return ids;
  }

  velmora::Context ctx_ = velmora::Context::Background();
  testing::TestRepository store_;
  std::unique_ptr<repo::Repository> repo_;
  std::unique_ptr<repo::Writer> writer_;
  std::shared_ptr<manifest::Manager> manifests_;
};

// The "ignored" ID is replaced by the ID that was saved. Flush must run before the read-only
// client "b" can see the manifest. The labels come from the source fields plus each tag, and an
// unknown ID fails with kSnapshotNotFound.
TEST_F(SnapshotStoreTest, SavedManifestReadsBackFieldByFieldInAnotherClient) {
  Manifest m = FullManifest();
  m.id = "ignored";
  auto id = SaveSnapshot(ctx_, *manifests_, m);
  ASSERT_TRUE(id.ok()) << id.error().text();
  EXPECT_EQ(m.id, *id);
  ASSERT_TRUE(writer_->Flush(ctx_).ok());

  auto other = store_.Open("b", /*read_only=*/true);
  auto session = Session::ForReading(ctx_, *other);
  ASSERT_TRUE(session.ok()) << session.error().text();
  auto got = LoadSnapshot(ctx_, (*session)->manifests(), *id);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, m);
  auto md = (*session)->manifests().GetMetadata(ctx_, *id);
  EXPECT_EQ(md->labels, (manifest::Labels{{"type", "snapshot"},
                                          {"hostname", "host"},
                                          {"username", "ayse"},
                                          {"path", "/home/ayse"},
                                          {"tag:env", "prod"}}));
  EXPECT_TRUE(LoadSnapshot(ctx_, (*session)->manifests(), "00").error().Is(kSnapshotNotFound));
}

// Each case must fail with its own message. A tag named like a label, such as path or type, is
// refused. Afterwards the store must hold no manifests at all.
TEST_F(SnapshotStoreTest, SavingRefusesIncompleteSourcesAndTagsThatAreLabels) {
  struct Case {
    SourceInfo source;
    std::map<std::string, std::string> tags;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {{"", "u", "/p"}, {}, "missing host"},
           {{"h", "", "/p"}, {}, "missing username"},
           {{"h", "u", ""}, {}, "missing path"},
           {{"h", "u", "/p"},
            {{"path", "x"}},
            "Invalid or duplicate tag path found in snapshot. (path)"},
           {{"h", "u", "/p"},
            {{"type", "x"}},
            "Invalid or duplicate tag type found in snapshot. (type)"},
       }) {
    Manifest m;
    m.source = c.source;
    m.tags = c.tags;
    EXPECT_EQ(SaveSnapshot(ctx_, *manifests_, m).error().text(), c.want);
  }
  EXPECT_TRUE(manifests_->Find(ctx_, {})->empty()) << "nothing was stored";
}

// The policy manifest shares hostname "h" but is not a snapshot, so no source comes from it.
// Sorting puts host "g" first, then the /data path before /home.
TEST_F(SnapshotStoreTest, ListingSourcesAndSnapshots) {
  const SourceInfo home{"h", "u", "/home"}, data{"h", "u", "/data"}, other{"g", "v", "/home"};
  Manifest a = Snap(home, 1 * kSecond), b = Snap(data, 2 * kSecond), c = Snap(home, 3 * kSecond),
           d = Snap(other, 4 * kSecond);
  ASSERT_TRUE(manifests_->Put(ctx_, {{"type", "policy"}, {"hostname", "h"}}, Json(1)).ok());
  auto sources = ListSources(ctx_, *manifests_);
  ASSERT_TRUE(sources.ok());
  std::sort(sources->begin(), sources->end());
  EXPECT_EQ(*sources, (std::vector<SourceInfo>{other, data, home}));

  EXPECT_EQ(IDsOf(*ListSnapshots(ctx_, *manifests_, home)), (std::vector{a.id, c.id}));
  // A source with only a host matches every snapshot of that host, whatever the user or path.
  EXPECT_EQ(IDsOf(*ListSnapshots(ctx_, *manifests_, {"h", "", ""})),
            (std::vector{a.id, b.id, c.id}));
  EXPECT_EQ(*ListSnapshotManifests(ctx_, *manifests_, std::nullopt),
            (std::vector{a.id, b.id, c.id, d.id}));

  // With reverse set, the newest start time comes first, whatever the input order.
  auto sorted = SortByTime({c, a, d, b}, /*reverse=*/true);
  EXPECT_EQ(IDsOf(sorted), (std::vector{d.id, c.id, b.id, a.id}));
  // Groups come out ordered as the sources' text forms sort, and each group keeps the input order:
  // c before a.
  auto groups = GroupBySource({c, a, d, b});
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(IDsOf(groups[0]), std::vector{b.id});          // u@h:/data
  EXPECT_EQ(IDsOf(groups[1]), (std::vector{c.id, a.id}));  // u@h:/home
  EXPECT_EQ(IDsOf(groups[2]), std::vector{d.id});          // v@g:/home
}

// `bad` has snapshot-source labels but type "policy" and an array body. `broken` is a snapshot
// whose startTime cannot be parsed. Ordinary loading skips both and logs one line for each, while
// strict loading fails on the broken one.
TEST_F(SnapshotStoreTest, BrokenManifestsAreSkippedOrFailTheStrictLoad) {
  const SourceInfo home{"h", "u", "/home"};
  Manifest good = Snap(home, kSecond);
  manifest::Labels policy = SourceLabels(home);
  policy["type"] = "policy";
  auto bad = manifests_->Put(ctx_, policy, Json::array());
  auto broken = manifests_->Put(
      ctx_, {{"type", "snapshot"}, {"hostname", "h"}, {"username", "u"}, {"path", "/home"}},
      Json{{"startTime", "yesterday"}});
  ASSERT_TRUE(bad.ok() && broken.ok());
  std::vector<std::string> log;
  auto loaded = LoadSnapshots(ctx_, *manifests_, {*broken, good.id, *bad}, LoadMode::kOrdinary,
                              [&](std::string_view l) { log.emplace_back(l); });
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(IDsOf(*loaded), std::vector{good.id});
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].starts_with("unable to parse snapshot manifest ")) << log[0];
  EXPECT_TRUE(LoadSnapshots(ctx_, *manifests_, {good.id, *broken}, LoadMode::kStrict).failed());
  EXPECT_EQ(LoadSnapshot(ctx_, *manifests_, *bad).error().text(), "manifest is not a snapshot");
}

// The snapshots are saved out of time order. The result is the latest complete snapshot plus every
// later incomplete one, oldest first. With a 9-hour cutoff, i9, which starts exactly at the
// cutoff, is still included and c10 is not.
TEST_F(SnapshotStoreTest, PreviousManifestsAreTheLatestCompleteOneAndLaterIncompleteOnes) {
  const SourceInfo s{"h", "u", "/p"};
  const int64_t hour = 3600 * kSecond;
  Manifest i9 = Snap(s, 9 * hour, "checkpoint");
  Manifest c10 = Snap(s, 10 * hour);
  Manifest i11 = Snap(s, 11 * hour, "canceled");
  Manifest c8 = Snap(s, 8 * hour);
  EXPECT_EQ(IDsOf(*FindPreviousManifests(ctx_, *manifests_, s)), (std::vector{c10.id, i11.id}));
  EXPECT_EQ(IDsOf(*FindPreviousManifests(ctx_, *manifests_, s, 9 * hour)),
            (std::vector{c8.id, i9.id}));

  // A source with no complete snapshot returns all of its incomplete ones.
  const SourceInfo only{"h", "u", "/incomplete"};
  Manifest x = Snap(only, hour, "a"), y = Snap(only, 2 * hour, "b");
  EXPECT_EQ(IDsOf(*FindPreviousManifests(ctx_, *manifests_, only)), (std::vector{x.id, y.id}));
}

// Trace: adding {b, a} gives {a, b} and true. Adding a and removing c leaves {a, b} and returns
// false. Adding c and removing a and b gives {c} and true. A manifest without a root entry gives
// an empty root ID.
TEST(ManifestTest, PinsStaySortedAndReportChanges) {
  Manifest m;
  EXPECT_TRUE(m.UpdatePins({"b", "a"}, {}));
  EXPECT_EQ(m.pins, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(m.UpdatePins({"a"}, {"c"}));
  EXPECT_TRUE(m.UpdatePins({"c"}, {"a", "b"}));
  EXPECT_EQ(m.pins, std::vector<std::string>{"c"});
  EXPECT_TRUE(m.RootObjectID().empty());
  Stats s;
  s.AddExcluded(true, 100);
  s.AddExcluded(false, 100);
  EXPECT_EQ(std::tuple(s.excluded_dir_count, s.excluded_file_count, s.excluded_total_file_size),
            std::tuple(1, 1, int64_t{100}));
}

}  // namespace
}  // namespace tavro::snapshot
