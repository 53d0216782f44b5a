#!/usr/bin/env python3
"""Peak memory and time of the command-line render of short tempo-followed
clips cut from one long recording: under a tempo ramp, under tempo steps and at a
steady tempo.

    tempo_clips_render.py ENGINE [--minutes 3] [--clips 8] [--mode complex] [--runs 1] [--songs ramp,steps,steady]

Writes a stereo file of MINUTES minutes (a 1 kHz burst on every beat at 120
BPM over a low tone), then renders two songs of CLIPS 2-bar clips, each from
its own place in the file and following the tempo: one under a ramp from
120 to 100 BPM over the song, one under tempo steps that give each clip a
tempo of its own (120, 100, 110, 90, 105, 95, 115, 85, ...), one at a steady
110. Each render runs in a fresh engine; prints its peak resident memory
(MB), wall seconds and CPU seconds. Wall-clock times grow with the
machine's load. The transport's own tempo is 110 in every song, so a
channel copy at the project tempo costs as much as the steady song's.
"""

import argparse
import json
import math
import os
import struct
import subprocess
import tempfile
import time
import wave

RATE = 48000


def write_file(path, minutes):
    frames = int(minutes * 60 * RATE)
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        chunk = []
        for i in range(frames):
            in_beat = i % 24000
            v = 0.2 * math.sin(2 * math.pi * 110 * i / RATE)
            if in_beat < 960:
                v += 0.5 * math.sin(2 * math.pi * 1000 * in_beat / RATE)
            s = int(max(-1.0, min(1.0, v)) * 32767)
            chunk.append(struct.pack("<hh", s, s))
            if len(chunk) == 65536:
                w.writeframes(b"".join(chunk))
                chunk = []
        w.writeframes(b"".join(chunk))


STEP_TEMPOS = [120, 100, 110, 90, 105, 95, 115, 85]


def project(path, minutes, clips, mode, tempo):
    beats = int(minutes * 60 * 2)  # at 120 BPM
    song = clips * 7680
    value = lambda bpm: (bpm - 10.0) / 989.0
    all_clips = {}
    for k in range(clips):
        # Spread over the file, each on a beat.
        offset = (k * 7 % clips) * ((beats - 8) // clips) * 960
        all_clips["c%d" % k] = {"kind": "audio", "channelId": "c", "start": 7680 * k, "length": 7680,
                                "offset": offset}
    p = {
        "transport": {"bpm": 110},
        "samples": {"s": {"path": path}},
        "channels": {"c": {"generator": {"type": "zelvo.audioclip", "sampleId": "s",
                                         "params": {"tempo_sync": 1, "src_bpm": 120}, "warp": {"mode": mode}},
                           "volume": 1, "insertId": "m"}},
        "mixer": {"masterId": "m", "inserts": {"m": {"name": "Master"}}},
        "playlist": {"clips": all_clips},
    }
    points = {}
    if tempo == "ramp":
        points = {"a": {"tick": 0, "value": value(120)}, "b": {"tick": song, "value": value(100)}}
    elif tempo == "steps":
        for k in range(clips):
            bpm = STEP_TEMPOS[k % len(STEP_TEMPOS)]
            if k > 0:
                points["p%04d" % (2 * k - 1)] = {"tick": 7680 * k, "value": value(STEP_TEMPOS[(k - 1) % len(STEP_TEMPOS)])}
            points["p%04d" % (2 * k)] = {"tick": 7680 * k, "value": value(bpm)}
    if points:
        all_clips["tempo"] = {"kind": "automation", "start": 0, "length": song, "automationId": "t"}
        p["automations"] = {"t": {"target": "transport/bpm", "points": points}}
    return p


def run(engine, project_path, out):
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        os.execv(engine, [engine, "--render", project_path, "--out", out])
    _, status, usage = os.wait4(pid, 0)
    wall = time.monotonic() - start
    if status != 0:
        raise SystemExit("render failed with status %d" % status)
    cpu = usage.ru_utime + usage.ru_stime
    return usage.ru_maxrss / 1024.0, wall, cpu


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("engine")
    ap.add_argument("--minutes", type=float, default=3.0)
    ap.add_argument("--clips", type=int, default=8)
    ap.add_argument("--mode", default="complex")
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--songs", default="", help="of ramp,steps,steady (default: all)")
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as d:
        wav = os.path.join(d, "long.wav")
        write_file(wav, a.minutes)
        for name, tempo in (("ramp 120 to 100", "ramp"), ("a step per clip", "steps"), ("steady 110", "steady")):
            if a.songs and tempo not in a.songs.split(","):
                continue
            pp = os.path.join(d, "song.json")
            with open(pp, "w") as f:
                json.dump(project(wav, a.minutes, a.clips, a.mode, tempo), f)
            for _ in range(a.runs):
                mb, wall, cpu = run(a.engine, pp, os.path.join(d, "out.wav"))
                print("%-16s %d clips of a %.1f-minute file, %s: peak %.0f MB, %.1f s wall, %.1f CPU-s"
                      % (name, a.clips, a.minutes, a.mode, mb, wall, cpu), flush=True)


if __name__ == "__main__":
    main()
