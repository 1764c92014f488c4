/*
 * Reads one property in two asynchronous steps, both run through a GioLoop against one shared
 * deadline: first a private connection to the system bus address, then a Properties.Get call on
 * it. Once the call has been attempted, the connection is closed before returning, and the value
 * is unwrapped from its (v) reply tuple.
 */
#include "platform/linux/system_bus.h"

#include "common/strings.h"

namespace velmora::platform::linux_internal {

Result<GVariantPtr> ReadSystemBusProperty(const char* service, const char* path,
                                          const char* interface, const char* property,
                                          std::chrono::milliseconds timeout) {
  // One deadline covers the address lookup, the connect and the call, so a slow connect leaves
  // less time for the call.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  GError* raw = nullptr;
  // Honors DBUS_SYSTEM_BUS_ADDRESS, which the tests use to point at fake or missing buses.
  GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &raw));
  GErrorPtr err(raw);
  if (err) return Error::New(StrCat("system bus: ", ErrorMessage(err.get())));

  GioLoop loop;
  ASSIGN_OR_RETURN(auto connected, loop.Run(
                                       [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
                                         // AUTHENTICATION_CLIENT makes GIO authenticate as a
                                         // client. MESSAGE_BUS_CONNECTION makes it register with
                                         // the bus, so calls to a well-known service name can be
                                         // routed.
                                         g_dbus_connection_new_for_address(
                                             address.get(),
                                             static_cast<GDBusConnectionFlags>(
                                                 G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                             nullptr, c, cb, data);
                                       },
                                       deadline));
  GObjectPtr<GDBusConnection> connection(
      g_dbus_connection_new_for_address_finish(connected.get(), &raw));
  err.reset(raw);
  if (err) return Error::New(StrCat("system bus: ", ErrorMessage(err.get())));

  // May be zero or negative when the connect used up the deadline.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  auto answered = loop.Run(
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
        g_dbus_connection_call(connection.get(), service, path, "org.freedesktop.DBus.Properties",
                               "Get", g_variant_new("(ss)", interface, property),
                               G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
                               static_cast<gint>(std::max<int64_t>(1, left.count())), c, cb, data);
      },
      deadline);
  GVariantPtr reply;
  // Finish runs only when the loop delivered a result. Otherwise raw is still null from the
  // successful connect, so err is cleared below.
  if (answered.ok())
    reply.reset(g_dbus_connection_call_finish(connection.get(), answered->get(), &raw));
  err.reset(raw);
  // The close comes before the error checks so that every path from here releases the private
  // connection.
  g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
  if (answered.failed()) return answered.error().Wrap(StrCat(service, " ", property));
  if (err) return Error::New(StrCat(service, " ", property, ": ", ErrorMessage(err.get())));
  GVariant* inner = nullptr;
  // The reply type was fixed to (v), so the tuple holds exactly one variant. g_variant_get hands
  // over a reference to it, which the returned pointer owns.
  g_variant_get(reply.get(), "(v)", &inner);
  return GVariantPtr(inner);
}

}  // namespace velmora::platform::linux_internal
