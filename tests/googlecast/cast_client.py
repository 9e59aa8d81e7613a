#!/usr/bin/python3
# An independent Cast client (Debian's python3-pychromecast) for the inbound
# channel tests:  cast_client.py <host> <port>
# Connects, waits for the receiver status, prints it as one JSON line, keeps
# its heartbeat running (a PING a second) until standard input closes, then
# disconnects.
import json
import sys

import pychromecast
from pychromecast import socket_client

socket_client.HB_PING_TIME = 1

host, port = sys.argv[1], int(sys.argv[2])
cast = pychromecast.get_chromecast_from_host((host, port, None, "Chromecast", "Inbound test"),
                                             tries=1, retry_wait=1, timeout=10)
cast.wait(timeout=20)
status = cast.status
print(json.dumps({"event": "status",
                  "app": (status.app_id or "") if status else "",
                  "volume": int(round((status.volume_level or 0) * 100)) if status else -1}), flush=True)
sys.stdin.read()
cast.disconnect(timeout=5)
print(json.dumps({"event": "done"}), flush=True)
