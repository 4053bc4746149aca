#!/usr/bin/env python3
"""Prints the tables of src/daemon/pty/screen/width.cpp from Python's own Unicode database.

Zero columns: combining marks (Mn, Me), format characters (Cf) but the soft hyphen, the Hangul medial vowels
U+1160..U+11FF and U+200B. Two columns: East Asian Wide and Fullwidth. Unassigned code points count as wide
inside the CJK blocks and planes 2 and 3, and elsewhere may join a neighbouring range (they have no glyph)."""

import sys
import unicodedata

WIDE_DEFAULT = [(0x3400, 0x4DBF), (0x4E00, 0x9FFF), (0xF900, 0xFAFF), (0x20000, 0x2FFFD), (0x30000, 0x3FFFD)]


def width(cp):
    c = chr(cp)
    cat = unicodedata.category(c)
    if cat == "Cn":
        return 2 if any(a <= cp <= b for a, b in WIDE_DEFAULT) else None
    if cp == 0xAD:
        return 1
    if cat in ("Mn", "Me", "Cf") or 0x1160 <= cp <= 0x11FF or cp == 0x200B:
        return 0
    return 2 if unicodedata.east_asian_width(c) in ("W", "F") else 1


def ranges(w):
    out, joinable = [], False
    for cp in range(0xA0, 0x110000):
        k = None if 0xD800 <= cp <= 0xDFFF else width(cp)
        if k == w:
            if out and (out[-1][1] + 1 == cp or joinable):
                out[-1][1] = cp
            else:
                out.append([cp, cp])
            joinable = True
        elif k is not None:
            joinable = False
    return out


print("// Unicode %s, from scripts/screen_width_table.py, in its layout." % unicodedata.unidata_version)
print("// clang-format off")
for name, w in (("kZero", 0), ("kWide", 2)):
    print("constexpr Range %s[] = {" % name)
    line = "   "
    for a, b in ranges(w):
        item = " {0x%X, 0x%X}," % (a, b)
        if len(line) + len(item) > 116:
            print(line)
            line = "   "
        line += item
    print(line)
    print("};")
print("// clang-format on")
