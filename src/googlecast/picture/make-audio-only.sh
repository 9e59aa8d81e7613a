#!/usr/bin/env bash
# Makes audio-only.h264: the still picture a Cast receiver with a screen shows
# while only sound is streamed. One 1920 x 1080 Baseline IDR access unit with
# its parameter sets, Annex B. The build turns the file into constant data.
set -euo pipefail
cd "$(dirname "$0")"
ffmpeg -hide_banner -loglevel error -f lavfi \
  -i "color=c=0x141c28:s=1920x1080,drawbox=x=880:y=420:w=160:h=240:color=0x3a86c8:t=fill,drawbox=x=800:y=380:w=320:h=320:color=0x5aa0d8:t=12" \
  -frames:v 1 -c:v libx264 -profile:v baseline -level 4.0 -preset veryslow -qp 20 \
  -bsf:v h264_metadata=aud=remove -f h264 -y audio-only.h264
