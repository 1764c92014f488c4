// One-shot property reads from services on the system bus.
#pragma once

#include <chrono>

#include "common/result.h"
#include "platform/linux/gio_call.h"

namespace velmora::platform::linux_internal {

// Reads `interface`.`property` of the object `path` of `service` through a
// private connection to the system bus ($DBUS_SYSTEM_BUS_ADDRESS when set),
// closed again before returning. Private, because GIO's shared bus
// connection ends the whole process when the bus goes away. Fails when the
// bus or the service is missing or `timeout` passes; any thread.
Result<GVariantPtr> ReadSystemBusProperty(const char* service, const char* path,
                                          const char* interface, const char* property,
                                          std::chrono::milliseconds timeout);

}  // namespace velmora::platform::linux_internal
