#!/usr/bin/python3
"""Checks HLS playlists with python3-m3u8: every EXTINF, rounded, within
EXT-X-TARGETDURATION and an EXT-X-ENDLIST in media playlists; at most one
DEFAULT=YES per rendition group in master playlists; quoted attribute values
free of quotes and control characters. Prints "ok" or the first fault."""
import re
import sys

import m3u8


def check(path):
    text = open(path, encoding="utf-8").read()
    for line in text.split("\n"):
        for value in re.findall(r'"([^"]*)"', line):
            if any(ord(c) < 0x20 or ord(c) == 0x7F for c in value):
                return f"{path}: control character in {value!r}"
        if line.count('"') % 2:
            return f"{path}: unbalanced quotes in {line!r}"
    playlist = m3u8.loads(text)
    if playlist.is_variant:
        defaults = {}
        for media in playlist.media:
            if media.default == "YES":
                defaults[media.group_id] = defaults.get(media.group_id, 0) + 1
                if media.autoselect not in (None, "YES"):
                    return f"{path}: DEFAULT=YES without AUTOSELECT=YES"
        for group, count in defaults.items():
            if count > 1:
                return f"{path}: {count} defaults in group {group}"
        if not playlist.playlists:
            return f"{path}: no variant streams"
        return None
    if not playlist.is_endlist:
        return f"{path}: no EXT-X-ENDLIST"
    if not playlist.segments:
        return f"{path}: no segments"
    for segment in playlist.segments:
        if int(segment.duration + 0.5) > playlist.target_duration:
            return f"{path}: EXTINF {segment.duration} beyond target {playlist.target_duration}"
    return None


for path in sys.argv[1:]:
    fault = check(path)
    if fault:
        print(fault)
        sys.exit(1)
print("ok")
