#!/usr/bin/env python3
"""Test oracle: what fontTools reads from font files, with the catalogue's rules.

Reads font paths, one a line, from standard input and prints one JSON object a
line for each: {"path", "kind", "faces": [...]} where kind is "ttf", "otf",
"ttc", "dfont" or null (not an sfnt font), and every face that has a family,
full or PostScript name is {"index", "family", "style", "full", "postscript",
"weight", "fsType", "italic", "variable", "code", "manufacturer", "url",
"words"}. A face fontTools cannot read is {"index", "error"}.

fontTools parses the containers, directories and tables; the choice of the
name for an ID (English first, else the last decodable record), the white
space rule and the decoders are written here after the catalogue's rules,
with Python's codecs instead of the catalogue's decoders.

Where the two readers can differ by rule (none of these occurs in the fonts
of Debian's font packages): fontTools keeps the last directory entry of a
repeated tag and ignores where a suitcase resource ends, while the catalogue
takes the first entry that lies within the face; fontTools reads whole name
tables and every face of a collection, the catalogue at most 4 MiB of names
and 256 faces; fontTools fails on a short OS/2 table, the catalogue takes the
fields that are there; Python's cp932, big5hkscs, cp949 and gbk differ from
the WHATWG decoders in a few code points.
"""

import json
import struct
import sys

from fontTools.ttLib import TTCollection, TTFont, TTLibError
from fontTools.ttLib import macUtils

# Mac script codes the catalogue decodes. The WHATWG encodings behind the
# catalogue's decoders are the Windows supersets that Python calls cp932 and
# cp949, and Big5 with the HKSCS extensions.
MAC_CODECS = {0: "mac_roman", 1: "cp932", 2: "big5hkscs", 3: "cp949", 25: "gbk"}

SEPARATORS = set(range(0x00, 0x20)) | {0x7F, 0x20, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F,
                                        0x205F, 0x3000, 0xFEFF} | set(range(0x2000, 0x200B))


def utf16be(data):
    if len(data) % 2:
        return None
    text = data.decode("utf_16_be", errors="surrogatepass")
    # Paired surrogates are joined by the codec; lone ones become U+FFFD.
    return "".join("\ufffd" if 0xD800 <= ord(c) <= 0xDFFF else c for c in text)


def legacy(codec, data):
    try:
        text = data.decode(codec)
    except UnicodeDecodeError:
        return None
    return None if "\ufffd" in text else text


def text_of(record):
    platform, encoding, data = record.platformID, record.platEncID, record.string
    if platform == 0 or (platform == 3 and encoding in (0, 1, 10)):
        return utf16be(data)
    if platform == 1 and encoding in MAC_CODECS:
        return legacy(MAC_CODECS[encoding], data)
    return None


def clean(text):
    if text is None:
        return None
    words, run = [], []
    for c in text:
        if ord(c) in SEPARATORS:
            if run:
                words.append("".join(run))
                run = []
        else:
            run.append(c)
    if run:
        words.append("".join(run))
    return " ".join(words) or None


def english(record):
    return (record.platformID, record.langID) in ((1, 0), (3, 0x409))


def name_of(records, name_id):
    chosen = None
    for record in records:
        if record.nameID != name_id:
            continue
        text = text_of(record)
        if text is None:
            continue
        if english(record):
            return clean(text)
        chosen = text
    return clean(chosen)


def maker_of(records):
    said = {8: [], 11: []}
    for record in records:
        if record.nameID not in said:
            continue
        if record.platformID == 1:
            if record.platEncID != 0:
                continue
            text = clean(text_of(record))
        else:
            text = clean(utf16be(record.string))
        if text is None:
            continue
        if (record.platformID, record.langID) == (3, 0x409):
            rank = 0
        elif (record.platformID, record.langID) == (1, 0):
            rank = 1
        elif record.platformID == 3:
            rank = 2
        else:
            rank = 3
        said[record.nameID].append((rank, text))

    def best(texts):
        return min(texts, key=lambda t: t[0])[1] if texts else ""

    words = "\n".join(text for _, text in said[8] + said[11]).lower()
    return best(said[8]), best(said[11]), words


def vendor_code(os2):
    code = getattr(os2, "achVendID", "")
    if isinstance(code, bytes):
        code = code.decode("latin_1")
    code = code.replace("\0", " ")
    if len(code) != 4 or not (0x21 <= ord(code[0]) <= 0x7E) or not all(0x20 <= ord(c) <= 0x7E for c in code):
        return ""
    return code.rstrip(" ")


def describe(font, index):
    records = font["name"].names if "name" in font else []
    family = name_of(records, 16) or name_of(records, 1) or ""
    style = name_of(records, 17) or name_of(records, 2) or ""
    full = name_of(records, 4) or ""
    postscript = name_of(records, 6) or ""
    if not (family or full or postscript):
        return None
    weight, fs_type, selection, code = 400, -1, 0, ""
    if "OS/2" in font:
        os2 = font["OS/2"]
        weight = os2.usWeightClass
        fs_type = os2.fsType
        selection = os2.fsSelection
        code = vendor_code(os2)
    if weight == 0 or weight > 1000:
        weight = 400
    mac_style = font["head"].macStyle if "head" in font else 0
    italic = bool(selection & 1 or mac_style & 2) or "italic" in style.lower() or "oblique" in style.lower()
    manufacturer, url, words = maker_of(records)
    return {
        "index": index, "family": family, "style": style, "full": full, "postscript": postscript,
        "weight": weight, "fsType": fs_type, "italic": italic, "variable": "fvar" in font.reader.tables,
        "code": code, "manufacturer": manufacturer, "url": url, "words": words,
    }


def face(open_font, index):
    try:
        font = open_font()
        try:
            return describe(font, index)
        finally:
            font.close()
    except (TTLibError, struct.error, AssertionError, KeyError, ValueError, IndexError) as error:
        return {"index": index, "error": "%s: %s" % (type(error).__name__, error)}


def kind_of(path):
    with open(path, "rb") as f:
        head = f.read(4)
    if head == b"OTTO":
        return "otf"
    if head in (b"\0\1\0\0", b"true"):
        return "ttf"
    if head == b"ttcf":
        return "ttc"
    if path.lower().endswith(".dfont"):
        return "dfont"
    return None


def read(path):
    try:
        kind = kind_of(path)
    except OSError:
        kind = None
    faces = []
    if kind in ("ttf", "otf"):
        faces.append(face(lambda: TTFont(path, lazy=True), -1))
    elif kind == "ttc":
        try:
            count = len(TTCollection(path, lazy=True).fonts)
        except (TTLibError, struct.error) as error:
            count = 0
            faces.append({"index": -1, "error": str(error)})
        for i in range(count):
            faces.append(face(lambda i=i: TTFont(path, fontNumber=i, lazy=True), i))
    elif kind == "dfont":
        try:
            indices = macUtils.getSFNTResIndices(path)
        except Exception as error:  # the resource reader raises several kinds
            indices = []
            faces.append({"index": -1, "error": str(error)})
        for i, res in enumerate(indices):
            faces.append(face(lambda res=res: TTFont(path, res_name_or_index=res, lazy=True), i))
    return {"path": path, "kind": kind, "faces": [f for f in faces if f is not None]}


def main():
    for line in sys.stdin:
        path = line.rstrip("\n")
        if path:
            print(json.dumps(read(path), ensure_ascii=False), flush=False)


if __name__ == "__main__":
    main()
