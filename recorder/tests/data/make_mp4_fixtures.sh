#!/bin/sh
# Makes the MP4 fixtures of the recorder's unit tests (committed beside this
# script; run it again only to change them).  Small frames of GStreamer's
# test picture, encoded as rova-record encodes (x264enc, zerolatency).
#   fragmented.mp4      mp4mux in the dash-or-mss fragment mode, closed: ftyp,
#                       moov (an empty index), moof and mdat pairs, mfra.
#   before_finalise.mp4 mp4mux in the first-moov-then-finalise mode, cut by a
#                       SIGKILL and taken back to its last whole moof: the file
#                       as its close finds it (ftyp, free, the first fragment's
#                       mdat, the moov that indexes it, then free, mdat and
#                       moof triples), before the close rewrites anything.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
enc="x264enc speed-preset=ultrafast tune=zerolatency key-int-max=5 ! video/x-h264,stream-format=avc,alignment=au"
raw="video/x-raw,format=I420,width=64,height=48,framerate=10/1"
gst-launch-1.0 -q videotestsrc num-buffers=12 pattern=ball ! $raw ! $enc ! \
    mp4mux fragment-duration=250 fragment-mode=dash-or-mss ! filesink location="$here/fragmented.mp4"
tmp=$(mktemp -d)
gst-launch-1.0 -q videotestsrc is-live=true pattern=ball ! $raw ! $enc ! \
    mp4mux fragment-duration=250 fragment-mode=first-moov-then-finalise ! filesink location="$tmp/cut.mp4" &
pid=$!
sleep 1.6
kill -9 $pid
wait $pid 2>/dev/null || true
python3 - "$tmp/cut.mp4" "$here/before_finalise.mp4" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
at, end = 0, 0
while at + 8 <= len(data):
    size, kind = struct.unpack_from(">I4s", data, at)
    if size < 8 or at + size > len(data):
        break
    at += size
    if kind == b"moof":
        end = at
open(sys.argv[2], "wb").write(data[:end])
PY
rm -rf "$tmp"
