#!/usr/bin/python3
# A desktop portal's file chooser for tests, on the session bus: each
# OpenFile/SaveFile call is recorded as one JSON line in $FAKE_LOG, and
# answered with the path in $FAKE_ANSWER (read at each call; empty or
# missing: the user cancelled).
import json
import os
import sys

import dbus
import dbus.lowlevel
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

IFACE = "org.freedesktop.portal.FileChooser"
PATH = "/org/freedesktop/portal/desktop"


def plain(v):
    if isinstance(v, (dbus.Array, list)):
        return [plain(x) for x in v]
    if isinstance(v, (dbus.Struct, tuple)):
        return [plain(x) for x in v]
    if isinstance(v, dbus.Dictionary):
        return {str(k): plain(x) for k, x in v.items()}
    if isinstance(v, dbus.Boolean):
        return bool(v)
    if isinstance(v, (dbus.Byte, dbus.Int32, dbus.UInt32, dbus.Int64, dbus.UInt64)):
        return int(v)
    if isinstance(v, dbus.ByteArray) or isinstance(v, bytes):
        return bytes(v).rstrip(b"\0").decode("utf-8", "replace")
    return str(v)


class Chooser(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.bus = bus

    def answer(self, sender, kind, title, options):
        with open(os.environ["FAKE_LOG"], "a") as log:
            log.write(json.dumps({"call": kind, "title": str(title), "options": plain(options)}) + "\n")
        token = str(options.get("handle_token", "t"))
        name = sender[1:].replace(".", "_")
        path = "/org/freedesktop/portal/desktop/request/%s/%s" % (name, token)
        answer = ""
        try:
            with open(os.environ["FAKE_ANSWER"]) as f:
                answer = f.read().strip()
        except OSError:
            pass

        # As the real portal does, the answer goes to the caller alone (GTK
        # adds no match rule for it). A cancel still carries "uris".
        def respond():
            msg = dbus.lowlevel.SignalMessage(path, "org.freedesktop.portal.Request", "Response")
            msg.set_destination(sender)
            uris = [GLib.filename_to_uri(answer, None)] if answer else []
            msg.append(dbus.UInt32(0 if answer else 1),
                       {"uris": dbus.Array(uris, signature="s")}, signature="ua{sv}")
            self.bus.send_message(msg)
            return False

        GLib.timeout_add(50, respond)
        return dbus.ObjectPath(path)

    @dbus.service.method(IFACE, in_signature="ssa{sv}", out_signature="o", sender_keyword="sender")
    def OpenFile(self, parent, title, options, sender=None):
        return self.answer(sender, "OpenFile", title, options)

    @dbus.service.method(IFACE, in_signature="ssa{sv}", out_signature="o", sender_keyword="sender")
    def SaveFile(self, parent, title, options, sender=None):
        return self.answer(sender, "SaveFile", title, options)

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, iface, prop):
        if iface == IFACE and prop == "version":
            return dbus.UInt32(3)
        raise dbus.exceptions.DBusException("no such property", name="org.freedesktop.DBus.Error.InvalidArgs")

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return {"version": dbus.UInt32(3)} if iface == IFACE else {}


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    chooser = Chooser(bus)
    name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus)  # released when collected
    GLib.MainLoop().run()
    del chooser, name


if __name__ == "__main__":
    sys.exit(main())
