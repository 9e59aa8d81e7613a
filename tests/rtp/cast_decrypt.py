#!/usr/bin/env python3
"""Independent decryption of captured Cast RTP datagrams.

Usage: cast_decrypt.py <datagrams> <key hex> <iv mask hex> <out.h264>
The datagram file holds records of a 2-byte big-endian length and the bytes.
Frames are rebuilt from their packets, decrypted with AES-128-CTR from the IV
mask with bytes 8-11 XOR the 32-bit frame id, and written one after another.
Prints the number of frames written.
"""
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def expand(reference, id8):
    candidate = (reference & ~0xFF) | id8
    d = (candidate - reference + 1000) & 0xFFFFFFFF
    if d >= 1128:
        return (candidate - 256) & 0xFFFFFFFF
    if d < 872:
        return (candidate + 256) & 0xFFFFFFFF
    return candidate


def main():
    path, key_hex, mask_hex, out_path = sys.argv[1:5]
    key, mask = bytes.fromhex(key_hex), bytes.fromhex(mask_hex)
    data = open(path, 'rb').read()
    frames = {}
    largest = 0xFFFFFFFF
    offset = 0
    while offset + 2 <= len(data):
        (length,) = struct.unpack_from('>H', data, offset)
        d = data[offset + 2:offset + 2 + length]
        offset += 2 + length
        if len(d) < 13 or d[0] & 0xC0 != 0x80 or 200 <= d[1] <= 207:
            continue
        header = 12 + 4 * (d[0] & 0x0F)
        if d[0] & 0x10:
            (words,) = struct.unpack_from('>H', d, header + 2)
            header += 4 + 4 * words
        end = len(d) - (d[-1] if d[0] & 0x20 else 0)
        p = d[header:end]
        flags, id8 = p[0], p[1]
        packet_id, max_id = struct.unpack_from('>HH', p, 2)
        pos = 7 if flags & 0x40 else 6
        for _ in range(flags & 0x3F):
            (word,) = struct.unpack_from('>H', p, pos)
            pos += 2 + (word & 0x3FF)
        frame_id = expand(largest, id8)
        if largest == 0xFFFFFFFF or 0 < ((frame_id - largest) & 0xFFFFFFFF) < 0x80000000:
            largest = frame_id
        entry = frames.setdefault(frame_id, {'count': max_id + 1, 'packets': {}})
        entry['packets'][packet_id] = p[pos:]
    written = 0
    with open(out_path, 'wb') as out:
        for frame_id in sorted(frames):
            entry = frames[frame_id]
            if len(entry['packets']) != entry['count']:
                continue
            cipher_text = b''.join(entry['packets'][i] for i in range(entry['count']))
            iv = bytearray(mask)
            for i, b in enumerate(struct.pack('>I', frame_id)):
                iv[8 + i] ^= b
            decryptor = Cipher(algorithms.AES(key), modes.CTR(bytes(iv))).decryptor()
            out.write(decryptor.update(cipher_text) + decryptor.finalize())
            written += 1
    print(written)


if __name__ == '__main__':
    main()
