#!/usr/bin/python3
"""A stand-in MPRIS media player for the music monitor's tests.

    mpris_player.py NAME STATUS TITLE ARTISTS ALBUM ART_URL

NAME is the bus name's last part (org.mpris.MediaPlayer2.NAME), ARTISTS a
comma-separated list, ART_URL may be empty; STATUS "Hung" makes a player
that never answers a property query. Play, Pause, Next and Previous
change the state and the track; the test interface "org.mirrovane.Test" sets
the artwork address. Every change is signalled with PropertiesChanged.
"""
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

ROOT = "org.mpris.MediaPlayer2"
PLAYER = "org.mpris.MediaPlayer2.Player"
PROPERTIES = "org.freedesktop.DBus.Properties"


class Player(dbus.service.Object):
    def __init__(self, bus, status, title, artists, album, art_url):
        super().__init__(bus, "/org/mpris/MediaPlayer2")
        self.status = status
        self.title = title
        self.artists = [a for a in artists.split(",") if a]
        self.album = album
        self.art_url = art_url
        self.track = 1

    def metadata(self):
        meta = {
            "mpris:trackid": dbus.ObjectPath("/track/%d" % self.track),
            "xesam:title": dbus.String(self.title),
            "xesam:artist": dbus.Array(self.artists, signature="s"),
            "xesam:album": dbus.String(self.album),
        }
        if self.art_url:
            meta["mpris:artUrl"] = dbus.String(self.art_url)
        return dbus.Dictionary(meta, signature="sv")

    def player_properties(self):
        return {
            "PlaybackStatus": dbus.String(self.status),
            "Metadata": self.metadata(),
            "CanGoNext": True,
            "CanGoPrevious": True,
            "CanPlay": True,
            "CanPause": True,
            "CanControl": True,
        }

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v",
                         async_callbacks=("reply", "error"))
    def Get(self, interface, name, reply, error):
        # A player that hangs (STATUS "Hung") never answers.
        if self.status == "Hung":
            return
        try:
            reply(self.GetAll(interface)[name])
        except dbus.exceptions.DBusException as e:
            error(e)

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        if interface == PLAYER:
            return self.player_properties()
        if interface == ROOT:
            return {"Identity": "Stand-in player", "CanQuit": False, "CanRaise": False}
        raise dbus.exceptions.DBusException("no such interface", name="org.freedesktop.DBus.Error.InvalidArgs")

    @dbus.service.signal(PROPERTIES, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass

    def changed(self, *names):
        properties = self.player_properties()
        self.PropertiesChanged(PLAYER, dbus.Dictionary({n: properties[n] for n in names}, signature="sv"), [])

    @dbus.service.method(PLAYER)
    def Play(self):
        self.status = "Playing"
        self.changed("PlaybackStatus")

    @dbus.service.method(PLAYER)
    def Pause(self):
        self.status = "Paused"
        self.changed("PlaybackStatus")

    @dbus.service.method(PLAYER)
    def Next(self):
        self.track += 1
        self.title = "Track %d" % self.track
        self.changed("Metadata")

    @dbus.service.method(PLAYER)
    def Previous(self):
        self.track = max(1, self.track - 1)
        self.title = "Track %d" % self.track
        self.changed("Metadata")

    @dbus.service.method("org.mirrovane.Test", in_signature="s")
    def SetArtUrl(self, url):
        self.art_url = url
        self.changed("Metadata")


def main():
    name, status, title, artists, album, art_url = sys.argv[1:7]
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    player = Player(bus, status, title, artists, album, art_url)
    bus_name = dbus.service.BusName(ROOT + "." + name, bus)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del player, bus_name


if __name__ == "__main__":
    main()
