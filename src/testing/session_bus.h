// Test support: private D-Bus sessions (with an unlocked keyring when asked)
// and small fake services on them. Header-only.
#pragma once

#include <gio/gio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/process.h"
#include "testing/temp_dir.h"

namespace velmora::testing {

// A bus configuration without service folders: nothing is D-Bus-activated,
// so a name is served only by whoever owns it.
inline constexpr const char* kBareBusConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

struct SessionOptions {
  std::string filter;            // --gtest_filter for the inner run
  std::string marker;            // environment variable set to "1" inside
  bool keyring = false;          // start an unlocked gnome-keyring-daemon
  bool bare = false;             // bus without service files
  bool also_system_bus = false;  // the session bus doubles as the system bus
};

// Inner tests run only inside the session their driver starts.
inline bool InSession(const char* marker) {
  const char* v = std::getenv(marker);
  return v != nullptr && std::string(v) == "1";
}

// Runs this test binary again with `filter`, inside a private session bus
// (dbus-run-session) under a throwaway HOME, with no display so nothing can
// prompt. Returns "" when the inner run passed and ran at least one test,
// else a description for the failure message.
inline std::string RunSelfInSession(const SessionOptions& o) {
  auto exe = platform::ExecutablePath();
  if (exe.failed()) return exe.error().text();
  TempDir home;
  std::string config_arg;
  if (o.bare) {
    std::string conf = home.path() + "/bus.conf";
    std::ofstream(conf) << kBareBusConfig;
    config_arg = " --config-file='" + conf + "'";
  }
  std::string script;
  if (o.keyring) {
    // The daemon claims its bus name after the command returns; a client
    // that came first would have the bus start a second, locked daemon.
    script +=
        "printf test | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 90; "
        "n=0; until dbus-send --session --print-reply --dest=org.freedesktop.DBus "
        "/org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets "
        "2>/dev/null | grep -q true; do n=$((n+1)); [ $n -gt 200 ] && exit 91; sleep 0.05; done; ";
  }
  if (o.also_system_bus) script += "export DBUS_SYSTEM_BUS_ADDRESS=\"$DBUS_SESSION_BUS_ADDRESS\"; ";
  script += "exec \"$@\"";
  std::string report = home.path() + "/report.xml";
  const std::string& h = home.path();
  std::string command =
      "env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_RUNTIME_DIR -u DBUS_SESSION_BUS_ADDRESS"
      " HOME='" +
      h + "' XDG_DATA_HOME='" + h + "/data' XDG_CONFIG_HOME='" + h + "/config' XDG_CACHE_HOME='" +
      h + "/cache' " + o.marker + "=1 dbus-run-session" + config_arg + " -- sh -c '" + script +
      "' sh '" + exe.value() + "' --gtest_filter='" + o.filter + "' --gtest_output=xml:'" + report +
      "' 2>&1 | grep -v 'Failed to set fd limit'";
  int status = std::system(command.c_str());
  std::ifstream in(report);
  std::stringstream xml;
  xml << in.rdbuf();
  if (xml.str().find("<testcase") == std::string::npos) {
    return "inner run of " + o.filter + " ran no test (status " + std::to_string(status) + ")";
  }
  if (xml.str().find("<failure") != std::string::npos)
    return "inner run of " + o.filter + " failed";
  return "";
}

// Owns a bus name on the session bus and serves one object with one
// interface of read-only properties, on a thread of its own.
class FakeService {
 public:
  // `introspection` is the XML of one interface; `get(property)` answers
  // property reads (a floating or owned GVariant).
  FakeService(std::string name, std::string path, const std::string& introspection,
              std::function<GVariant*(const char*)> get)
      : name_(std::move(name)), path_(std::move(path)), get_(std::move(get)) {
    node_ = g_dbus_node_info_new_for_xml(introspection.c_str(), nullptr);
    thread_ = std::thread([this] { Serve(); });
    while (!ready_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~FakeService() {
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    g_dbus_node_info_unref(node_);
  }
  bool owned() const { return owned_; }

 private:
  static GVariant* GetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* property, GError**, gpointer self) {
    return static_cast<FakeService*>(self)->get_(property);
  }

  void Serve() {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    static const GDBusInterfaceVTable vtable = {nullptr, GetProperty, nullptr, {}};
    guint id = 0;
    if (bus != nullptr) {
      id = g_dbus_connection_register_object(bus, path_.c_str(), node_->interfaces[0], &vtable,
                                             this, nullptr, nullptr);
      GVariant* r = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", name_.c_str(), 4u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (r != nullptr) {
        guint32 code = 0;
        g_variant_get(r, "(u)", &code);
        owned_ = code == 1;
        g_variant_unref(r);
      }
    }
    ready_ = true;
    g_main_loop_run(loop_);
    if (bus != nullptr) {
      g_dbus_connection_unregister_object(bus, id);
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "ReleaseName",
                                  g_variant_new("(s)", name_.c_str()), nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  std::string name_, path_;
  std::function<GVariant*(const char*)> get_;
  GDBusNodeInfo* node_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::atomic<bool> ready_{false};
  bool owned_ = false;
};

}  // namespace velmora::testing
