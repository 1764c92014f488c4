#!/usr/bin/python3
# A file manager's D-Bus interface for tests: each ShowItems call is recorded
# as one JSON line in $FAKE_LOG.
import json
import os

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

IFACE = "org.freedesktop.FileManager1"


class FileManager(dbus.service.Object):
    @dbus.service.method(IFACE, in_signature="ass", out_signature="")
    def ShowItems(self, uris, startup_id):
        with open(os.environ["FAKE_LOG"], "a") as log:
            log.write(json.dumps({"call": "ShowItems", "uris": [str(u) for u in uris]}) + "\n")


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    manager = FileManager(bus, "/org/freedesktop/FileManager1")
    name = dbus.service.BusName(IFACE, bus)  # released when collected
    GLib.MainLoop().run()
    del manager, name


if __name__ == "__main__":
    main()
