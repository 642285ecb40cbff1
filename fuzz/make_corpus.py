#!/usr/bin/env python3
"""Writes the read_font fuzzer's seed corpus: a few tiny fonts built byte by
byte (no font tools needed), and small forms of the hostile files that once
made the reader hang or blow up. Each seed starts with the fuzzer's name byte:
0 names the file x.ttf, 1 x.dfont.

With --hostile FOLDER it writes the hostile files at full size instead (no
name byte), for timing the real program on them:
  names.ttf     65,535 name records that each view the same 64 KiB that does
                not decode (786 KB)
  shared.ttc    256 faces sharing one such table of 6,500 records (95 KB)
  words.ttf     65,535 manufacturer records viewing one 64 KiB UTF-16 string:
                gigabytes of maker words (786 KB)
  sparse.dfont  a suitcase whose map claims 4 GiB, in a sparse 4 GiB file"""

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


def self_viewing_names(storage, records):
    """A name table of bare records (platform, encoding, lang, id, length,
    offset) with no strings of its own: the strings are the table's own
    bytes, counted from `storage`, so one table can hold 65,535 records that
    each view 64 KiB."""
    return struct.pack(">3H", 0, len(records), storage) + b"".join(struct.pack(">6H", *r) for r in records)


def undecodable_names(records):
    """`records` Mac English Shift_JIS records of name ID 1, each viewing the
    table's first 64 KiB (its own records; all of it when it is shorter),
    which are not Shift_JIS: each is decoded in full before it is found
    wanting."""
    length = min(0xFFFF, 6 + 12 * records)
    return self_viewing_names(0, [(1, 1, 0, 1, length, 0)] * records)


def wordy_names(records):
    """A family name, then `records` manufacturer records (Windows, US English)
    each viewing 65,534 bytes of the table's own records: UTF-16 that cleans to
    tens of kilobytes of non-ASCII text apiece."""
    family = (3, 1, 0x409, 1, 6, 4)
    return self_viewing_names(18, [family] + [(3, 1, 0x409, 8, 0xFFFE, 0)] * records)


def hostile_face(name):
    return [("OS/2", os2(400, 0)), ("head", head(0)), ("name", name)]


def shared_collection(faces, name):
    """A collection whose faces all point at one name table."""
    directory_length = 12 + 16 * 3
    header_length = 12 + 4 * faces
    tables_at = header_length + faces * directory_length
    table_os2, table_head = os2(400, 0), head(0)
    name_at = tables_at + len(pad(table_os2)) + len(pad(table_head))
    out = b"ttcf" + struct.pack(">II", 0x00010000, faces)
    out += b"".join(struct.pack(">I", header_length + i * directory_length) for i in range(faces))
    for _ in range(faces):
        out += struct.pack(">IHHHH", 0x00010000, 3, 0, 0, 0)
        out += b"OS/2" + struct.pack(">III", 0, tables_at, len(table_os2))
        out += b"head" + struct.pack(">III", 0, tables_at + len(pad(table_os2)), len(table_head))
        out += b"name" + struct.pack(">III", 0, name_at, len(name))
    return out + pad(table_os2) + pad(table_head) + name


def huge_map(data):
    """`data`, a suitcase, with its map length set to 4 GiB - 1 in both headers."""
    data = bytearray(data)
    map_offset = struct.unpack_from(">I", data, 4)[0]
    struct.pack_into(">I", data, 12, 0xFFFFFFFF)
    struct.pack_into(">I", data, map_offset + 12, 0xFFFFFFFF)
    return bytes(data)


def write_hostile(folder):
    os.makedirs(folder, exist_ok=True)
    files = {
        "names.ttf": sfnt(hostile_face(undecodable_names(65535))),
        "shared.ttc": shared_collection(256, undecodable_names(6500)),
        "words.ttf": sfnt(hostile_face(wordy_names(65534))),
    }
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)
    with open(os.path.join(folder, "sparse.dfont"), "wb") as out:
        out.write(huge_map(suitcase([face("Sparse", "Regular")])))
        out.truncate(1 << 32)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--hostile":
        write_hostile(sys.argv[2])
        return
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "read_font")
    os.makedirs(folder, exist_ok=True)
    seeds = {
        "ttf": b"\0" + sfnt(face("Fuzz Sans", "Regular")),
        "otf": b"\0" + sfnt(face("Fuzz Serif", "Bold Italic", 700, 0x21, 3, fvar=True), version=0x4F54544F),
        "ttc": b"\0" + collection([face("Fuzz Sans", "Regular"), face("Fuzz Sans", "Oblique", 300, 0x200)]),
        "dfont": b"\1" + suitcase([face("Fuzz Mac", "Regular"), face("Fuzz Mac", "Bold", 700, 0x20, 1)]),
        "reads-ttf": b"\0" + sfnt(record_face("Fuzz Reads")),
        "reads-dfont": b"\1" + suitcase([record_face("Fuzz Reads Mac")]),
        # Small forms of the hostile files: without the name budget, the
        # words' cap and the map read's cap each ran past the fuzzer's time
        # or memory limit.
        "hostile-names": b"\0" + sfnt(hostile_face(undecodable_names(4000))),
        "hostile-shared-ttc": b"\0" + shared_collection(256, undecodable_names(1000)),
        "hostile-words": b"\0" + sfnt(hostile_face(wordy_names(6000))),
        "hostile-map-dfont": b"\1" + huge_map(suitcase([face("Fuzz Map", "Regular")])),
    }
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    main()
