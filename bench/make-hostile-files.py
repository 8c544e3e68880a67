#!/usr/bin/env python3
"""Writes broken and hostile picture files that cost a careless loader time or
memory out of all proportion to their size:

  jpeg-repeated-scans.jpg       a progressive JPEG whose smallest scan comes again
                                and again (each repeat is decoded over the
                                whole picture)
  png-trailing-deflated-zeros.png
                                a 1x1 PNG whose image data stream goes on
                                after its one row with a long run of zeros
  webp-animation-two-canvases.webp
                                an animation whose canvas is just under the
                                largest frame, which libwebp's decoder holds
                                twice
  avif-huge-dimensions.avif     a small AVIF whose size property (ispe) says
                                60000x60000
  png-exif-offsets-outside.png  a PNG whose EXIF block points far outside itself
  jpeg-huge-icc-profile.jpg     a small JPEG carrying a colour profile of
                                100 MB in APP2 markers (not with --small)
  png-icc-many-stages.png       a 1x1 PNG whose profile names one small matrix
                                as 20000 stages of a multi-process element tag
  png-icc-huge-lookup-table.png a 1x1 PNG whose profile (8 MB, compressed to
                                8 KB) is one 110-point lookup table
  avif-millions-of-frames.avif  a 16x16 AVIF sequence whose sample tables
                                declare 2.5 million frames in 52 KB

Usage: bench/make-hostile-files.py FOLDER [--small]
  --small makes the versions kept in tests/data/bad: the same faults at a size
  a test run can afford before the fixes.
Needs ImageMagick's convert and cwebp (package webp)."""
import os
import struct
import subprocess
import sys
import tempfile
import zlib


def jpeg_repeated_scans(path, side, repeats):
    with tempfile.TemporaryDirectory() as work:
        base = os.path.join(work, "base.jpg")
        subprocess.run(["convert", "-size", f"{side}x{side}", "gradient:", "-interlace", "Plane",
                        "-quality", "30", base], check=True)
        data = open(base, "rb").read()
    # Find the start of each scan (SOS, FF DA) at the top level of the file.
    scans, p = [], 2
    while p < len(data):
        assert data[p] == 0xFF, "not at a marker"
        marker = data[p + 1]
        if marker == 0xD9:  # EOI
            end = p
            break
        length = struct.unpack(">H", data[p + 2:p + 4])[0]
        if marker != 0xDA:
            p += 2 + length
            continue
        start = p
        p += 2 + length
        while not (data[p] == 0xFF and data[p + 1] not in (0x00, *range(0xD0, 0xD8))):
            p += 1
        scans.append(data[start:p])
    # The smallest scan costs the fewest bytes, and is still decoded over the
    # whole picture every time it comes.
    smallest = min(scans, key=len)
    open(path, "wb").write(data[:end] + smallest * repeats + b"\xFF\xD9")


def png_chunk(kind, payload):
    return (struct.pack(">I", len(payload)) + kind + payload +
            struct.pack(">I", zlib.crc32(kind + payload) & 0xFFFFFFFF))


def png_trailing_zeros(path, mebibytes):
    stream = zlib.compressobj(9)
    compressed = [stream.compress(b"\x00\xC8\x64\x32")]  # filter 0, one R,G,B pixel
    block = bytes(1 << 20)
    for _ in range(mebibytes):
        compressed.append(stream.compress(block))
    compressed.append(stream.flush())
    idat = b"".join(compressed)
    out = b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0))
    for k in range(0, len(idat), 1 << 16):
        out += png_chunk(b"IDAT", idat[k:k + (1 << 16)])
    open(path, "wb").write(out + png_chunk(b"IEND", b""))


def riff_chunk(kind, payload):
    return kind + struct.pack("<I", len(payload)) + payload + (b"\0" if len(payload) & 1 else b"")


def webp_two_canvases(path, side):
    with tempfile.TemporaryDirectory() as work:
        png, webp = os.path.join(work, "1.png"), os.path.join(work, "1.webp")
        subprocess.run(["convert", "-size", "1x1", "xc:red", png], check=True)
        subprocess.run(["cwebp", "-quiet", "-lossless", png, "-o", webp], check=True)
        still = open(webp, "rb").read()
    frame = still[12:]  # the VP8L chunk
    size = lambda v: struct.pack("<I", v)[:3]
    vp8x = riff_chunk(b"VP8X", bytes([0x02, 0, 0, 0]) + size(side - 1) + size(side - 1))
    anim = riff_chunk(b"ANIM", bytes(4) + struct.pack("<H", 0))
    anmf = riff_chunk(b"ANMF", bytes(6) + size(0) + size(0) + size(100) + b"\0" + frame)
    body = b"WEBP" + vp8x + anim + anmf
    open(path, "wb").write(b"RIFF" + struct.pack("<I", len(body)) + body)


def avif_huge_dimensions(path, good):
    data = bytearray(open(os.path.join(good, "quadrants.avif"), "rb").read())
    at = data.find(b"ispe")
    assert at > 0, "no ispe box"
    # The box: size, "ispe", version and flags, then width and height.
    data[at + 8:at + 16] = struct.pack(">II", 60000, 60000)
    open(path, "wb").write(bytes(data))


def png_exif_outside(path):
    with tempfile.TemporaryDirectory() as work:
        base = os.path.join(work, "p.png")
        subprocess.run(["convert", "-size", "3x2", "xc:red", base], check=True)
        data = open(base, "rb").read()
    exif = b"II*\0" + struct.pack("<I", 0x7FFFFFF0) + bytes(16)
    open(path, "wb").write(data[:33] + png_chunk(b"eXIf", exif) + data[33:])


def jpeg_huge_profile(path, mebibytes):
    with tempfile.TemporaryDirectory() as work:
        base = os.path.join(work, "p.jpg")
        subprocess.run(["convert", "-size", "16x16", "xc:red", base], check=True)
        data = open(base, "rb").read()
    # ICC_PROFILE markers: "ICC_PROFILE\0", sequence number, count, data.
    piece = 65519 - 14
    count = min(255, (mebibytes << 20) // piece + 1)
    markers = b""
    for k in range(count):
        payload = b"ICC_PROFILE\0" + bytes([k + 1, count]) + bytes(piece)
        markers += b"\xFF\xE2" + struct.pack(">H", len(payload) + 2) + payload
    # 255 markers of 64 KB hold 16 MB; the rest comes as APP2 markers of
    # another kind, which the reader keeps as well.
    filler = b"\xFF\xE2" + struct.pack(">H", 65535) + bytes(65533)
    rest = max(0, (mebibytes << 20) - count * piece) // 65533
    open(path, "wb").write(data[:2] + markers + filler * rest + data[2:])


def s15_16(value):
    return struct.pack(">i", int(round(value * 65536)))


def icc_profile(tags):
    """An ICC v4 display profile (RGB to XYZ) with the given (signature, data) tags."""
    table, body = b"", b""
    start = 128 + 4 + 12 * len(tags)
    for signature, data in tags:
        body += bytes(-len(body) % 4)
        table += signature + struct.pack(">II", start + len(body), len(data))
        body += data
    header = (struct.pack(">I", start + len(body)) + b"lcms" + struct.pack(">I", 0x04300000) +
              b"mntrRGB XYZ " + bytes(12) + b"acsp" + bytes(24) + bytes(4) +
              s15_16(0.9642) + s15_16(1.0) + s15_16(0.8249) + bytes(48))
    return header + struct.pack(">I", len(tags)) + table + body


def icc_many_stages(stages):
    # A multi-process element tag whose position table names one identity
    # matrix element (matf) again and again.
    element = b"matf" + bytes(4) + struct.pack(">HH", 3, 3) + b"".join(
        struct.pack(">f", v) for v in (1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0))
    first = 16 + 8 * stages
    mpet = (b"mpet" + bytes(4) + struct.pack(">HHI", 3, 3, stages) +
            struct.pack(">II", first, len(element)) * stages + element)
    return icc_profile([(b"D2B0", mpet)])


def icc_huge_lookup_table(grid):
    # lut16Type: 3 inputs, 3 outputs, the grid, an identity matrix, input and
    # output tables of two entries, and the table itself.
    identity = b"".join(s15_16(v) for v in (1, 0, 0, 0, 1, 0, 0, 0, 1))
    ends = struct.pack(">HH", 0, 65535) * 3
    lut = (b"mft2" + bytes(4) + bytes([3, 3, grid, 0]) + identity + struct.pack(">HH", 2, 2) +
           ends + bytes(grid ** 3 * 3 * 2) + ends)
    return icc_profile([(b"A2B0", lut)])


def png_with_profile(path, profile):
    raw = b"\0\xC8\x64\x32"  # filter 0, one R,G,B pixel
    out = b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0))
    out += png_chunk(b"iCCP", b"p\0\0" + zlib.compress(profile, 9))
    open(path, "wb").write(out + png_chunk(b"IDAT", zlib.compress(raw)) + png_chunk(b"IEND", b""))


BOX_CONTAINERS = {b"moov", b"trak", b"mdia", b"minf", b"stbl", b"dinf"}


def boxes_of(data):
    out, at = [], 0
    while at + 8 <= len(data):
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + size]
        out.append([kind, boxes_of(body) if kind in BOX_CONTAINERS else body])
        at += size
    return out


def boxes_bytes(boxes):
    out = b""
    for kind, body in boxes:
        payload = boxes_bytes(body) if isinstance(body, list) else body
        out += struct.pack(">I", len(payload) + 8) + kind + payload
    return out


def child(boxes, kind):
    return next(b for b in boxes if b[0] == kind)


def avif_millions_of_frames(path, good, chunks, per_chunk):
    # The sequence's colour track only, its sample tables rewritten: `chunks`
    # chunks all at the first frame's offset, each of `per_chunk` samples of
    # the first frame's size. The old movie box becomes free space, so that
    # the media data keeps its offset; the new one goes at the end, followed
    # by room for the samples' extents.
    data = open(os.path.join(good, "anim.avif"), "rb").read()
    top = boxes_of(data)
    moov = child(top, b"moov")
    trak = child(moov[1], b"trak")
    moov[1] = [b for b in moov[1] if b[0] != b"trak" or b is trak]
    stbl = child(child(child(trak[1], b"mdia")[1], b"minf")[1], b"stbl")
    tables = {b[0]: b for b in stbl[1]}
    offset = struct.unpack(">I", tables[b"stco"][1][8:12])[0]
    size = struct.unpack(">I", tables[b"stsz"][1][12:16])[0]
    frames = chunks * per_chunk
    tables[b"stco"][1] = struct.pack(">II", 0, chunks) + struct.pack(">I", offset) * chunks
    tables[b"stsc"][1] = struct.pack(">IIIII", 0, 1, 1, per_chunk, 1)
    tables[b"stsz"][1] = struct.pack(">III", 0, size, frames)
    tables[b"stts"][1] = struct.pack(">IIII", 0, 1, frames, 1)
    out = b""
    for box in boxes_of(data):
        whole = boxes_bytes([box])
        out += struct.pack(">I", len(whole)) + b"free" + bytes(len(whole) - 8) \
            if box[0] == b"moov" else whole
    out += boxes_bytes([moov]) + struct.pack(">I", 8 + size * per_chunk) + b"free"
    open(path, "wb").write(out + bytes(size * per_chunk))


def main():
    folder = sys.argv[1]
    small = "--small" in sys.argv[2:]
    os.makedirs(folder, exist_ok=True)
    out = lambda name: os.path.join(folder, name)
    jpeg_repeated_scans(out("jpeg-repeated-scans.jpg"), 1024 if small else 4096,
                        1000 if small else 4000)
    png_trailing_zeros(out("png-trailing-deflated-zeros.png"), 64 if small else 1000)
    # 11585 x 11585 x 4 bytes is just under 512 MiB.
    webp_two_canvases(out("webp-animation-two-canvases.webp"), 11585)
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    avif_huge_dimensions(out("avif-huge-dimensions.avif"), os.path.join(top, "tests", "data", "good"))
    png_exif_outside(out("png-exif-offsets-outside.png"))
    png_with_profile(out("png-icc-many-stages.png"), icc_many_stages(20000))
    png_with_profile(out("png-icc-huge-lookup-table.png"), icc_huge_lookup_table(110))
    avif_millions_of_frames(out("avif-millions-of-frames.avif"),
                            os.path.join(top, "tests", "data", "good"), 10000, 250)
    if not small:
        jpeg_huge_profile(out("jpeg-huge-icc-profile.jpg"), 100)


main()
