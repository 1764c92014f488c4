// Facts about the machine and the session that the agent reports or obeys.
#pragma once

#include <string>

namespace velmora::platform {

// "linux" or "windows": what the state reports and the panel is told.
const char* PlatformName();
// Platform text with architecture, e.g. "linux-amd64", for the panel.
std::string PlatformWithArch();

// True only when the machine is known to run on battery; unknown reads as
// mains power. Linux: UPower's OnBattery on the system bus, else the kernel's
// power_supply class (mains online -> false; a system battery discharging ->
// true). Takes up to about 4 s when the system bus does not answer.
bool OnBattery();

// Whether this platform can tell a metered connection (Linux: always), and
// whether the current one is metered (unknown reads as not metered). Linux:
// NetworkManager's Metered property, read fresh on every call (no main loop
// needed); without NetworkManager the connection reads as not metered.
bool MeteredSupported();
bool MeteredNetwork();

// The user's interface locale, e.g. "tr_TR" or "en_US" ("" when unknown).
// Linux: the first non-empty of LC_ALL, LC_MESSAGES and LANG, without
// encoding and modifier; "C" and "POSIX" read as unknown.
std::string UiLocale();

// The computer's host name ("" when unknown).
std::string HostName();
// The signed-in user's login name ("" when unknown).
std::string UserName();

}  // namespace velmora::platform
