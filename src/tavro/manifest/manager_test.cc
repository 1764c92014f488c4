/*
 * Tests the manifest store. Clients share one temporary repository. They put, find, get, delete
 * and replace labeled JSON manifests, then flush them as contents, and a client opened later reads
 * only what was committed. The fixture's Open connects each client's repository, writer and
 * Manager, and routes the Manager's log lines into that client so tests can check them. WriteRaw
 * and WriteRawBytes write manifest contents straight through the content layer, bypassing the
 * store, to stage conflicting or malformed data. The cases cover merging by modification time,
 * automatic and concurrent compaction, clock skew, the policy for malformed contents, Find racing
 * with Flush, read-only repositories and the JSON entry parser.
 */
#include "tavro/manifest/manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "common/json.h"
#include "tavro/compression/registry.h"
#include "tavro/content/manager/write_manager.h"
#include "tavro/manifest/errors.h"
#include "tavro/manifest/test_repo.h"

namespace tavro::manifest {
namespace {

using velmora::Json;
namespace gather = velmora::gather;

// One client: its repository, a writer and the store over the writer.
struct Client {
  std::unique_ptr<repo::Repository> repo;
  std::unique_ptr<repo::Writer> writer;
  std::shared_ptr<Manager> store;
  // Lines the Manager passes to options.log. They are appended under log_mu, so a callback on
  // another thread cannot corrupt the vector.
  std::vector<std::string> log;
  std::mutex log_mu;

  Manager& operator*() { return *store; }
  Manager* operator->() { return store.get(); }
  // Commits whatever this client's writer has pending; until then other clients cannot see it.
  Error Flush() { return writer->Flush(velmora::Context::Background()); }
};

class ManifestTest : public ::testing::Test {
 protected:
  // Returns null when the repository fails to open, so callers assert on the result before using
  // it. Any log callback in `options` is replaced.
  std::unique_ptr<Client> Open(const std::string& name, Options options = {},
                               const repo::DiagnosticSwitches& switches = {}) {
    auto c = std::make_unique<Client>();
    c->repo = repo_.Open(name, false, switches);
    if (!c->repo) return nullptr;
    auto w = c->repo->NewWriter(ctx_, {});
    EXPECT_TRUE(w.ok());
    c->writer = std::move(*w);
    // The callback captures the raw Client pointer because the unique_ptr moves to the caller. The
    // pointer stays valid while the Client, which owns the store, is alive.
    Client* raw = c.get();
    options.log = [raw](std::string_view line) {
      std::lock_guard lock(raw->log_mu);
      raw->log.emplace_back(line);
    };
    // The store is built only after options.log is set, because the options are moved into it.
    c->store = Manager::ForWriter(*c->writer, std::move(options));
    return c;
  }

  // Returns the IDs in the order Find yields them. A failed Find records a test failure and yields
  // an empty list.
  std::vector<std::string> IDs(Manager& m, const Labels& labels,
                               LoadMode mode = LoadMode::kOrdinary) {
    auto found = m.Find(ctx_, labels, mode);
    EXPECT_TRUE(found.ok()) << found.error().text();
    std::vector<std::string> ids;
    if (found.ok())
      for (const auto& e : *found) ids.push_back(e.id);
    return ids;
  }

  // Writes `entries` as one manifest content of `c`, bypassing the store.
  void WriteRaw(Client& c, const std::vector<Entry>& entries) {
    std::vector<const Entry*> ptrs;
    for (const auto& e : entries) ptrs.push_back(&e);
    auto packed = EncodeContent(ptrs);
    ASSERT_TRUE(packed.ok());
    WriteRawBytes(c, *packed);
  }
  void WriteRawBytes(Client& c, const std::string& bytes) {
    // Uses prefix "m", the prefix the compaction test iterates over, and compressor 0.
    auto id = c.writer->Contents().WriteContent(ctx_, gather::Bytes::FromString(bytes), "m", 0);
    ASSERT_TRUE(id.ok()) << id.error().text();
  }

  // Entries built with `deleted` set carry neither labels nor data, so they look like deletion
  // markers.
  static Entry Make(std::string id, Time modified, bool deleted = false, std::string data = "1") {
    Entry e;
    e.id = std::move(id);
    e.modified = modified;
    e.deleted = deleted;
    if (!deleted) {
      e.labels = {{"type", "t"}};
      e.data = std::move(data);
    }
    return e;
  }

  velmora::Context ctx_ = velmora::Context::Background();
  testing::TestRepository repo_;
};

TEST_F(ManifestTest, RoundTripWithLabelsAcrossClients) {
  auto a = Open("a");
  ASSERT_TRUE(a);
  // A Put without the "type" label is refused before anything is stored.
  EXPECT_EQ((*a)->Put(ctx_, {{"hostname", "h"}}, Json(1)).error().text(),
            "'type' label is required");
  auto s1 =
      (*a)->Put(ctx_, {{"type", "snapshot"}, {"hostname", "h1"}, {"path", "/p"}}, Json{{"n", 1}});
  auto s2 = (*a)->Put(ctx_, {{"type", "snapshot"}, {"hostname", "h2"}}, Json{{"n", 2}});
  auto p1 = (*a)->Put(ctx_, {{"type", "policy"}, {"hostname", "h1"}}, Json::array({1, 2}));
  ASSERT_TRUE(s1.ok() && s2.ok() && p1.ok());
  // A new manifest ID is 32 characters long.
  EXPECT_EQ(s1->size(), 32u);
  EXPECT_EQ(IDs(**a, {{"type", "snapshot"}}), (std::vector<std::string>{*s1, *s2}))
      << "visible before any flush, oldest first";
  ASSERT_TRUE(a->Flush().ok());
  EXPECT_EQ(repo_.List("xn").empty(), false);

  // Client b starts with a fresh cache, so it only sees what a's flush committed.
  auto b = Open("b");
  ASSERT_TRUE(b);
  struct Case {
    Labels query;
    std::vector<std::string> want;
  };
  // A query matches entries whose labels include every queried pair. The empty query matches
  // everything, as the last case shows.
  for (const Case& c : std::vector<Case>{
           {{{"type", "snapshot"}}, {*s1, *s2}},
           {{{"hostname", "h1"}}, {*s1, *p1}},
           {{{"type", "snapshot"}, {"hostname", "h1"}, {"path", "/p"}}, {*s1}},
           {{{"type", "snapshot"}, {"path", "/other"}}, {}},
           {{}, {*s1, *s2, *p1}},
       }) {
    EXPECT_EQ(IDs(**b, c.query), c.want);
  }
  Json payload;
  auto md = (*b)->Get(ctx_, *s1, &payload);
  ASSERT_TRUE(md.ok()) << md.error().text();
  EXPECT_EQ(payload, (Json{{"n", 1}}));
  // The length is the byte count of the compact JSON text {"n":1}, which is 7.
  EXPECT_EQ(md->length, 7);  // {"n":1}
  EXPECT_EQ(md->labels.at("path"), "/p");
  ASSERT_TRUE((*b)->Get(ctx_, *p1, &payload).ok());
  EXPECT_EQ(payload, Json::array({1, 2}));
}

TEST_F(ManifestTest, DeleteIsVisibleAtOnceAndUnknownIDsWriteNothing) {
  auto a = Open("a");
  ASSERT_TRUE(a);
  auto id = (*a)->Put(ctx_, {{"type", "t"}}, Json(1));
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE((*a)->Delete(ctx_, *id).ok());
  EXPECT_TRUE(IDs(**a, {{"type", "t"}}).empty());
  EXPECT_TRUE((*a)->Get(ctx_, *id, nullptr).error().Is(kNotFound));
  EXPECT_EQ((*a)->Get(ctx_, "0123", nullptr).error().text(), "manifest 0123 not found");

  auto b = Open("b");
  // Deleting an ID the store has never seen writes no marker, so the flush leaves the content
  // count at zero.
  ASSERT_TRUE((*b)->Delete(ctx_, "does-not-exist").ok());
  ASSERT_TRUE(b->Flush().ok());
  EXPECT_EQ(*(*b)->ContentCount(ctx_), 0u) << "deleting nothing writes nothing";
}

// Every order of the four entries must give "c". "b", "c" and "a" tie on time and "c" is the
// greatest ID, while "z" loses despite being the greatest ID because it is one second older.
// Adding "0" one nanosecond later makes it win despite being the smallest ID.
TEST_F(ManifestTest, LatestIDIsTheLatestTimeThenTheGreatestIDWhateverTheOrder) {
  const Time t = Time::FromUnixSeconds(1700000000);
  std::vector<EntryMetadata> list = {
      {"b", 0, {}, t}, {"c", 0, {}, t}, {"a", 0, {}, t}, {"z", 0, {}, t - std::chrono::seconds(1)}};
  std::sort(list.begin(), list.end(), [](auto& x, auto& y) { return x.id < y.id; });
  // Sorting first makes next_permutation visit all 24 orders of the four entries.
  do {
    EXPECT_EQ(PickLatestID(list), "c");
  } while (std::next_permutation(list.begin(), list.end(),
                                 [](auto& x, auto& y) { return x.id < y.id; }));
  list.push_back({"0", 0, {}, t + std::chrono::nanoseconds(1)});
  EXPECT_EQ(PickLatestID(list), "0");
  // An empty list yields the empty ID.
  EXPECT_EQ(PickLatestID({}), "");
}

// Each inner vector becomes one content. A tie in modification time between a live entry and a
// deletion marker goes to the marker, whichever content comes first.
TEST_F(ManifestTest, MergeKeepsTheLaterEntryAndMarkersWinTies) {
  const Time t = Time::FromUnixSeconds(1700000000);
  const auto later = t + std::chrono::nanoseconds(1);
  struct Case {
    const char* name;
    std::vector<std::vector<Entry>> contents;
    std::string want_data;  // "" when the manifest must be absent
  };
  const std::vector<Case> cases = {
      {"later wins", {{Make("s", t, false, "1")}, {Make("s", later, false, "2")}}, "2"},
      {"later wins, other order",
       {{Make("s", later, false, "2")}, {Make("s", t, false, "1")}},
       "2"},
      {"later marker deletes", {{Make("s", t)}, {Make("s", later, true)}}, ""},
      {"earlier marker does not", {{Make("s", later)}, {Make("s", t, true)}}, "1"},
      {"marker wins a tie", {{Make("s", t)}, {Make("s", t, true)}}, ""},
      {"marker wins a tie, other order", {{Make("s", t, true)}, {Make("s", t)}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh repository so contents from earlier cases do not mix into the merge.
    testing::TestRepository fresh;
    auto w = fresh.Open("w");
    auto writer = w->NewWriter(ctx_, {});
    for (const auto& entries : c.contents) {
      std::vector<const Entry*> ptrs;
      for (const auto& e : entries) ptrs.push_back(&e);
      auto packed = EncodeContent(ptrs);
      ASSERT_TRUE((*writer)
                      ->Contents()
                      .WriteContent(ctx_, gather::Bytes::FromString(*packed), "m", 0)
                      .ok());
    }
    // The Manager is built directly over the content manager with default options, not through
    // ForWriter.
    Manager m(&(*writer)->Contents(), {});
    Json payload;
    auto got = m.Get(ctx_, "s", &payload);
    if (c.want_data.empty()) {
      EXPECT_TRUE(got.error().Is(kNotFound)) << got.error().text();
    } else {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(velmora::DumpJson(payload), c.want_data);
    }
  }
}

// Fifteen puts, each flushed, plus the flush of the deletion make 16 manifest contents. Opening
// client b must compact them into one content that still holds the deletion marker, so that older
// copies of the deleted entry elsewhere cannot revive it.
TEST_F(ManifestTest, AutoCompactionLeavesOneContentWithEveryLiveManifestAndTheMarkers) {
  auto a = Open("a");
  ASSERT_TRUE(a);
  std::vector<std::string> live;
  std::string deleted;
  for (int i = 0; i < 15; i++) {
    auto id = (*a)->Put(ctx_, {{"type", "t"}}, Json(i));
    ASSERT_TRUE(id.ok());
    live.push_back(*id);
    ASSERT_TRUE(a->Flush().ok());
  }
  deleted = live.front();
  live.erase(live.begin());
  ASSERT_TRUE((*a)->Delete(ctx_, deleted).ok());
  ASSERT_TRUE(a->Flush().ok());  // the 16th content

  auto b = Open("b");
  std::vector<std::string> got = IDs(**b, {{"type", "t"}});
  std::sort(got.begin(), got.end());
  std::sort(live.begin(), live.end());
  EXPECT_EQ(got, live);
  EXPECT_EQ(*(*b)->ContentCount(ctx_), 1u);
  EXPECT_TRUE(std::any_of(b->log.begin(), b->log.end(), [](const std::string& l) {
    return l == "performing automatic compaction of 16 contents";
  }));

  // The one content left holds the deletion marker.
  size_t markers = 0;
  // Walks every content under prefix "m", decodes it and counts markers for the deleted ID.
  // Exactly one must remain.
  auto err = b->writer->Contents().IterateContents(
      ctx_, {.range = content::index::IDRange::Prefix("m")}, [&](const content::Info& info) {
        auto bytes = b->writer->Contents().GetContent(ctx_, info.content_id);
        EXPECT_TRUE(bytes.ok());
        auto entries = DecodeContent(*bytes);
        EXPECT_TRUE(entries.ok()) << entries.error().text();
        // Adding the boolean counts 1 per matching marker.
        for (const auto& e : *entries) markers += e.deleted && e.id == deleted;
        return Error();
      });
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(markers, 1u);
}

// Two clients compact at the same time, one having seen a deletion and the
// other not: the deletion must survive.
TEST_F(ManifestTest, CompactionsFromDifferentViewsKeepADeletion) {
  auto setup = Open("setup");
  auto s = (*setup)->Put(ctx_, {{"type", "t"}}, Json("S"));
  ASSERT_TRUE(setup->Flush().ok());
  auto t = (*setup)->Put(ctx_, {{"type", "t"}}, Json("T"));
  ASSERT_TRUE(setup->Flush().ok());

  auto a = Open("a");
  auto b = Open("b");
  EXPECT_EQ(IDs(**b, {{"type", "t"}}).size(), 2u) << "b's view has S";
  ASSERT_TRUE((*a)->Delete(ctx_, *s).ok());
  ASSERT_TRUE(a->Flush().ok());
  // a's compacted content holds the marker, which is newer than S.
  ASSERT_TRUE((*a)->Compact(ctx_).ok());  // view A: S, T and the marker
  ASSERT_TRUE(a->Flush().ok());
  // b's view predates the deletion, so its compacted content still carries S. The marker from a
  // must still win the merge when c loads both.
  ASSERT_TRUE((*b)->Compact(ctx_).ok());  // view B: S and T
  ASSERT_TRUE(b->Flush().ok());

  auto c = Open("c");
  EXPECT_EQ(IDs(**c, {{"type", "t"}}), std::vector<std::string>{*t});
  EXPECT_TRUE((*c)->Get(ctx_, *s, nullptr).error().Is(kNotFound));
}

// The skewed client dates its entries 24 hours ahead. A deletion and a replace issued later by a
// correctly clocked client must still override those entries.
TEST_F(ManifestTest, DeletingAManifestDatedAheadOfTheClockSticks) {
  Options ahead;
  ahead.clock = [] { return Time::Now() + std::chrono::hours(24); };
  auto skewed = Open("skewed", ahead);
  auto id = (*skewed)->Put(ctx_, {{"type", "t"}}, Json(1));
  auto old = (*skewed)->Put(ctx_, {{"type", "r"}}, Json("old"));
  ASSERT_TRUE(skewed->Flush().ok());

  auto a = Open("a");
  ASSERT_TRUE((*a)->Delete(ctx_, *id).ok());
  auto replaced = (*a)->Replace(ctx_, {{"type", "r"}}, Json("new"));
  ASSERT_TRUE(replaced.ok()) << replaced.error().text();
  ASSERT_TRUE(a->Flush().ok());

  auto b = Open("b");
  EXPECT_TRUE((*b)->Get(ctx_, *id, nullptr).error().Is(kNotFound));
  EXPECT_TRUE(IDs(**b, {{"type", "t"}}).empty());
  auto r = (*b)->Find(ctx_, {{"type", "r"}});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->front().id, *replaced);
  // The replacing entry's time lands past the skewed one, here more than 23 hours ahead of now,
  // rather than at the writer's own clock.
  EXPECT_GT(r->front().mod_time, Time::Now() + std::chrono::hours(23));
  EXPECT_NE(*old, *replaced);
}

TEST_F(ManifestTest, MalformedContentsFailOrAreSkippedAsConfigured) {
  {
    auto w = Open("writer");
    ASSERT_TRUE((*w)->Put(ctx_, {{"type", "t"}}, Json(1)).ok());
    ASSERT_TRUE(w->Flush().ok());
    // Stores bytes that cannot be decoded as a manifest content alongside one valid content.
    WriteRawBytes(*w, "this is not gzip");
    ASSERT_TRUE(w->Flush().ok());
  }
  struct Case {
    const char* name;
    std::optional<bool> ignore;
    bool switch_on;  // the repository's ignore_malformed_manifests
    LoadMode mode;
    bool want_ok;
  };
  // When the option is set it decides over the repository switch. kStrict fails regardless of
  // both.
  for (const Case& c : std::vector<Case>{
           {"default", std::nullopt, false, LoadMode::kOrdinary, false},
           {"ignored by option", true, false, LoadMode::kOrdinary, true},
           {"ignored by the repository's switch", std::nullopt, true, LoadMode::kOrdinary, true},
           {"the option wins over the switch", false, true, LoadMode::kOrdinary, false},
           {"strict despite the option", true, false, LoadMode::kStrict, false},
           {"strict despite the switch", std::nullopt, true, LoadMode::kStrict, false},
       }) {
    SCOPED_TRACE(c.name);
    repo::DiagnosticSwitches switches;
    switches.ignore_malformed_manifests = c.switch_on;
    Options o;
    o.ignore_malformed = c.ignore;
    auto r = Open("reader", o, switches);
    auto found = (*r)->Find(ctx_, {{"type", "t"}}, c.mode);
    EXPECT_EQ(found.ok(), c.want_ok) << found.error().text();
    if (found.ok()) {
      EXPECT_EQ(found->size(), 1u);
      ASSERT_FALSE(r->log.empty());
      // The first log line must begin with the skip notice naming the content ID, which starts
      // with "m".
      EXPECT_EQ(r->log.front().rfind("ignoring malformed manifest content m", 0), 0u)
          << r->log.front();
      // Once a content has been skipped, this view refuses strict reads instead of serving a
      // partial set.
      EXPECT_TRUE((*r)->Find(ctx_, {}, LoadMode::kStrict).error().Is(kMalformedContent))
          << "a view that skipped a content does not serve strict reads";
    } else {
      EXPECT_TRUE(found.error().Is(kMalformedContent)) << found.error().text();
    }
  }
}

// A Find racing with a Flush sees every manifest put before it started,
// whether it is still pending or already committed.
TEST_F(ManifestTest, FindDuringFlushMissesNothing) {
  auto a = Open("a");
  std::atomic<int> published{0};
  std::vector<std::string> ids(300);
  std::atomic<bool> missed{false};
  std::thread writer([&] {
    for (int i = 0; i < 300; i++) {
      auto id = (*a)->Put(ctx_, {{"type", "t"}}, Json(i));
      ASSERT_TRUE(id.ok());
      ids[i] = *id;
      // The count is published after ids[i] is written and before the flush. Any Find that starts
      // afterwards must already see that manifest, whether it is pending or committed.
      published.store(i + 1);
      ASSERT_TRUE((*a)->Flush(ctx_).ok());
    }
  });
  while (published.load() < 300 && !missed) {
    // `before` is read ahead of Find, so a result shorter than it means Find missed an entry that
    // was put before it began.
    const int before = published.load();
    auto found = (*a)->Find(ctx_, {{"type", "t"}});
    ASSERT_TRUE(found.ok());
    if (found->size() < static_cast<size_t>(before)) missed = true;
  }
  writer.join();
  EXPECT_FALSE(missed);
}

TEST_F(ManifestTest, ReadOnlyStoreRefusesWrites) {
  auto w = Open("w");
  ASSERT_TRUE((*w)->Put(ctx_, {{"type", "t"}}, Json(1)).ok());
  ASSERT_TRUE(w->Flush().ok());
  auto repo = repo_.Open("ro", /*read_only=*/true);
  auto writer = repo->NewWriter(ctx_, {});
  ASSERT_TRUE(writer.ok());
  // ForWriter with default options. The read-only flag comes from the repository opened with
  // read_only set.
  auto store = Manager::ForWriter(**writer);
  EXPECT_EQ(IDs(*store, {{"type", "t"}}).size(), 1u);
  EXPECT_TRUE(store->Put(ctx_, {{"type", "t"}}, Json(2)).error().Is(kReadOnly));
}

TEST(ManifestContentTest, ParsesEntriesAndRejectsMalformedDocuments) {
  struct Case {
    std::string json;
    std::string want;  // the error text, or "n entries"
  };
  const std::string entry =
      R"({"id":"a","labels":{"type":"t"},"modified":"2024-01-02T03:04:05.5Z","data":{"x":1}})";
  // Field names match regardless of case and unknown fields are ignored. A null "entries" yields
  // zero entries, and two spellings of the same field are refused.
  for (const Case& c : std::vector<Case>{
           {R"({"entries":[)" + entry + "]}", "1 entries"},
           {R"({"ENTRIES":[)" + entry + R"(],"other":1})", "1 entries"},
           {R"({"entries":null})", "0 entries"},
           {R"({"entries":[],"Entries":[]})", "repeated Entries field"},
           {R"({"entries":{}})", "unexpected token; wanted array, got object"},
           {R"([1])", "unexpected token; wanted object, got array"},
           {R"({"entries":[1]})", "decoding array element: not an object: number"},
           {R"({"entries":[{"labels":{}}]})", "decoding array element: missing field id"},
           {R"({"entries":[{"id":"a","labels":{"type":3}}]})",
            "decoding array element: label \"type\" is not a string"},
       }) {
    auto got = ParseEntries(c.json);
    EXPECT_EQ(got.ok() ? std::to_string(got->size()) + " entries" : got.error().text(), c.want)
        << c.json;
  }
  auto one = ParseEntries(R"({"entries":[)" + entry + "]}");
  ASSERT_TRUE(one.ok());
  // "data" keeps the raw JSON text of the payload.
  EXPECT_EQ(one->front().data, R"({"x":1})");
  // Fractional seconds survive parsing and printing back.
  EXPECT_EQ(one->front().modified.Rfc3339Utc(), "2024-01-02T03:04:05.5Z");
  // A truncated document fails to parse.
  EXPECT_TRUE(ParseEntries(R"({"entries":[)").failed());
}

}  // namespace
}  // namespace tavro::manifest
