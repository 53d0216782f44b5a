#!/usr/bin/python3
"""Appends a "smpl" chunk with the given MIDI unity note to a WAV file and
fixes the RIFF size: smpl_chunk.py FILE NOTE"""
import struct
import sys

path, note = sys.argv[1], int(sys.argv[2])
with open(path, "rb") as f:
    data = bytearray(f.read())
if len(data) % 2:
    data += b"\0"
body = struct.pack("<9I", 0, 0, 0, note, 0, 0, 0, 0, 0)
data += b"smpl" + struct.pack("<I", len(body)) + body
data[4:8] = struct.pack("<I", len(data) - 8)
with open(path, "wb") as f:
    f.write(data)
