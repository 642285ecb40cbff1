#!/usr/bin/env python3
"""Writes COUNT small, distinct TrueType faces into FOLDER (100 to a
subfolder), each with its own family, style and PostScript name, for
measuring the whole --list run over a catalogue of that many faces. Each
has one empty glyph and the tables FreeType needs to open it, so that
fontconfig lists the folder too (bench/fontconfig_tree.sh).

    bench/make_distinct_fonts.py /tmp/distinct/.fonts 50000
"""
import os
import struct
import sys


def name_table(names):
    records, strings = [], b""
    for name_id, text in names:
        data = text.encode("utf-16-be")
        records.append(struct.pack(">6H", 3, 1, 0x409, name_id, len(data), len(strings)))
        strings += data
    header = struct.pack(">3H", 0, len(records), 6 + 12 * len(records))
    return header + b"".join(records) + strings


def os2_table(weight, italic):
    table = bytearray(78)
    struct.pack_into(">H", table, 4, weight)
    table[58:62] = b"QBEN"
    struct.pack_into(">H", table, 62, 1 if italic else 0x40)
    return bytes(table)


def head_table(italic):
    table = bytearray(54)
    struct.pack_into(">I", table, 0, 0x00010000)
    struct.pack_into(">I", table, 12, 0x5F0F3CF5)  # magic number
    struct.pack_into(">H", table, 18, 1000)  # units per em
    struct.pack_into(">H", table, 44, 2 if italic else 0)
    return bytes(table)


# One empty glyph, mapped from no character: what FreeType asks of a
# TrueType file before fontconfig takes it.
def glyph_tables():
    maxp = bytearray(32)
    struct.pack_into(">IH", maxp, 0, 0x00010000, 1)
    hhea = bytearray(36)
    struct.pack_into(">I", hhea, 0, 0x00010000)
    struct.pack_into(">H", hhea, 34, 1)
    # cmap format 4 with the closing segment alone
    segment = struct.pack(">7H", 4, 24, 0, 2, 2, 0, 0) + struct.pack(">HHHhH", 0xFFFF, 0, 0xFFFF, 1, 0)
    cmap = struct.pack(">HHHHI", 0, 1, 3, 1, 12) + segment
    return {
        "maxp": bytes(maxp),
        "hhea": bytes(hhea),
        "hmtx": struct.pack(">HH", 500, 0),
        "cmap": cmap,
        "loca": struct.pack(">HH", 0, 0),
        "glyf": bytes(4),
        "post": struct.pack(">I", 0x00030000) + bytes(28),
    }


def sfnt(tables):
    tables = sorted(tables.items())
    offset = 12 + 16 * len(tables)
    directory, body = b"", b""
    for tag, data in tables:
        directory += struct.pack(">4sIII", tag.encode("latin-1"), 0, offset + len(body), len(data))
        body += data + b"\0" * (-len(data) % 4)
    return struct.pack(">IHHHH", 0x00010000, len(tables), 0, 0, 0) + directory + body


def main():
    folder, count = sys.argv[1], int(sys.argv[2])
    styles = [("Regular", 400, False), ("Italic", 400, True), ("Bold", 700, False), ("Bold Italic", 700, True)]
    for i in range(count):
        family = f"Bench Family {i // 4:05d} & Co"
        style, weight, italic = styles[i % 4]
        full = f"{family} {style}"
        postscript = f"BenchFamily{i // 4:05d}-{style.replace(' ', '')}"
        data = sfnt({
            "name": name_table([(1, family), (2, style), (4, full), (6, postscript), (8, "Bench Foundry")]),
            "OS/2": os2_table(weight, italic),
            "head": head_table(italic),
            **glyph_tables(),
        })
        sub = os.path.join(folder, f"{i // 100:04d}")
        os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, f"{postscript}.ttf"), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    main()
