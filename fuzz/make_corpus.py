#!/usr/bin/env python3
"""Writes the read_font fuzzer's seed corpus: a few tiny fonts built byte by
byte (no font tools needed). Each seed starts with the fuzzer's name byte:
0 names the file x.ttf, 1 x.dfont."""

import os
import struct
import sys


def utf16(text):
    return text.encode("utf_16_be")


def name_table(records):
    head, strings = b"", b""
    for platform, encoding, lang, name_id, data in records:
        head += struct.pack(">6H", platform, encoding, lang, name_id, len(data), len(strings))
        strings += data
    return struct.pack(">3H", 0, len(records), 6 + 12 * len(records)) + head + strings


def names(family, style):
    full = family + " " + style
    postscript = family.replace(" ", "") + "-" + style
    records = []
    for name_id, text in ((1, family), (2, style), (4, full), (6, postscript), (8, "Fuzz Foundry")):
        records.append((1, 0, 0, name_id, text.encode("mac_roman")))
    records.append((1, 1, 11, 1, "\u30c6\u30b9\u30c8".encode("shift_jis")))
    for name_id, text in ((1, family), (2, style), (4, full), (6, postscript), (8, "Fuzz Foundry"),
                          (11, "https://example.com/"), (16, family), (17, style)):
        records.append((3, 1, 0x409, name_id, utf16(text)))
    records.append((3, 1, 0x407, 8, utf16("Schriftgie\u00dferei")))
    return name_table(records)


def os2(weight, selection):
    table = bytearray(78)
    struct.pack_into(">HHHH", table, 2, 500, weight, 5, 8)
    table[58:62] = b"FUZZ"
    struct.pack_into(">H", table, 62, selection)
    return bytes(table)


def head(mac_style):
    table = bytearray(54)
    struct.pack_into(">IIII", table, 0, 0x00010000, 0x00010000, 0, 0x5F0F3CF5)
    struct.pack_into(">H", table, 18, 1000)
    struct.pack_into(">H", table, 44, mac_style)
    return bytes(table)


def pad(data):
    return data + b"\0" * (-len(data) % 4)


def sfnt(tables, base=0, version=0x00010000):
    """One face whose table offsets count from `base`."""
    directory = struct.pack(">IHHHH", version, len(tables), 0, 0, 0)
    at = 12 + 16 * len(tables)
    body = b""
    for tag, data in tables:
        directory += tag.encode("latin_1") + struct.pack(">III", 0, base + at + len(body), len(data))
        body += pad(data)
    return directory + body


def face(family, style, weight=400, selection=0x40, mac_style=0, fvar=False):
    tables = [("OS/2", os2(weight, selection)), ("head", head(mac_style)), ("name", names(family, style))]
    if fvar:
        tables.append(("fvar", bytes(16)))
    return tables


def features(tags):
    """A GSUB or GPOS table: the header, then at 10 the feature list."""
    records = b"".join(tag.encode("latin_1") + struct.pack(">H", 0) for tag in tags)
    return struct.pack(">IHHH", 0x00010000, 0, 10, 0) + struct.pack(">H", len(tags)) + records


def record_face(family):
    """A face with every table of its record and feature lists in GSUB and GPOS."""
    hhea = bytearray(36)
    struct.pack_into(">I", hhea, 0, 0x00010000)
    post = struct.pack(">I", 0x00020000) + bytes(30)
    tables = face(family, "Regular") + [("cmap", bytes(4)), ("hhea", bytes(hhea)),
                                         ("maxp", struct.pack(">IH", 0x00005000, 1)), ("post", post),
                                         ("GSUB", features(["liga", "smcp", "ss01"])),
                                         ("GPOS", features(["kern", "liga"]))]
    return sorted(tables)


def collection(faces):
    at = 12 + 4 * len(faces)
    header = b"ttcf" + struct.pack(">II", 0x00010000, len(faces))
    body = b""
    for tables in faces:
        header += struct.pack(">I", at + len(body))
        body += sfnt(tables, base=at + len(body))
    return header + body


def suitcase(faces):
    data = b""
    offsets = []
    for tables in faces:
        offsets.append(len(data))
        font = sfnt(tables)
        data += pad(struct.pack(">I", len(font)) + font)
    type_list = struct.pack(">H", 0) + b"sfnt" + struct.pack(">HH", len(faces) - 1, 10)
    for i, offset in enumerate(offsets):
        type_list += struct.pack(">HHB", 128 + i, 0xFFFF, 0) + offset.to_bytes(3, "big") + bytes(4)
    data_offset = 256
    map_offset = data_offset + len(data)
    map_length = 28 + len(type_list)
    header = struct.pack(">IIII", data_offset, map_offset, len(data), map_length)
    resource_map = header + bytes(8) + struct.pack(">HH", 28, map_length) + type_list
    return header + bytes(data_offset - 16) + data + resource_map


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "read_font")
    os.makedirs(folder, exist_ok=True)
    seeds = {
        "ttf": b"\0" + sfnt(face("Fuzz Sans", "Regular")),
        "otf": b"\0" + sfnt(face("Fuzz Serif", "Bold Italic", 700, 0x21, 3, fvar=True), version=0x4F54544F),
        "ttc": b"\0" + collection([face("Fuzz Sans", "Regular"), face("Fuzz Sans", "Oblique", 300, 0x200)]),
        "dfont": b"\1" + suitcase([face("Fuzz Mac", "Regular"), face("Fuzz Mac", "Bold", 700, 0x20, 1)]),
        "reads-ttf": b"\0" + sfnt(record_face("Fuzz Reads")),
        "reads-dfont": b"\1" + suitcase([record_face("Fuzz Reads Mac")]),
    }
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    main()
