/*
 * Tests for the policy store, run against a shared test repository through separate clients. Each
 * client opens the repository, gets its own writer and a manifest manager bound to that writer.
 * Writes from one client become visible to another only after `Flush`, so the cross-client tests
 * flush first and then open the second client. The tests cover setting, replacing and removing
 * policies, how levels merge into an effective policy, refused input, malformed stored policies,
 * the per-source policy tree, and retention as a dry run followed by real deletion.
 */
#include "tavro/policy/store.h"

#include <gtest/gtest.h>

#include "common/json.h"
#include "tavro/manifest/test_repo.h"
#include "tavro/policy/errors.h"
#include "tavro/snapshot/snapshots.h"

namespace tavro::policy {
namespace {

using velmora::Json;

// One client of the shared test repository, with a writer and its store.
struct Client {
  // Stays alive as long as the writer and the store that are built on it.
  std::unique_ptr<repo::Repository> repo;
  std::unique_ptr<repo::Writer> writer;
  std::shared_ptr<manifest::Manager> store;
};

class PolicyStoreTest : public ::testing::Test {
 protected:
  // Opens the named client. It creates a writer on it and a manager that stores through that
  // writer, and passes `options` (for example a clock) on to the manager.
  Client Open(const std::string& name, manifest::Options options = {}) {
    Client c;
    c.repo = repo_.Open(name);
    auto w = c.repo->NewWriter(ctx_, {});
    EXPECT_TRUE(w.ok());
    c.writer = std::move(*w);
    c.store = manifest::Manager::ForWriter(*c.writer, std::move(options));
    return c;
  }
  // Without this, what the writer holds is not visible to a client opened afterwards.
  void Flush(Client& c) {
    Error err = c.writer->Flush(ctx_);
    ASSERT_TRUE(err.ok()) << err.text();
  }
  // Returns 0 when the lookup fails, so a failed lookup also fails any test that expects a nonzero
  // count.
  size_t Count(manifest::Manager& m, const manifest::Labels& labels) {
    auto found = m.Find(ctx_, labels);
    EXPECT_TRUE(found.ok());
    return found.ok() ? found->size() : 0;
  }

  testing::TestRepository repo_;
  // Declared after `repo_` because members are initialized in declaration order, so this reference
  // binds to a repository that already exists.
  const velmora::Context& ctx_ = repo_.ctx();
  const SourceInfo global_{}, host_{"pc"}, user_{"pc", "ayse"}, path_{"pc", "ayse", "/home/ayse"};
};

TEST_F(PolicyStoreTest, AnotherClientReadsWhatOneWrote) {
  Client a = Open("a");
  Policy g;
  g.retention.keep_daily = 30;
  g.files.ignore = {"*.tmp"};
  ASSERT_TRUE(SetPolicy(ctx_, *a.store, global_, g).ok());
  Policy u;
  u.retention.keep_hourly = 5;
  u.files.ignore = {"*.bak"};
  ASSERT_TRUE(SetPolicy(ctx_, *a.store, user_, u).ok());
  // A second `SetPolicy` at the same level replaces the manifest rather than adding another, which
  // the count check in client b confirms.
  Policy replaced = u;
  replaced.retention.keep_hourly = 6;
  ASSERT_TRUE(SetPolicy(ctx_, *a.store, user_, replaced).ok());
  Flush(a);

  Client b = Open("b");
  EXPECT_EQ(Count(*b.store, LabelsForSource(user_)), 1u);  // replaced, not added
  auto defined = GetDefinedPolicy(ctx_, *b.store, user_);
  ASSERT_TRUE(defined.ok()) << defined.error().text();
  EXPECT_EQ(defined->retention.keep_hourly, 6);
  EXPECT_FALSE(defined->labels.at("id").empty());
  EXPECT_TRUE(GetDefinedPolicy(ctx_, *b.store, host_).error().Is(kPolicyNotFound));

  auto h = GetPolicyHierarchy(ctx_, *b.store, path_);
  ASSERT_TRUE(h.ok()) << h.error().text();
  // The user level sets keepHourly and the global level sets keepDaily. keepLatest is set at
  // neither level, so its value comes from the defaults.
  EXPECT_EQ(h->effective.retention.keep_hourly, 6);
  EXPECT_EQ(h->effective.retention.keep_daily, 30);
  EXPECT_EQ(h->effective.retention.keep_latest, 10);
  // The user's ignore list replaces the global one rather than being added to it.
  EXPECT_EQ(h->effective.files.ignore, std::vector<std::string>{"*.bak"});
  EXPECT_EQ(h->definition.at("retention.keepHourly"), user_);
  EXPECT_EQ(h->definition.at("retention.keepDaily"), global_);
  ASSERT_EQ(h->merged.size(), 3u);  // the path's own (empty), user, global
  EXPECT_EQ(h->merged[0].labels.at("policyType"), "path");

  // The override takes the place of the user's stored policy, so 1 wins over the stored 6.
  Policy override;
  override.retention.keep_hourly = 1;
  auto o = GetEffectivePolicy(ctx_, *b.store, user_, &override);
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->retention.keep_hourly, 1);

  auto list = ListPolicies(ctx_, *b.store);
  ASSERT_TRUE(list.ok());
  // Only global and user were set, and they come back ordered by source.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].source, global_);
  EXPECT_EQ((*list)[1].source, user_);

  ASSERT_TRUE(RemovePolicy(ctx_, *b.store, user_).ok());
  EXPECT_TRUE(GetDefinedPolicy(ctx_, *b.store, user_).error().Is(kPolicyNotFound));
}

// Each case is refused with kInvalidPolicy, and its message must contain the expected text.
// Afterwards no policy manifest exists at all.
TEST_F(PolicyStoreTest, RefusedInputStoresNothing) {
  Client a = Open("a");
  Policy negative;
  negative.retention.keep_annual = -2;
  Policy fine;
  fine.retention.keep_annual = 2;
  Policy parallel;
  parallel.upload.max_parallel_snapshots = 3;
  struct Case {
    SourceInfo source;
    const Policy* p;
    const char* text;
  } cases[] = {
      {global_, &negative,
       "failed to validate policy: invalid policy field \"retention.keepAnnual\""},
      {{"pc", "ayse", "/home/ayse/"}, &fine, "invalid policy path: path cannot end with a slash"},
      {{"pc", "ayse", "C:\\Users\\"}, &fine, "path cannot end with a slash or a backslash"},
      {path_, &parallel, "invalid upload policy"},
  };
  for (const Case& c : cases) {
    Error err = SetPolicy(ctx_, *a.store, c.source, *c.p);
    ASSERT_TRUE(err.failed()) << c.text;
    EXPECT_TRUE(err.Is(kInvalidPolicy));
    EXPECT_NE(err.text().find(c.text), std::string::npos) << err.text();
  }
  EXPECT_EQ(Count(*a.store, {{"type", "policy"}}), 0u);
  // A drive root such as "C:\" ends with a backslash and is still accepted, unlike "C:\Users\".
  EXPECT_TRUE(SetPolicy(ctx_, *a.store, {"pc", "ayse", "C:\\"}, fine).ok());
}

TEST_F(PolicyStoreTest, DuplicatesAtOneLevelTakeTheNewest) {
  // Each call to the clock moves it forward one second. This gives the two manifests written below
  // distinct times, so the second one is the newer.
  Time clock = Time::ParseRfc3339("2025-01-01T00:00:00Z").value();
  Client a = Open("a", {.clock = [&] { return clock = clock + std::chrono::seconds(1); }});
  Policy older;
  older.retention.keep_daily = 5;
  Policy newer;
  newer.retention.keep_hourly = 3;
  // `Put` writes straight to the store and skips `SetPolicy`, so both manifests stay at the host
  // level.
  ASSERT_TRUE(a.store->Put(ctx_, LabelsForSource(host_), older.ToJson()).ok());
  ASSERT_TRUE(a.store->Put(ctx_, LabelsForSource(host_), newer.ToJson()).ok());
  auto e = GetEffectivePolicy(ctx_, *a.store, host_);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->retention.keep_hourly, 3);
  // Only the newest manifest counts. keepDaily therefore falls through to a value the older
  // manifest did not set, and not to its 5.
  EXPECT_EQ(e->retention.keep_daily, 7);  // the older one does not leak in
}

TEST_F(PolicyStoreTest, MalformedPolicyFailsOnlyItsOwnSource) {
  Client a = Open("a");
  // Stores a policy whose keepDaily is a string, at host "other", which the policy cannot read.
  ASSERT_TRUE(a.store
                  ->Put(ctx_, LabelsForSource({"other"}),
                        Json::parse(R"({"retention":{"keepDaily":"many"}})"))
                  .ok());
  Policy g;
  g.retention.keep_daily = 9;
  ASSERT_TRUE(SetPolicy(ctx_, *a.store, global_, g).ok());

  std::vector<std::string> logged;
  // The unreadable policy is logged once, with the field named, and the global policy is still
  // listed.
  auto list = ListPolicies(ctx_, *a.store, [&](std::string_view l) { logged.emplace_back(l); });
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().source, global_);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("retention.keepDaily"), std::string::npos) << logged[0];

  // Host "pc" never touches host "other", so it merges only the global keepDaily of 9.
  auto mine = GetEffectivePolicy(ctx_, *a.store, host_);
  ASSERT_TRUE(mine.ok());
  EXPECT_EQ(mine->retention.keep_daily, 9);
  // User "x" on host "other" passes through the malformed host level on the way up, so only this
  // lookup fails.
  auto theirs = GetEffectivePolicy(ctx_, *a.store, {"other", "x"});
  ASSERT_TRUE(theirs.failed());
  EXPECT_NE(theirs.error().text().find("got unexpected error when loading policy item"),
            std::string::npos);
}

// Of the four path policies, only "/home/ayse/src/lib" lies below `path_`. "/home/ayse2" only
// shares a text prefix, the "other" user does not match, and the D: path belongs to another tree.
// That leaves "src" as the single child.
TEST_F(PolicyStoreTest, TreeHoldsPathPoliciesBelowTheSource) {
  Client a = Open("a");
  Policy below;
  below.compression.compressor_name = "zstd";
  Policy elsewhere;
  elsewhere.compression.compressor_name = "gzip";
  ASSERT_TRUE(SetPolicy(ctx_, *a.store, {"pc", "ayse", "/home/ayse/src/lib"}, below).ok());
  ASSERT_TRUE(SetPolicy(ctx_, *a.store, {"pc", "ayse", "/home/ayse2"}, elsewhere).ok());
  ASSERT_TRUE(SetPolicy(ctx_, *a.store, {"pc", "other", "/home/ayse/x"}, elsewhere).ok());
  ASSERT_TRUE(SetPolicy(ctx_, *a.store, {"pc", "ayse", "D:\\data\\raw"}, below).ok());

  auto tree = TreeForSourceWithOverride(ctx_, *a.store, path_);
  ASSERT_TRUE(tree.ok()) << tree.error().text();
  EXPECT_EQ((*tree)->children().size(), 1u);
  auto lib = (*tree)->Child("src/lib");
  ASSERT_NE(lib->DefinedPolicy(), nullptr);
  EXPECT_EQ(lib->EffectivePolicy().compression.compressor_name, "zstd");
  // "src" has no policy of its own, so it inherits the root's effective policy.
  EXPECT_EQ((*tree)->Child("src")->EffectivePolicy().compression.compressor_name, "none");

  // The drive-letter source's backslashes become slashes, so "D:\data\raw" appears as child "raw".
  auto drive = TreeForSourceWithOverride(ctx_, *a.store, {"pc", "ayse", "D:\\data"});
  ASSERT_TRUE(drive.ok());
  EXPECT_NE((*drive)->Child("raw")->DefinedPolicy(), nullptr);
  auto root = TreeForSourceWithOverride(ctx_, *a.store, {"pc", "ayse", "D:\\"});
  ASSERT_TRUE(root.ok());
  EXPECT_NE((*root)->Child("data/raw")->DefinedPolicy(), nullptr);
}

TEST_F(PolicyStoreTest, ApplyRetentionDryRunThenDelete) {
  Client a = Open("a");
  Policy g;
  // Only the first retention field is 2, and all the others are 0.
  g.retention = {2, 0, 0, 0, 0, 0, std::nullopt};
  ASSERT_TRUE(SetPolicy(ctx_, *a.store, global_, g).ok());
  const manifest::Labels labels = {
      {"type", "snapshot"}, {"hostname", "pc"}, {"username", "ayse"}, {"path", "/d"}};
  // Saves a snapshot of "/d" that starts and ends at the given time with the given pins, and
  // returns its ID.
  auto put = [&](const char* start, std::vector<std::string> pins) {
    snapshot::Manifest snap;
    snap.source = {"pc", "ayse", "/d"};
    snap.start_time = snap.end_time = Time::ParseRfc3339(start).value().UnixNanos();
    snap.pins = std::move(pins);
    auto id = snapshot::SaveSnapshot(ctx_, *a.store, snap);
    EXPECT_TRUE(id.ok());
    return id.value_or("");
  };
  const std::string s1 = put("2025-01-04T00:00:00Z", {}), s2 = put("2025-01-03T00:00:00Z", {}),
                    s3 = put("2025-01-02T00:00:00Z", {}), s4 = put("2025-01-01T00:00:00Z", {"x"});
  // This manifest carries snapshot labels but cannot be read as a snapshot. Each run keeps it, so
  // it counts toward the totals of 5 and 4.
  ASSERT_TRUE(a.store->Put(ctx_, labels, Json{{"startTime", 5}}).ok());  // unreadable: kept
  const Time now = Time::ParseRfc3339("2025-02-01T00:00:00Z").value();

  // The dry run comes first: its count of 5 shows that nothing was deleted before the real run
  // takes out s3. s1 and s2 are kept as the latest two, s4 is kept by its pin "x", and only s3
  // expires.
  for (bool really : {false, true}) {
    auto verdicts = ApplyRetentionPolicy(ctx_, *a.store, {"pc"}, really, now);
    ASSERT_TRUE(verdicts.ok()) << verdicts.error().text();
    std::vector<std::string> expired;
    for (const auto& v : *verdicts) {
      if (v.expired) expired.push_back(v.id);
      if (v.id == s1) EXPECT_EQ(v.reasons, std::vector<std::string>{"latest-1"});
      if (v.id == s4) EXPECT_EQ(v.pins, std::vector<std::string>{"x"});
    }
    EXPECT_EQ(expired, std::vector<std::string>{s3});
    EXPECT_EQ(Count(*a.store, labels), really ? 4u : 5u);
  }
  Flush(a);
  // After the flush, a fresh client sees the deletion too.
  Client b = Open("b");
  EXPECT_EQ(Count(*b.store, labels), 4u);
  (void)s2;
}

}  // namespace
}  // namespace tavro::policy
