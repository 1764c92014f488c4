/*
 * Tests the Linux credential store against a real gnome-keyring, a session bus without the Secret
 * Service, and a service that never answers. Each driver test re-runs this binary inside a private
 * session bus through RunSelfInSession, filtered to one fixture group and marked by an environment
 * variable. It passes only when RunSelfInSession returns an empty string. Each group's SetUp skips
 * unless its marker is present, so in a normal run only the drivers and the overlong-secret test
 * do real work.
 */
#include "platform/credentials.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "testing/session_bus.h"

namespace velmora::platform {
namespace {

using testing::InSession;
using testing::RunSelfInSession;
using testing::SessionOptions;

const std::string kProduct = VELMORA_PRODUCT_ID;
// Targets look like "<product id>:<account>", e.g. "<product id>:token".
std::string Target(const std::string& account) { return kProduct + ":" + account; }

// --- Drivers: each runs a group below inside its own private session bus.

TEST(Credentials, WorkAgainstRealKeyring) {
  EXPECT_EQ(RunSelfInSession({.filter = "InKeyringSession.*",
                              .marker = "VELMORA_IN_KEYRING_SESSION",
                              .keyring = true}),
            "");
}

TEST(Credentials, FailFastWithoutSecretService) {
  EXPECT_EQ(RunSelfInSession(
                {.filter = "NoSecretService.*", .marker = "VELMORA_IN_BARE_SESSION", .bare = true}),
            "");
}

TEST(Credentials, TimeOutWhenSecretServiceIsSilent) {
  EXPECT_EQ(
      RunSelfInSession(
          {.filter = "SilentSecretService.*", .marker = "VELMORA_IN_BARE_SESSION", .bare = true}),
      "");
}

TEST(Credentials, RefuseOverlongSecretBeforeAnyCall) {
  // One byte over the limit; no session bus is set up here, so this passes only because the size
  // check comes before any bus call.
  Error err = WriteCredential(Target("x"), "x", std::string(kMaxCredentialSecret + 1, 'a'));
  EXPECT_TRUE(err.Is(kCredentialTooLong)) << err.text();
}

// --- Inside a session with an unlocked gnome-keyring.

class InKeyringSession : public ::testing::Test {
 protected:
  void SetUp() override {
    // Outside its driver the marker is absent, so the group is skipped instead of touching the
    // user's real keyring.
    if (!InSession("VELMORA_IN_KEYRING_SESSION")) GTEST_SKIP() << "runs inside its driver";
  }
};

// What other Secret Service clients see: the items with this target.
struct Item {
  std::string label, user;
};
// Searches with a schema built independently of the code under test, so the checks show what
// another client sees and are not tied to Schema().
std::vector<Item> ItemsOf(const std::string& target) {
  // The schema as another program would declare it, by the product name.
  SecretSchema schema{};
  schema.name = kProduct.c_str();
  schema.attributes[0] = {"target", SECRET_SCHEMA_ATTRIBUTE_STRING};
  schema.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
  std::vector<Item> items;
  GError* err = nullptr;
  GList* found = secret_password_search_sync(&schema, SECRET_SEARCH_ALL, nullptr, &err, "target",
                                             target.c_str(), nullptr);
  if (err != nullptr) {
    ADD_FAILURE() << err->message;
    g_error_free(err);
    return items;
  }
  for (GList* it = found; it != nullptr; it = it->next) {
    auto* r = SECRET_RETRIEVABLE(it->data);
    GHashTable* attrs = secret_retrievable_get_attributes(r);
    gchar* label = secret_retrievable_get_label(r);
    auto* user = static_cast<const char*>(g_hash_table_lookup(attrs, "user"));
    // A missing label or user reads as an empty string so the comparisons still run.
    items.push_back({label ? label : "", user ? user : ""});
    g_free(label);
    g_hash_table_unref(attrs);
  }
  g_list_free_full(found, g_object_unref);
  return items;
}

TEST_F(InKeyringSession, SecretsRoundTripExactly) {
  struct Case {
    std::string account, secret;
  };
  // The cases cover ASCII, multibyte UTF-8, an embedded NUL and newline (20 bytes in all), the
  // largest allowed size and the empty secret.
  const std::vector<Case> cases = {
      {"token", "d3adbeef-token"},
      {"s3:12", "şifre ĞÜŞİÖÇ ğüşıöç €🔑"},
      {"parola:12", std::string("with\0nul and\nnewline", 20)},
      {"parola:7", std::string(kMaxCredentialSecret, 'z')},
      {"parola:8", ""},
  };
  for (const auto& c : cases) {
    // Every write finishes before any read, so each read also shows that later writes to other
    // targets left it intact.
    ASSERT_TRUE(WriteCredential(Target(c.account), c.account, c.secret).ok()) << c.account;
  }
  for (const auto& c : cases) {
    auto got = ReadCredential(Target(c.account));
    ASSERT_TRUE(got.ok()) << got.error().text();
    ASSERT_TRUE(got->has_value()) << c.account;
    EXPECT_EQ(**got, c.secret) << c.account;
  }
  // Checks that one item exists for the target, with the user name and the label built by Label.
  auto items = ItemsOf(Target("parola:12"));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].user, "parola:12");
  EXPECT_EQ(items[0].label, "Velmora Yedekleme (parola:12)");
}

TEST_F(InKeyringSession, OtherClientsFindTheItemByTarget) {
  ASSERT_TRUE(WriteCredential(Target("s3:3"), "s3:3", "görünür").ok());
  // The secret-tool command-line client finds the item by its target attribute alone, with no user
  // attribute given.
  std::string command = "secret-tool lookup target '" + Target("s3:3") + "'";
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256] = {};
  // Reads at most 255 bytes, enough for this short secret.
  size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  EXPECT_EQ(std::string(buf, n), "görünür");
}

TEST_F(InKeyringSession, WriteReplacesEvenUnderAnotherUserName) {
  const std::string t = Target("token");
  ASSERT_TRUE(WriteCredential(t, "token", "first").ok());
  ASSERT_TRUE(WriteCredential(t, "token", "second").ok());
  EXPECT_EQ(ReadCredential(t)->value_or(""), "second");
  // Rewriting under the same user name leaves one item, not two.
  ASSERT_EQ(ItemsOf(t).size(), 1u);

  ASSERT_TRUE(WriteCredential(t, "someone-else", "third").ok());
  EXPECT_EQ(ReadCredential(t)->value_or(""), "third");
  auto items = ItemsOf(t);
  // The write under "someone-else" stored a new item and ClearOtherUsers removed the one under
  // "token".
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].user, "someone-else");
}

TEST_F(InKeyringSession, MissingAndDeletedReadAsNone) {
  const std::string t = Target("parola:99");
  auto missing = ReadCredential(t);
  ASSERT_TRUE(missing.ok()) << missing.error().text();
  EXPECT_FALSE(missing->has_value());
  // Deleting a target that was never stored still succeeds.
  EXPECT_TRUE(DeleteCredential(t).ok());  // deleting what is not there

  ASSERT_TRUE(WriteCredential(t, "parola:99", "gone soon").ok());
  ASSERT_TRUE(WriteCredential(Target("parola:98"), "parola:98", "stays").ok());
  ASSERT_TRUE(DeleteCredential(t).ok());
  auto after = ReadCredential(t);
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(after->has_value());
  // Deleting one target leaves a neighbouring target's item untouched.
  EXPECT_EQ(ReadCredential(Target("parola:98"))->value_or(""), "stays");
  EXPECT_TRUE(DeleteCredential(t).ok());
}

// Six threads each use their own account (s3:100 to s3:105) and run three write-read rounds, then
// a delete, each call with its own loop.
TEST_F(InKeyringSession, WorkFromManyThreadsWithoutMainLoop) {
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so problems needs no lock; an empty slot means that
  // thread succeeded.
  std::vector<std::string> problems(6);
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([i, &problems] {
      std::string account = "s3:" + std::to_string(100 + i);
      std::string secret = "gizli-" + std::to_string(i);
      for (int round = 0; round < 3; ++round) {
        if (Error e = WriteCredential(Target(account), account, secret); e.failed()) {
          problems[i] = e.text();
          return;
        }
        auto got = ReadCredential(Target(account));
        if (got.failed() || got->value_or("") != secret) {
          problems[i] = "read back wrong value";
          return;
        }
      }
      if (Error e = DeleteCredential(Target(account)); e.failed()) problems[i] = e.text();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& p : problems) EXPECT_EQ(p, "");
}

// --- Inside a session bus on which nothing provides the Secret Service.

class NoSecretService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InSession("VELMORA_IN_BARE_SESSION")) GTEST_SKIP() << "runs inside its driver";
  }
};

// The secret is checked against the error text so the message can be shown or logged without
// exposing it.
TEST_F(NoSecretService, EveryCallFailsAtOnceAndNamesTheCause) {
  const std::string secret = "never-in-a-message-1234";
  Error write = WriteCredential(Target("token"), "token", secret);
  ASSERT_TRUE(write.failed());
  // Unavailable, not timed out: the call did not wait for the time limit.
  EXPECT_TRUE(write.Is(kCredentialStoreUnavailable)) << write.text();
  EXPECT_EQ(write.text().find(secret), std::string::npos);

  auto read = ReadCredential(Target("token"));
  ASSERT_TRUE(read.failed());
  EXPECT_TRUE(read.error().Is(kCredentialStoreUnavailable)) << read.error().text();

  Error del = DeleteCredential(Target("token"));
  // Delete goes through the same error mapping as write and read.
  EXPECT_TRUE(del.Is(kCredentialStoreUnavailable)) << del.text();
}

// A Secret Service that takes every call and never answers, as a keyring
// waiting on an unlock prompt does.
class SilentSecretService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InSession("VELMORA_IN_BARE_SESSION")) GTEST_SKIP() << "runs inside its driver";
    GError* err = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    ASSERT_NE(address, nullptr);
    // A second connection of its own to the session bus, on which this fixture claims the Secret
    // Service name.
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    g_free(address);
    ASSERT_NE(bus_, nullptr) << err->message;
    // The filter is installed before the name is requested, so no call to the claimed name can be
    // answered.
    g_dbus_connection_add_filter(bus_, SwallowCalls, nullptr, nullptr);
    // Once this connection owns org.freedesktop.secrets, libsecret sends its calls here, where
    // they are dropped.
    GVariant* r = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
    ASSERT_NE(r, nullptr) << err->message;
    g_variant_unref(r);
  }
  void TearDown() override {
    if (bus_ != nullptr) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
  }
  static GDBusMessage* SwallowCalls(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                    gpointer) {
    // Returning null after releasing the message drops incoming method calls, so callers get no
    // reply and wait until their time limit; signals and outgoing traffic pass unchanged.
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      g_object_unref(message);
      return nullptr;
    }
    return message;
  }
  GDBusConnection* bus_ = nullptr;
};

TEST_F(SilentSecretService, CallsEndAtTheirTimeLimit) {
  // A short limit keeps the test quick, and each of the three calls must still end with
  // kCredentialTimedOut.
  const std::chrono::milliseconds limit{300};
  const std::string secret = "never-in-a-message-5678";
  for (int round = 0; round < 2; ++round) {  // a cancelled call leaves nothing stuck
    Error write = WriteCredential(Target("token"), "token", secret, limit);
    EXPECT_TRUE(write.Is(kCredentialTimedOut)) << write.text();
    EXPECT_EQ(write.text().find(secret), std::string::npos);
    auto read = ReadCredential(Target("token"), limit);
    ASSERT_TRUE(read.failed());
    EXPECT_TRUE(read.error().Is(kCredentialTimedOut)) << read.error().text();
    EXPECT_TRUE(DeleteCredential(Target("token"), limit).Is(kCredentialTimedOut));
  }
}

}  // namespace
}  // namespace velmora::platform
