#!/usr/bin/env python3
"""Test oracle: the per-face reads checked with fontTools.

Reads one JSON object a line from standard input, one per face: {"path",
"kind", "index", "record", "file"}, where "record" and "file" name files that
hold what the catalogue gave for the face (or are null when it gave nothing;
"file" is only sent for suitcase faces). Prints one JSON object a line for
each: {"features", "record", "problems"}:

- "features": the valid feature tags (four letters, digits or spaces) of the
  face's GSUB and GPOS feature lists as fontTools parses them, the first 2000
  records of each list, sorted; null when the face is damaged (a table reaches
  past the face's end) or its sfnt version is not a TrueType or OpenType one;
- "record": the tags the face's record should hold (those of OS/2, cmap,
  fvar, head, hhea, maxp, name the face has, and post when it has at least 32
  bytes), or null when it should get none (damaged, another version, or one
  of OS/2, cmap, head, hhea, maxp, name missing);
- "problems": what is wrong with the record and the file the catalogue gave:
  the record must load in fontTools with every checksum verified, hold each
  table byte for byte as the source face has it (post cut to 32 bytes as
  version 3.0, head apart from checkSumAdjustment), have its tables at
  multiples of 4 from 12 + 16 n with zero padding, and sum to 0xB1B0AFBA; a
  suitcase face's file must be its resource's bytes and open in fontTools.

fontTools keeps the last directory entry of a repeated tag where the
catalogue takes the first; the fonts of Debian's font packages repeat none.
"""

import io
import json
import os
import re
import struct
import sys

from fontTools.ttLib import TTFont, getSearchRange
from fontTools.ttLib.macUtils import SFNTResourceReader, getSFNTResIndices

RECORD_TABLES = ["OS/2", "cmap", "fvar", "head", "hhea", "maxp", "name", "post"]
RECORD_NEEDS = {"OS/2", "cmap", "head", "hhea", "maxp", "name"}
MAX_FEATURES = 2000
TAG = re.compile(r"[A-Za-z0-9 ]{4}")
WHOLE_FILE_SUM = 0xB1B0AFBA


def sum32(data):
    return sum(struct.unpack(">%dL" % (len(data) // 4), data[: len(data) // 4 * 4])) & 0xFFFFFFFF


def source_font(request):
    path, kind, index = request["path"], request["kind"], request["index"]
    if kind == "ttc":
        return TTFont(path, fontNumber=index, lazy=True), os.path.getsize(path)
    if kind == "dfont":
        reader = SFNTResourceReader(path, getSFNTResIndices(path)[index])
        return TTFont(reader, lazy=True), len(reader.getvalue())
    return TTFont(path, lazy=True), os.path.getsize(path)


def features_of(font):
    tags = set()
    for tag in ("GSUB", "GPOS"):
        if tag not in font.reader:
            continue
        features = font[tag].table.FeatureList
        if features is None:
            continue
        for record in features.FeatureRecord[:MAX_FEATURES]:
            if TAG.fullmatch(record.FeatureTag):
                tags.add(record.FeatureTag)
    return sorted(tags)


def check_record(data, source, want, problems):
    n, search, selector, shift = struct.unpack(">4H", data[4:12])
    if data[:4] != source.reader.sfntVersion.encode("latin_1"):
        problems.append("record version %r" % data[:4])
    if (search, selector, shift) != getSearchRange(n, 16):
        problems.append("search fields %r for %d tables" % ((search, selector, shift), n))
    at = 12 + 16 * n
    tags = []
    for i in range(n):
        tag, _, offset, length = struct.unpack(">4s3L", data[12 + 16 * i : 28 + 16 * i])
        tags.append(tag.decode("latin_1"))
        if offset != at or offset % 4:
            problems.append("%s at %d, not %d" % (tags[-1], offset, at))
        padded = (length + 3) // 4 * 4
        if data[offset + length : offset + padded] != b"\0" * (padded - length):
            problems.append("%s padding is not zero" % tags[-1])
        at = offset + padded
    if at != len(data):
        problems.append("record is %d bytes, its tables end at %d" % (len(data), at))
    if tags != want:
        problems.append("record tables %r" % tags)
    if sum32(data) != WHOLE_FILE_SUM:
        problems.append("record sums to %#x" % sum32(data))

    record = TTFont(io.BytesIO(data), checkChecksums=2, lazy=True)
    for tag in tags:
        got = record.reader[tag]  # asserts the table's checksum
        original = source.reader[tag]
        if tag == "post":
            original = b"\0\3\0\0" + original[4:32]
        if tag == "head":
            got, original = got[:8] + got[12:], original[:8] + original[12:]
        if got != original:
            problems.append("%s differs from the face's table" % tag)
    # A post 3.0 table names no glyphs: fontTools would derive the names from
    # the cmap, which takes far longer than decompiling it under plain names.
    record.setGlyphOrder(["glyph%05d" % i for i in range(record["maxp"].numGlyphs)])
    for tag in record.keys():
        record[tag]  # every table decompiles


def check(request):
    problems = []
    source, end = source_font(request)
    entries = source.reader.tables
    damaged = any(entry.offset + entry.length > end for entry in entries.values())
    readable = not damaged and source.reader.sfntVersion in ("\0\1\0\0", "true", "OTTO")

    features = features_of(source) if readable else None
    want = None
    if readable and RECORD_NEEDS <= set(entries):
        want = [t for t in RECORD_TABLES if t in entries and (t != "post" or entries[t].length >= 32)]
    if want is not None and request["record"] is not None:
        with open(request["record"], "rb") as f:
            check_record(f.read(), source, want, problems)

    if request["kind"] == "dfont":
        resource = SFNTResourceReader(request["path"], getSFNTResIndices(request["path"])[request["index"]])
        if request["file"] is None:
            problems.append("no file for a suitcase face")
        else:
            with open(request["file"], "rb") as f:
                data = f.read()
            if data != resource.getvalue():
                problems.append("file is not the resource's bytes")
            TTFont(io.BytesIO(data))["name"]
    return {"features": features, "record": want, "problems": problems}


def main():
    for line in sys.stdin:
        request = json.loads(line)
        try:
            answer = check(request)
        except Exception as error:  # any failure of fontTools is a finding
            answer = {"features": None, "record": None, "problems": ["%s: %s" % (type(error).__name__, error)]}
        print(json.dumps(answer))


if __name__ == "__main__":
    main()
