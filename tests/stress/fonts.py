"""Small TrueType files and collections written from scratch for the stress
run: each face has names of its own (so the catalogue never folds two of them
into one), the tables a face record is made of, a GSUB feature list and, if
asked, a padding table that gives the file the size wanted."""
import struct


def _name_table(names):
    records, strings = [], b""
    for name_id, text in names:
        data = text.encode("utf-16-be")
        records.append(struct.pack(">6H", 3, 1, 0x409, name_id, len(data), len(strings)))
        strings += data
    header = struct.pack(">3H", 0, len(records), 6 + 12 * len(records))
    return header + b"".join(records) + strings


def _os2_table(weight, italic):
    table = bytearray(78)
    struct.pack_into(">H", table, 4, weight)
    table[58:62] = b"QSTR"
    struct.pack_into(">H", table, 62, 1 if italic else 0x40)
    return bytes(table)


def _head_table(italic):
    table = bytearray(54)
    struct.pack_into(">I", table, 0, 0x00010000)
    struct.pack_into(">I", table, 12, 0x5F0F3CF5)
    struct.pack_into(">H", table, 18, 1000)
    struct.pack_into(">H", table, 44, 2 if italic else 0)
    return bytes(table)


def _hhea_table():
    table = bytearray(36)
    struct.pack_into(">I", table, 0, 0x00010000)
    struct.pack_into(">H", table, 34, 1)
    return bytes(table)


def _maxp_table():
    return struct.pack(">IH", 0x00005000, 1)


def _cmap_table():
    # One format 4 subtable (Windows, Unicode BMP) with only the closing segment.
    sub = struct.pack(">7H", 4, 24, 0, 2, 2, 0, 0) + struct.pack(">HHHhH", 0xFFFF, 0, 0xFFFF, 1, 0)
    return struct.pack(">HHHHI", 0, 1, 3, 1, 12) + sub


def _gsub_table(tags):
    # Header, an empty script list, an empty lookup list, then the features.
    features = struct.pack(">H", len(tags))
    tables = b""
    base = 2 + 6 * len(tags)
    for i, tag in enumerate(tags):
        features += tag.encode("ascii") + struct.pack(">H", base + 4 * i)
        tables += struct.pack(">HH", 0, 0)
    return struct.pack(">HHHHH", 1, 0, 10, 14, 12) + struct.pack(">H", 0) + struct.pack(">H", 0) + features + tables


def _sfnt(tables, base=0):
    """A face's directory and tables; offsets count from `base`, the face's
    place in a bigger file."""
    tables = sorted(tables.items())
    offset = base + 12 + 16 * len(tables)
    directory, body = b"", b""
    for tag, data in tables:
        directory += struct.pack(">4sIII", tag.encode("latin-1"), 0, offset + len(body), len(data))
        body += data + b"\0" * (-len(data) % 4)
    return struct.pack(">IHHHH", 0x00010000, len(tables), 0, 0, 0) + directory + body


STYLES = [("Regular", 400, False), ("Italic", 400, True), ("Bold", 700, False), ("Bold Italic", 700, True)]


def face_bytes(family, style_index, pad=0, features=("kern", "liga"), base=0):
    """One face of `family`; `pad` bytes of padding table on top; table
    offsets count from `base`."""
    style, weight, italic = STYLES[style_index % len(STYLES)]
    postscript = family.replace(" ", "") + "-" + style.replace(" ", "")
    tables = {
        "name": _name_table([(1, family), (2, style), (4, f"{family} {style}"), (6, postscript), (8, "Stress Foundry")]),
        "OS/2": _os2_table(weight, italic),
        "head": _head_table(italic),
        "hhea": _hhea_table(),
        "maxp": _maxp_table(),
        "cmap": _cmap_table(),
        "GSUB": _gsub_table(list(features)),
    }
    if pad > 0:
        tables["zpad"] = bytes((i * 131 + len(family)) & 0xFF for i in range(min(pad, 4096))) * (pad // 4096 + 1)
        tables["zpad"] = tables["zpad"][:pad]
    return _sfnt(tables, base)


def collection_bytes(family, count, pad=0):
    """A "ttcf" collection of `count` faces of `family`, one per style."""
    header = 12 + 4 * count
    faces, offsets = [], []
    for i in range(count):
        offsets.append(header + sum(len(f) for f in faces))
        faces.append(face_bytes(family, i, pad=pad, base=offsets[-1]))
    return b"ttcf" + struct.pack(">HHI", 1, 0, count) + struct.pack(f">{count}I", *offsets) + b"".join(faces)
