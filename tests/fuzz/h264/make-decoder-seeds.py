#!/usr/bin/env python3
"""Writes the seed corpus of fuzz-h264-decoder from the H.264 fixtures: each
seed is a flag byte, the extra-data length and bytes, then the access units
with 2-byte lengths (see FuzzDecoder.cpp). Run from anywhere."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))
fixtures = os.path.join(here, '..', '..', 'fixtures', 'h264')
out = os.path.join(here, 'corpus', 'fuzz-h264-decoder')


def units(s):
    i, found = 0, []
    while i + 3 <= len(s):
        if s[i:i + 3] == b'\0\0\1':
            found.append((i - 1 if i > 0 and s[i - 1] == 0 else i, i + 3))
            i += 3
        else:
            i += 1
    return [(st, p, found[k + 1][0] if k + 1 < len(found) else len(s)) for k, (st, p) in enumerate(found)]


def access_units(s):
    aus, cur, has_slice = [], b'', False
    for st, p, e in units(s):
        t = s[p] & 0x1f
        first = t in (1, 5) and p + 1 < e and s[p + 1] & 0x80
        if has_slice and (t in (6, 7, 8, 9) or first):
            aus.append(cur)
            cur, has_slice = b'', False
        cur += s[st:e]
        has_slice = has_slice or t in (1, 5)
    if has_slice:
        aus.append(cur)
    return aus


def avcc(s):
    sps = pps = None
    for st, p, e in units(s):
        body = s[p:e].rstrip(b'\0')
        if s[p] & 0x1f == 7 and sps is None:
            sps = body
        if s[p] & 0x1f == 8 and pps is None:
            pps = body
    return bytes([1, sps[1], sps[2], sps[3], 0xff, 0xe1]) + struct.pack('>H', len(sps)) + sps + \
        bytes([1]) + struct.pack('>H', len(pps)) + pps


def length_prefixed(au):
    out = b''
    for st, p, e in units(au):
        out += struct.pack('>I', e - p) + au[p:e]
    return out


def frames(aus):
    return b''.join(struct.pack('>H', len(a)) + a for a in aus)


os.makedirs(out, exist_ok=True)
for name, flag in [('baseline', 0), ('main', 2), ('odd444', 3), ('resize', 0), ('hi10', 1), ('yuv422', 0)]:
    s = open(os.path.join(fixtures, name + '.h264'), 'rb').read()
    aus = access_units(s)
    open(os.path.join(out, 'annexb-' + name), 'wb').write(bytes([flag, 0]) + frames(aus))
for name in ['baseline', 'manyslices']:
    s = open(os.path.join(fixtures, name + '.h264'), 'rb').read()
    aus, extra = access_units(s), avcc(s)
    open(os.path.join(out, 'avcc-nalu-' + name), 'wb').write(
        bytes([0, len(extra)]) + extra + frames([length_prefixed(a) for a in aus]))
    open(os.path.join(out, 'avcc-annexb-' + name), 'wb').write(bytes([0, len(extra)]) + extra + frames(aus))
