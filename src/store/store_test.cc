/*
 * Tests the settings store against a fresh temporary folder per test, with the panel URL variable
 * cleared. It covers the defaults and folder permissions of a first open, the migration of old
 * layouts, where the panel URL comes from, and the refusal of corrupt files, each integer field's
 * range included. It also covers the saved layout and round trip, a failed save, and the secret
 * account keys.
 */
#include "store/store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "common/json.h"
#include "common/strings.h"
#include "store/config_json.h"

namespace velmora::store {
namespace {

namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent runs and separate tests from sharing files.
    root_ = fs::temp_directory_path() /
            ("store_test_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier aborted run may have left behind.
    fs::remove_all(root_);
    dirs_ = Dirs{(root_ / "data").string(), (root_ / "cache").string(), (root_ / "logs").string()};
    ::unsetenv("VELMORA_PANEL_URL");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Writes raw text without going through Store, so a test can plant any file before Open; the
  // data folder may not exist yet.
  void WriteSettings(const std::string& text) {
    fs::create_directories(dirs_.data);
    std::ofstream(fs::path(dirs_.data) / "ayarlar.json") << text;
  }
  // Returns the exact bytes on disk, so a test can check that a refused file was not rewritten.
  std::string ReadSettings() {
    std::ifstream in(fs::path(dirs_.data) / "ayarlar.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path root_;
  Dirs dirs_;
};

TEST_F(StoreTest, NewStoreHasDefaultsAndWritesNothing) {
  auto st = Store::Open(dirs_, "https://panel.example");
  ASSERT_TRUE(st.ok()) << st.error().text();
  Config c = (*st)->Get();
  EXPECT_TRUE(c.autostart);
  EXPECT_TRUE(c.pause_on_battery);
  EXPECT_TRUE(c.pause_on_metered);
  // The default record is below ver 2, so a first open always runs the migration.
  EXPECT_EQ(c.ver, 2);
  EXPECT_EQ(c.upload_limit_mbps, 0);
  EXPECT_EQ(c.panel_url, "https://panel.example");
  EXPECT_TRUE(c.services.empty());
  // The migrated defaults are not saved: Open never writes.
  EXPECT_FALSE(fs::exists(fs::path(dirs_.data) / "ayarlar.json"));
  for (const auto& d : {dirs_.data, dirs_.cache, dirs_.logs}) {
    // Masking with perms::all drops the set-id and sticky bits, so each folder must be exactly
    // owner read, write and execute.
    EXPECT_EQ(fs::status(d).permissions() & fs::perms::all, fs::perms::owner_all) << d;
  }
}

TEST_F(StoreTest, MigrationTurnsPausesOnOnlyForOldLayouts) {
  // Old layout with both pauses stored as false: the migration turns them on anyway.
  WriteSettings(R"({"ver":1,"pauseOnBattery":false,"pauseOnMetered":false})");
  auto old = Store::Open(dirs_, "u");
  ASSERT_TRUE(old.ok());
  EXPECT_TRUE((*old)->Get().pause_on_battery);
  EXPECT_EQ((*old)->Get().ver, 2);

  // At ver 2 a stored false is kept, and an unknown key does not make the file corrupt.
  WriteSettings(R"({"ver":2,"pauseOnBattery":false,"unknownKey":[1,2]})");
  auto cur = Store::Open(dirs_, "u");
  ASSERT_TRUE(cur.ok());
  EXPECT_FALSE((*cur)->Get().pause_on_battery);
  EXPECT_TRUE((*cur)->Get().autostart) << "absent keys keep their defaults";
}

TEST_F(StoreTest, PanelUrlFromEnvironmentWinsUnlessEmpty) {
  WriteSettings(R"({"ver":2,"panelUrl":"https://stored.example"})");
  ::setenv("VELMORA_PANEL_URL", "", 1);
  EXPECT_EQ((*Store::Open(dirs_, "d"))->Get().panel_url, "https://stored.example");
  ::setenv("VELMORA_PANEL_URL", "http://127.0.0.1:9", 1);
  EXPECT_EQ((*Store::Open(dirs_, "d"))->Get().panel_url, "http://127.0.0.1:9");
  ::unsetenv("VELMORA_PANEL_URL");
  // A stored empty URL falls back to the default passed to Open, here "d".
  WriteSettings(R"({"ver":2,"panelUrl":""})");
  EXPECT_EQ((*Store::Open(dirs_, "d"))->Get().panel_url, "d");
}

TEST_F(StoreTest, CorruptFileIsReportedAndLeftUntouched) {
  // Invalid JSON, a string where an integer belongs, a service key that is not a number, an
  // unreadable last-run time, and a top-level array.
  for (const char* text : {"{not json", R"({"deviceId":"seven"})", R"({"services":{"x":{}}})",
                           R"({"services":{"3":{"lastRun":"yesterday"}}})", "[1,2]"}) {
    WriteSettings(text);
    auto st = Store::Open(dirs_, "u");
    ASSERT_TRUE(st.failed()) << text;
    EXPECT_TRUE(st.error().text().starts_with("ayar dosyası bozuk: ")) << st.error().text();
    // A refused file keeps its exact bytes.
    EXPECT_EQ(ReadSettings(), text);
  }
}

// Crosses every integer field with every value: each pair is either read back as the expected
// number or refused with a message naming the field and its range.
TEST_F(StoreTest, NumbersOutOfTheirFieldsRangeAreCorrupt) {
  // Every integer field of the settings, where it sits in the file ("#"
  // stands for the value), and how to read it back.
  struct Field {
    const char* path;
    const char* doc;
    // Chooses which of the two value columns and which range message apply.
    bool wide;  // int64; else int
    std::function<int64_t(const Config&)> get;
  } fields[] = {
      {"deviceId", R"({"deviceId": #})", true, [](const Config& c) { return c.device_id; }},
      {"ver", R"({"ver": #})", false, [](const Config& c) { return c.ver; }},
      {"uploadLimitMbps", R"({"uploadLimitMbps": #})", true,
       [](const Config& c) { return c.upload_limit_mbps; }},
      {"latest.size", R"({"latest": {"size": #}})", true,
       [](const Config& c) { return c.latest->size; }},
      {"services.5.id", R"({"services": {"5": {"id": #}}})", true,
       [](const Config& c) { return c.services.at(5).id; }},
      {"services.5.schedule.hour", R"({"services": {"5": {"schedule": {"hour": #}}}})", false,
       [](const Config& c) { return c.services.at(5).schedule.hour; }},
      {"services.5.schedule.minute", R"({"services": {"5": {"schedule": {"minute": #}}}})", false,
       [](const Config& c) { return c.services.at(5).schedule.minute; }},
      {"services.5.schedule.weekday", R"({"services": {"5": {"schedule": {"weekday": #}}}})", false,
       [](const Config& c) { return c.services.at(5).schedule.weekday; }},
      {"services.5.lastResults[0].files", R"({"services": {"5": {"lastResults": [{"files": #}]}}})",
       true, [](const Config& c) { return c.services.at(5).last_results.at(0).files; }},
      {"services.5.lastResults[0].bytes", R"({"services": {"5": {"lastResults": [{"bytes": #}]}}})",
       true, [](const Config& c) { return c.services.at(5).last_results.at(0).bytes; }},
      {"services.5.lastResults[0].errors",
       R"({"services": {"5": {"lastResults": [{"errors": #}]}}})", true,
       [](const Config& c) { return c.services.at(5).last_results.at(0).errors; }},
  };
  // The range text that a refusal message quotes for each width.
  const std::string int32_range = "-2147483648 ile 2147483647 arasında bir tam sayı";
  const std::string int64_range =
      "-9223372036854775808 ile 9223372036854775807 arasında bir tam sayı";
  // Both int32 limits and one past each, a value between the widths, both int64 limits, one past
  // the top, the uint64 maximum, and a fraction and exponents that are not integers at all.
  struct Value {
    const char* text;
    std::optional<int64_t> int32;  // what an int field reads; none: refused
    std::optional<int64_t> int64;
    const char* want;  // what a refusal asks for; null: the field's range
  } values[] = {
      {"2147483647", 2147483647, 2147483647, nullptr},
      {"-2147483648", -2147483648LL, -2147483648LL, nullptr},
      {"2147483648", std::nullopt, 2147483648LL, nullptr},
      {"-2147483649", std::nullopt, -2147483649LL, nullptr},
      {"99999999999", std::nullopt, 99999999999LL, nullptr},
      {"9223372036854775807", std::nullopt, INT64_MAX, nullptr},
      {"-9223372036854775808", std::nullopt, INT64_MIN, nullptr},
      {"9223372036854775808", std::nullopt, std::nullopt, nullptr},
      {"18446744073709551615", std::nullopt, std::nullopt, nullptr},
      {"1.5", std::nullopt, std::nullopt, "tam sayı"},
      {"1e300", std::nullopt, std::nullopt, "tam sayı"},
      {"-1e300", std::nullopt, std::nullopt, "tam sayı"},
  };
  for (const Field& f : fields) {
    for (const Value& v : values) {
      std::string doc = f.doc;
      // Each document holds exactly one "#", replaced by the value text.
      doc.replace(doc.find('#'), 1, v.text);
      // For example "2147483648" is read as 2147483648 for deviceId, which is wide, but is refused
      // for ver.
      std::optional<int64_t> accepted = f.wide ? v.int64 : v.int32;
      if (accepted) {
        // Read by the decoder alone: opening would migrate a small "ver".
        Config c;
        Error e = DecodeConfig(doc, c);
        ASSERT_TRUE(e.ok()) << doc << ": " << e.text();
        EXPECT_EQ(f.get(c), *accepted) << doc;
        continue;
      }
      // Refusals go through Open so that the full error text and the untouched file are both
      // checked.
      WriteSettings(doc);
      auto st = Store::Open(dirs_, "u");
      ASSERT_TRUE(st.failed()) << doc;
      // For ver and "1.5" the wanted text is "tam sayı"; for ver and "2147483648" it is the int32
      // range; for deviceId and "9223372036854775808" it is the int64 range.
      std::string want = v.want ? v.want : f.wide ? int64_range : int32_range;
      EXPECT_EQ(st.error().text(),
                StrCat("ayar dosyası bozuk: \"", f.path, "\" alanı ", want, " olmalı"))
          << doc;
      EXPECT_EQ(ReadSettings(), doc);
    }
  }
}

TEST_F(StoreTest, UpdateSavesAtomicallyInKeyOrderAndRoundTrips) {
  auto st = std::move(*Store::Open(dirs_, "https://p"));
  // A time with half a second shows that fractional seconds survive the round trip.
  Time run = *Time::ParseRfc3339("2026-03-01T10:00:00.5Z");
  ASSERT_TRUE(st->Update([&](Config& c) {
                  c.device_id = 9;
                  Service s;
                  s.id = 12;
                  s.name = "Yedek Alanı";
                  s.folders = {"/home/a", "/home/b"};
                  s.schedule = {"daily", 12, 30, 0};
                  s.last_run = run;
                  s.last_results = {{"/home/a", "k1", 3, 10, 0, false, ""}};
                  c.services[12] = s;
                  c.latest = std::make_shared<Update>(Update{"1.3.0", "n", "u", "h", 5, "s"});
                }).ok());
  std::string text = ReadSettings();
  // The atomic write leaves no temporary file behind.
  EXPECT_FALSE(fs::exists(fs::path(dirs_.data) / "ayarlar.json.tmp"));
  // The saved file is owner read and write only.
  EXPECT_EQ(fs::status(fs::path(dirs_.data) / "ayarlar.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Key order and two-space indentation as stored.
  EXPECT_TRUE(text.starts_with("{\n  \"panelUrl\": \"https://p\",\n  \"deviceId\": 9,\n")) << text;
  // Every top-level key, in the order the encoder must write them.
  auto order = {"\"panelUrl\"",        "\"deviceId\"", "\"deviceName\"",     "\"userName\"",
                "\"userEmail\"",       "\"revoked\"",  "\"services\"",       "\"autostart\"",
                "\"latest\"",          "\"ver\"",      "\"pauseOnBattery\"", "\"pauseOnMetered\"",
                "\"uploadLimitMbps\"", "\"lang\""};
  size_t pos = 0;
  for (const char* key : order) {
    // The newline and two spaces match only top-level keys; nested keys are indented further.
    size_t at = text.find(std::string("\n  ") + key);
    ASSERT_NE(at, std::string::npos) << key;
    // Each key must start after the one before it, so the order is strict.
    EXPECT_GT(at, pos) << key;
    pos = at;
  }
  // A different default proves the stored URL is read back rather than replaced.
  auto again = Store::Open(dirs_, "x");
  ASSERT_TRUE(again.ok()) << again.error().text();
  Config c = (*again)->Get();
  ASSERT_EQ(c.services.count(12), 1u);
  EXPECT_EQ(c.services[12].name, "Yedek Alanı");
  EXPECT_EQ(c.services[12].last_run, run);
  EXPECT_EQ(c.services[12].folders.size(), 2u);
  EXPECT_EQ(c.services[12].last_results.at(0).id, "k1");
  ASSERT_TRUE(c.latest);
  EXPECT_EQ(c.latest->version, "1.3.0");
  // Encoding the decoded record must give back the saved text byte for byte.
  EXPECT_EQ(EncodeConfig(c), text) << "decode then encode is the identity";
}

TEST_F(StoreTest, UnwritableFolderReportsButKeepsMemory) {
  auto st = std::move(*Store::Open(dirs_, "p"));
  fs::remove_all(dirs_.data);
  // A plain file now sits where the data folder was, so the save cannot succeed.
  std::ofstream(dirs_.data) << "a file where the folder was";
  Error e = st->Update([](Config& c) { c.device_name = "laptop"; });
  EXPECT_TRUE(e.failed());
  // The failed save leaves the change in memory.
  EXPECT_EQ(st->Get().device_name, "laptop");
}

TEST(SecretTest, AccountKeys) {
  // Id 0 means no service and leaves the bare name.
  EXPECT_EQ(SecretAccount("token", 0), "token");
  EXPECT_EQ(SecretAccount("parola", 7), "parola:7");
  EXPECT_EQ(SecretAccount("s3", 12), "s3:12");
}

}  // namespace
}  // namespace velmora::store
