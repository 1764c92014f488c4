// The panel address rule: the device token and passwords never travel in
// clear over a network. https:// is accepted for any host; plain http:// only
// for this computer itself (127.0.0.0/8, ::1, localhost).
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace velmora::panel {

// Success when `base` may be used as the panel address; otherwise an error
// of kind kBadAddress or kInsecureAddress with a Turkish sentence for the
// user. The address itself is never quoted in the text (it could carry a
// user name and password).
Error CheckPanelAddress(std::string_view base);

// True for "localhost", any 127.x.y.z and "::1" (with or without brackets).
// Letter case is ignored.
bool IsLoopbackHost(std::string_view host);

// `base` without trailing "/" characters.
std::string TrimBase(std::string_view base);

}  // namespace velmora::panel
