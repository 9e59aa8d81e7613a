{
  "path": "/org/mpris/MediaPlayer2",
  "handlers": {
    "Play": {"interface": "org.mpris.MediaPlayer2.Player", "member": "Play"},
    "Pause": {"interface": "org.mpris.MediaPlayer2.Player", "member": "Pause"},
    "NextTrack": {"interface": "org.mpris.MediaPlayer2.Player", "member": "Next"},
    "PreviousTrack": {"interface": "org.mpris.MediaPlayer2.Player", "member": "Previous"},
    "GetPlayState": {"interface": "org.freedesktop.DBus.Properties", "member": "Get",
                     "arguments": ["org.mpris.MediaPlayer2.Player", "PlaybackStatus"]},
    "GetArtist": {"interface": "org.freedesktop.DBus.Properties", "member": "Get",
                  "arguments": ["org.mpris.MediaPlayer2.Player", "Metadata"], "select": "xesam:artist"},
    "GetTrack": {"interface": "org.freedesktop.DBus.Properties", "member": "Get",
                 "arguments": ["org.mpris.MediaPlayer2.Player", "Metadata"], "select": "xesam:title"},
    "GetAlbum": {"interface": "org.freedesktop.DBus.Properties", "member": "Get",
                 "arguments": ["org.mpris.MediaPlayer2.Player", "Metadata"], "select": "xesam:album"},
    "GetArtwork": {"interface": "org.freedesktop.DBus.Properties", "member": "Get",
                   "arguments": ["org.mpris.MediaPlayer2.Player", "Metadata"], "select": "mpris:artUrl"},
    "GetTrackId": {"interface": "org.freedesktop.DBus.Properties", "member": "Get",
                   "arguments": ["org.mpris.MediaPlayer2.Player", "Metadata"], "select": "mpris:trackid"}
  }
}
