// The operations that name this machine's platform themselves. Kept apart so
// that programs not using them need not link the platform layer's facts.
#include "panel/client.h"
#include "platform/system_info.h"

namespace velmora::panel {

Result<LoginResult> Client::Login(const Context& ctx, std::string_view email,
                                  std::string_view password, std::string_view device_name) const {
  return Login(ctx, email, password, device_name, platform::PlatformName());
}

Result<std::optional<Latest>> Client::Heartbeat(const Context& ctx) const {
  return Heartbeat(ctx, platform::PlatformWithArch());
}

}  // namespace velmora::panel
