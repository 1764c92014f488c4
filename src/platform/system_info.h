// Facts about the machine and the session that the agent reports or obeys.
#pragma once

#include <string>

namespace velmora::platform {

// "linux" or "windows": what the state reports and the panel is told.
const char* PlatformName();
// Platform text with architecture, e.g. "linux-amd64", for the panel.
std::string PlatformWithArch();

// True only when the machine is known to run on battery; unknown reads as
// mains power.
bool OnBattery();

// Whether this platform can tell a metered connection, and whether the
// current one is metered (unknown reads as not metered).
bool MeteredSupported();
bool MeteredNetwork();

// The user's interface locale, e.g. "tr_TR" or "en_US" ("" when unknown).
std::string UiLocale();

// The computer's host name ("" when unknown).
std::string HostName();
// The signed-in user's login name ("" when unknown).
std::string UserName();

}  // namespace velmora::platform
