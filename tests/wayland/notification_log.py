#!/usr/bin/python3
"""A desktop notification server that only writes down what it is sent.

    notification_log.py LOG

Owns org.freedesktop.Notifications on the session bus and appends each Notify call to LOG as
one line of JSON (app_name, replaces_id, summary, body, hints' desktop-entry and urgency), as
a notification daemon would show it. Runs until it is ended.
"""
import json
import sys

from gi.repository import Gio, GLib

LOG = sys.argv[1]
INTERFACE = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s"/><arg type="u"/><arg type="s"/><arg type="s"/><arg type="s"/>
      <arg type="as"/><arg type="a{sv}"/><arg type="i"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>
"""
last_id = 0


def on_call(connection, sender, path, interface, method, parameters, invocation):
    global last_id
    if method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["actions", "body"],)))
    elif method == "Notify":
        app_name, replaces_id, _icon, summary, body, _actions, hints, _timeout = parameters.unpack()
        last_id = replaces_id or last_id + 1
        with open(LOG, "a", encoding="utf-8") as log:
            log.write(json.dumps({"app_name": app_name, "replaces_id": replaces_id, "summary": summary,
                                  "body": body, "desktop_entry": hints.get("desktop-entry"),
                                  "urgency": hints.get("urgency")}, ensure_ascii=False) + "\n")
        invocation.return_value(GLib.Variant("(u)", (last_id,)))
    elif method == "CloseNotification":
        invocation.return_value(None)
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("notification_log", "velodi2 tests", "1", "1.2")))


def on_bus(connection, _name):
    info = Gio.DBusNodeInfo.new_for_xml(INTERFACE)
    connection.register_object("/org/freedesktop/Notifications", info.interfaces[0], on_call, None, None)


def on_name(_connection, _name):
    open(LOG + ".ready", "w").close()


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE,
                 on_bus, on_name, lambda *_: sys.exit("notification_log: the name is taken"))
GLib.MainLoop().run()
