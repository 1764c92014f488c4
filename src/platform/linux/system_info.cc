/*
 * Linux answers for the platform queries: power state, metered network, UI locale, host name and
 * user name. Power and metering first ask UPower and NetworkManager over the system bus, each with
 * a two-second limit. When UPower gives no answer, power falls back to the kernel's power_supply
 * folders; an unanswered metered query counts as not metered. The locale comes from the
 * environment, and the user name comes from it only when the password database gives no name.
 */
#include "platform/system_info.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "common/strings.h"
#include "platform/linux/system_bus.h"
#include "platform/linux/system_info_internal.h"

namespace velmora::platform {

namespace linux_internal {

namespace {

constexpr std::chrono::milliseconds kSystemBusTimeout{2000};

// NetworkManager's NMMetered values: 1 yes, 3 guessed yes; 2 and 4 are
// (guessed) no, 0 unknown.
constexpr uint32_t kMeteredYes = 1;
constexpr uint32_t kMeteredGuessYes = 3;

// A missing or unreadable file reads as empty, so the comparisons below simply fail.
std::string ReadTrimmed(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return std::string(TrimSpace(text));
}

}  // namespace

std::optional<bool> UPowerOnBattery() {
  auto value = ReadSystemBusProperty("org.freedesktop.UPower", "/org/freedesktop/UPower",
                                     "org.freedesktop.UPower", "OnBattery", kSystemBusTimeout);
  // A value of any other type is treated as no answer.
  if (value.failed() || !g_variant_is_of_type(value->get(), G_VARIANT_TYPE_BOOLEAN)) {
    return std::nullopt;
  }
  return g_variant_get_boolean(value->get()) != FALSE;
}

// An online mains supply ends the scan with false whatever the folder order, while a discharging
// battery only sets a flag. So "BAT0 Discharging, ADP1 online" still gives false. An unreadable
// root leaves the loop empty (ec absorbs the error) and gives false.
bool PowerSupplyOnBattery(const std::string& root) {
  std::error_code ec;
  bool discharging = false;
  for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
    const auto& dir = entry.path();
    std::string type = ReadTrimmed(dir / "type");
    if (type == "Mains") {
      if (ReadTrimmed(dir / "online") == "1") return false;
    } else if (type == "Battery") {
      // A battery without a scope file reads "" and counts as a system battery.
      if (ReadTrimmed(dir / "scope") == "Device") continue;
      if (ReadTrimmed(dir / "status") == "Discharging") discharging = true;
    }
  }
  return discharging;
}

std::string LocaleName(std::string_view value) {
  // Cuts at the first '.' or '@': "sr_RS.UTF-8@latin" gives "sr_RS" and "de_DE@euro" gives
  // "de_DE". With neither character, npos keeps the whole value, so "tr" stays "tr". The C check
  // runs after the cut, so "C.UTF-8" gives "".
  size_t end = value.find_first_of(".@");
  std::string_view name = value.substr(0, end);
  if (name == "C" || name == "POSIX") return "";
  return std::string(name);
}

std::optional<bool> NetworkManagerMetered() {
  auto value =
      ReadSystemBusProperty("org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager",
                            "org.freedesktop.NetworkManager", "Metered", kSystemBusTimeout);
  if (value.failed() || !g_variant_is_of_type(value->get(), G_VARIANT_TYPE_UINT32)) {
    return std::nullopt;
  }
  uint32_t metered = g_variant_get_uint32(value->get());
  // 0, 2, 4 and any other value give false.
  return metered == kMeteredYes || metered == kMeteredGuessYes;
}

}  // namespace linux_internal

const char* PlatformName() { return "linux"; }

std::string PlatformWithArch() {
#if defined(__x86_64__)
  return "linux-amd64";
#elif defined(__aarch64__)
  return "linux-arm64";
#elif defined(__i386__)
  return "linux-386";
#elif defined(__arm__)
  return "linux-arm";
#else
#error "unknown architecture: name it here"
#endif
}

bool OnBattery() {
  // Only a definite UPower answer is used; nullopt falls through to sysfs.
  if (auto upower = linux_internal::UPowerOnBattery()) return *upower;
  return linux_internal::PowerSupplyOnBattery("/sys/class/power_supply");
}

bool MeteredSupported() { return true; }

bool MeteredNetwork() { return linux_internal::NetworkManagerMetered().value_or(false); }

std::string UiLocale() {
  // The first variable that is set and non-empty decides, even when it names C. Empty ones are
  // skipped as if unset.
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] != '\0') return linux_internal::LocaleName(value);
  }
  return "";
}

std::string HostName() {
  char buf[256] = {};
  // One byte less than the buffer is passed, so the zeroed last byte still ends the string even if
  // a long name is cut off without a terminator.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string UserName() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when there is no fixed limit; 16384 bytes are used then.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr) {
    return found->pw_name;
  }
  // Reached only when the lookup by effective uid fails or finds no entry.
  for (const char* variable : {"USER", "LOGNAME"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] != '\0') return value;
  }
  return "";
}

}  // namespace velmora::platform
