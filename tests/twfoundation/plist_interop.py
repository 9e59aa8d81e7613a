#!/usr/bin/env python3
"""Independent side of the property-list interoperability test.

Usage: plist_interop.py DIR
Loads DIR/ours.bplist and DIR/ours.xml with plistlib, prints the canonical
text of each (one per line, the same text the C++ side computes), and writes
plistlib's own binary and XML forms of the loaded tree to DIR/py.bplist and
DIR/py.xml, keeping the dictionaries' order.
"""
import plistlib
import struct
import sys


def canonical(v):
    if isinstance(v, bool):
        return "T" if v else "F"
    if isinstance(v, int):
        return "i%d" % (v & 0xFFFFFFFFFFFFFFFF)
    if isinstance(v, float):
        return "r" + struct.pack(">d", v).hex()
    if isinstance(v, str):
        return "s" + v.encode("utf-8").hex() + "."
    if isinstance(v, bytes):
        return "d" + v.hex() + "."
    if isinstance(v, list):
        return "[" + "".join(canonical(x) for x in v) + "]"
    if isinstance(v, dict):
        return "{" + "".join(canonical(k) + canonical(x) for k, x in v.items()) + "}"
    return "?"


def main():
    folder = sys.argv[1]
    with open(folder + "/ours.bplist", "rb") as f:
        from_binary = plistlib.load(f)
    with open(folder + "/ours.xml", "rb") as f:
        from_xml = plistlib.load(f)
    print(canonical(from_binary))
    print(canonical(from_xml))
    with open(folder + "/py.bplist", "wb") as f:
        plistlib.dump(from_xml, f, fmt=plistlib.FMT_BINARY, sort_keys=False)
    with open(folder + "/py.xml", "wb") as f:
        plistlib.dump(from_xml, f, fmt=plistlib.FMT_XML, sort_keys=False)


if __name__ == "__main__":
    main()
