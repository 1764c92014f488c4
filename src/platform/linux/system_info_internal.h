// Pieces of system_info.cc that tests drive directly.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform::linux_internal {

// UPower's OnBattery over the system bus; nullopt when UPower or the bus is
// not there or does not answer quickly.
std::optional<bool> UPowerOnBattery();

// NetworkManager's Metered over the system bus: true for "yes" and "guessed
// yes"; nullopt when NetworkManager or the bus is not there.
std::optional<bool> NetworkManagerMetered();

// The power state read from a power_supply class folder (normally
// /sys/class/power_supply): false when any mains supply is online, else true
// when a system battery is discharging, else false. Batteries of devices
// (scope "Device", e.g. a wireless mouse) do not count.
bool PowerSupplyOnBattery(const std::string& root);

// A locale name from the environment form: "tr_TR.UTF-8@euro" -> "tr_TR";
// "C" and "POSIX" (with any encoding) -> "".
std::string LocaleName(std::string_view value);

}  // namespace velmora::platform::linux_internal
