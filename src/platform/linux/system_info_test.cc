/*
 * Tests the Linux system queries and the user folders. Environment cases use ScopedEnv to set or
 * unset variables and restore them at scope end. Power supply cases build sysfs-like trees in
 * temporary folders. The fake system bus tests are in the OnFakeSystemBus fixture, which skips
 * unless InSession sees VELMORA_IN_SYSTEM_BUS_SESSION; ReadsUPowerAndNetworkManagerOnSystemBus
 * asks RunSelfInSession to run them with that marker and a system bus. Other tests point
 * DBUS_SYSTEM_BUS_ADDRESS at a silent or a missing socket.
 */
#include "platform/system_info.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "platform/folders.h"
#include "platform/linux/system_bus.h"
#include "platform/linux/system_info_internal.h"
#include "testing/session_bus.h"

namespace velmora::platform {
namespace {

using linux_internal::kGioTimedOut;
using testing::FakeService;
using testing::InSession;
using testing::RunSelfInSession;
using testing::TempDir;
namespace fs = std::filesystem;

// Sets environment variables for one scope and restores them afterwards.
class ScopedEnv {
 public:
  // Only the first Set of a name records its earlier value, so setting one variable twice still
  // restores the value from before the scope. nullopt unsets the variable.
  void Set(const char* name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Puts back every variable touched in the scope, unsetting those that were absent before.
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  // Keyed by variable name; nullopt marks a variable that was unset before the scope.
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(SystemInfo, PlatformNames) {
  EXPECT_STREQ(PlatformName(), "linux");
#if defined(__x86_64__)
  // Only the x86_64 name is checked; other architectures just compile past this.
  EXPECT_EQ(PlatformWithArch(), "linux-amd64");
#endif
  EXPECT_TRUE(MeteredSupported());
}

TEST(SystemInfo, UiLocaleTakesFirstSetVariable) {
  using V = std::optional<std::string>;
  struct Case {
    V lc_all, lc_messages, lang;
    std::string want;
  };
  // Empty LC_ALL and LC_MESSAGES count as unset, so LANG decides. The C row shows LC_ALL deciding
  // even when it names the C locale.
  const std::vector<Case> cases = {
      {"tr_TR.UTF-8", "en_US.UTF-8", "de_DE.UTF-8", "tr_TR"},
      {std::nullopt, "en_GB.ISO-8859-1", "tr_TR.UTF-8", "en_GB"},
      {"", "", "tr_TR.UTF-8", "tr_TR"},
      {std::nullopt, std::nullopt, "de_DE@euro", "de_DE"},
      {std::nullopt, std::nullopt, "sr_RS.UTF-8@latin", "sr_RS"},
      {std::nullopt, std::nullopt, "tr", "tr"},
      {std::nullopt, std::nullopt, "C.UTF-8", ""},
      {std::nullopt, std::nullopt, "POSIX", ""},
      {"C", "tr_TR.UTF-8", "tr_TR.UTF-8", ""},  // LC_ALL wins, even as C
      {std::nullopt, std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // A fresh ScopedEnv per row puts all three variables back when the row ends, so later tests
    // see the original environment.
    ScopedEnv env;
    env.Set("LC_ALL", c.lc_all);
    env.Set("LC_MESSAGES", c.lc_messages);
    env.Set("LANG", c.lang);
    EXPECT_EQ(UiLocale(), c.want) << c.lc_all.value_or("-") << " " << c.lc_messages.value_or("-")
                                  << " " << c.lang.value_or("-");
  }
}

TEST(SystemInfo, HostAndUserNames) {
  std::ifstream in("/proc/sys/kernel/hostname");
  std::string host;
  std::getline(in, host);
  EXPECT_EQ(HostName(), host);
  EXPECT_FALSE(UserName().empty());
  // USER is changed after the real lookup and the result must still differ, showing the password
  // database comes first. This holds as long as the account is not named someone-else.
  ScopedEnv env;  // the user database wins over the environment
  env.Set("USER", "someone-else");
  EXPECT_NE(UserName(), "someone-else");
}

TEST(Folders, XdgVariablesWithFallbacks) {
  using V = std::optional<std::string>;
  struct Case {
    V xdg_config, xdg_cache, home;
    std::string want_config, want_cache;
  };
  // The rows expect empty XDG values to count as unset, relative ones to be ignored, and a
  // trailing slash on HOME not to be doubled.
  const std::vector<Case> cases = {
      {"/x/conf", "/x/cache", "/home/ayse", "/x/conf", "/x/cache"},
      {std::nullopt, std::nullopt, "/home/ayse", "/home/ayse/.config", "/home/ayse/.cache"},
      {"", "", "/home/ayse/", "/home/ayse/.config", "/home/ayse/.cache"},
      {"relative/conf", "cache", "/home/ayse", "/home/ayse/.config", "/home/ayse/.cache"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.Set("XDG_CONFIG_HOME", c.xdg_config);
    env.Set("XDG_CACHE_HOME", c.xdg_cache);
    env.Set("HOME", c.home);
    EXPECT_EQ(UserConfigDir(), c.want_config);
    EXPECT_EQ(UserCacheDir(), c.want_cache);
  }
}

// With HOME unset, the folders must still be absolute and end in .config and .cache. The exact
// home is not compared, since it depends on the account.
TEST(Folders, UserDatabaseWhenHomeIsUnset) {
  ScopedEnv env;
  env.Set("XDG_CONFIG_HOME", std::nullopt);
  env.Set("XDG_CACHE_HOME", std::nullopt);
  env.Set("HOME", std::nullopt);
  std::string config = UserConfigDir();
  ASSERT_FALSE(config.empty());
  EXPECT_TRUE(fs::path(config).is_absolute());
  EXPECT_EQ(fs::path(config).filename(), ".config");
  EXPECT_EQ(fs::path(UserCacheDir()).filename(), ".cache");
}

// --- Power supply folders as the kernel lays them out.

void Supply(const fs::path& root, const std::string& name,
            const std::map<std::string, std::string>& files) {
  // Each value is written with a trailing newline, as in sysfs, so ReadTrimmed's trimming is
  // exercised.
  fs::create_directories(root / name);
  for (const auto& [file, value] : files) std::ofstream(root / name / file) << value << "\n";
}

TEST(Power, PowerSupplyTable) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    bool on_battery;
  };
  const std::vector<Case> cases = {
      {"no supplies (desktop, container)", [](const fs::path&) {}, false},
      {"laptop unplugged",
       [](const fs::path& r) {
         Supply(r, "AC", {{"type", "Mains"}, {"online", "0"}});
         Supply(r, "BAT0", {{"type", "Battery"}, {"status", "Discharging"}});
       },
       true},
      {"laptop plugged in",
       [](const fs::path& r) {
         Supply(r, "AC", {{"type", "Mains"}, {"online", "1"}});
         Supply(r, "BAT0", {{"type", "Battery"}, {"status", "Charging"}});
       },
       false},
      {"mains online wins over a battery reading discharging",
       [](const fs::path& r) {
         // BAT0 is created before ADP1, so whichever order the directory listing takes, this case
         // tests that mains wins.
         Supply(r, "BAT0", {{"type", "Battery"}, {"status", "Discharging"}});
         Supply(r, "ADP1", {{"type", "Mains"}, {"online", "1"}});
       },
       false},
      {"battery full on a machine without a mains entry",
       [](const fs::path& r) {
         Supply(r, "BAT0", {{"type", "Battery"}, {"status", "Full"}});
       },
       false},
      {"a wireless mouse battery does not count",
       [](const fs::path& r) {
         // Discharging, but scope Device excludes it, so the result stays false.
         Supply(r, "hidpp_battery_0",
                {{"type", "Battery"}, {"scope", "Device"}, {"status", "Discharging"}});
       },
       false},
      {"unreadable status",
       [](const fs::path& r) {
         // With no status file the status reads as empty, which is not Discharging.
         Supply(r, "BAT0", {{"type", "Battery"}});
       },
       false},
  };
  for (const auto& c : cases) {
    // Each row gets its own temporary folder, so supplies from earlier rows do not mix in.
    TempDir dir;
    c.make(dir.path());
    EXPECT_EQ(linux_internal::PowerSupplyOnBattery(dir.path()), c.on_battery) << c.what;
  }
  // A missing root reads as no supplies: false.
  EXPECT_FALSE(linux_internal::PowerSupplyOnBattery("/nonexistent/power_supply"));
}

// --- The system bus, faked by a private bus the test starts.

TEST(Power, ReadsUPowerAndNetworkManagerOnSystemBus) {
  // Success is an empty string; any text RunSelfInSession returns becomes the failure message.
  EXPECT_EQ(RunSelfInSession({.filter = "OnFakeSystemBus.*",
                              .marker = "VELMORA_IN_SYSTEM_BUS_SESSION",
                              .bare = true,
                              .also_system_bus = true}),
            "");
}

// The socket listens but nothing ever accepts or answers, so the client can connect while D-Bus
// authentication never gets a reply. The read must end with kGioTimedOut near the 200 ms limit
// instead of hanging.
TEST(Power, SilentSystemBusEndsAtTimeLimit) {
  TempDir dir;
  std::string socket_path = dir.path() + "/bus";
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);  // accepts connections, never speaks

  ScopedEnv env;
  env.Set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + socket_path);
  auto value = linux_internal::ReadSystemBusProperty("org.freedesktop.UPower", "/", "x", "y",
                                                     std::chrono::milliseconds(200));
  ::close(fd);
  ASSERT_TRUE(value.failed());
  EXPECT_TRUE(value.error().Is(kGioTimedOut)) << value.error().text();
}

// No socket exists at that path, so both queries give nullopt and MeteredNetwork falls back to
// false.
TEST(Power, MissingSystemBusReadsAsMainsAndUnmetered) {
  ScopedEnv env;
  env.Set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket");
  EXPECT_EQ(linux_internal::UPowerOnBattery(), std::nullopt);
  EXPECT_EQ(linux_internal::NetworkManagerMetered(), std::nullopt);
  EXPECT_FALSE(MeteredNetwork());
}

class OnFakeSystemBus : public ::testing::Test {
 protected:
  void SetUp() override {
    // Outside the run started by ReadsUPowerAndNetworkManagerOnSystemBus, the fixture skips its
    // tests.
    if (!InSession("VELMORA_IN_SYSTEM_BUS_SESSION")) GTEST_SKIP() << "runs inside its driver";
  }
};

TEST_F(OnFakeSystemBus, UPowerOnBatteryIsFollowed) {
  // Nobody serves UPower yet: unknown.
  EXPECT_EQ(linux_internal::UPowerOnBattery(), std::nullopt);

  std::atomic<bool> on_battery{true};
  // The callback reads on_battery at every Get, so changing the flag changes the next answer
  // without registering again. The flag is atomic so the callback may read it from any thread.
  FakeService upower("org.freedesktop.UPower", "/org/freedesktop/UPower",
                     R"(<node><interface name="org.freedesktop.UPower">
           <property name="OnBattery" type="b" access="read"/>
         </interface></node>)",
                     [&](const char*) { return g_variant_new_boolean(on_battery.load()); });
  ASSERT_TRUE(upower.owned());
  EXPECT_EQ(linux_internal::UPowerOnBattery(), true);
  // OnBattery follows UPower here, whatever the machine's own power_supply folders say.
  EXPECT_TRUE(OnBattery());
  on_battery = false;
  EXPECT_EQ(linux_internal::UPowerOnBattery(), false);
  EXPECT_FALSE(OnBattery());
}

TEST_F(OnFakeSystemBus, NetworkManagerMeteredTable) {
  EXPECT_EQ(linux_internal::NetworkManagerMetered(), std::nullopt);

  std::atomic<uint32_t> metered{0};
  FakeService nm("org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager",
                 R"(<node><interface name="org.freedesktop.NetworkManager">
           <property name="Metered" type="u" access="read"/>
         </interface></node>)",
                 [&](const char*) { return g_variant_new_uint32(metered.load()); });
  ASSERT_TRUE(nm.owned());
  // Each NetworkManager value with its expected result: 1 and 3 count as metered, and 0, 2 and 4
  // do not.
  const std::map<uint32_t, bool> table = {{0, false}, {1, true}, {2, false}, {3, true}, {4, false}};
  for (const auto& [value, want] : table) {
    metered = value;
    EXPECT_EQ(MeteredNetwork(), want) << "Metered=" << value;
  }
}

}  // namespace
}  // namespace velmora::platform
