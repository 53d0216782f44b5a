#!/usr/bin/python3
"""Times "transcribe" jobs of two analyzer builds side by side on the same
files, and checks that both find the same notes (or hits): a benchmark run by
hand, never by CI.

    transcribe_side_by_side.py OLD_ANALYZER NEW_ANALYZER [FILE...]
        [--mode mono|drums] [--rounds 3] [--make DIR]

Without files it writes eight lines of its own into DIR (default: a folder
under /tmp): bass lines plucked, re-struck and legato, lead lines in the low,
middle and high registers, one with vibrato, and a high line up to key 100,
30 s each at 44.1 kHz. Each job runs in a fresh analyzer process; the two
builds take turns, the order swapped every round, so a busy machine weighs
on both alike. The figure is the CPU time of the process (user + system, all
threads), also the wall time; per file the median of the rounds.

Prints one line per file (old and new seconds, new / old) and the totals:
the ratio of the summed medians and the median of the per-file ratios. The
note lists of the two builds are compared exactly; any difference is printed
and makes the exit status 1.
"""

import json
import math
import os
import statistics
import subprocess
import sys
import tempfile
import time
import wave

import numpy as np

RATE = 44100


def write_wav(path, samples):
    g = 0.8 / max(1e-9, float(np.max(np.abs(samples))))
    pcm = np.clip(samples * g, -1.0, 1.0)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes((pcm * 32767).astype("<i2").tobytes())


def render(notes, seconds, partials, attack, tau, vibrato=0.0, noise=0.0, seed=1):
    """notes: (start, length, key, gain). Harmonics falling as 1/h."""
    n = int(seconds * RATE)
    out = np.zeros(n)
    for start, length, key, gain in notes:
        hz = 440.0 * 2.0 ** ((key - 69) / 12.0)
        i0 = int(start * RATE)
        m = min(int((length + 0.01) * RATE), n - i0)
        s = np.arange(m) / RATE
        phase = np.cumsum(2.0 * np.pi * hz * (1.0 + vibrato * np.sin(2.0 * np.pi * 5.5 * s)) / RATE)
        v = np.zeros(m)
        for h in range(1, partials + 1):
            if h * hz < 0.45 * RATE:
                v += np.sin(h * phase) / h
        env = np.minimum(1.0, s / attack) * np.exp(-s / tau) * np.minimum(1.0, (length + 0.01 - s) / 0.01)
        out[i0:i0 + m] += gain * env * v
    if noise > 0.0:
        out += noise * np.random.default_rng(seed).uniform(-1.0, 1.0, n)
    return out


def line(keys, step, gap, seconds):
    """Notes `step` seconds apart, each `step - gap` long, cycling through keys."""
    notes, t, k = [], 0.1, 0
    while t + step < seconds - 0.2:
        notes.append((t, step - gap, keys[k % len(keys)], 1.0))
        t += step
        k += 1
    return notes


def make_files(folder):
    os.makedirs(folder, exist_ok=True)
    s = 30.0
    specs = [
        ("bass-plucked", line([36, 43, 45, 41, 40, 38, 43, 36], 0.5, 0.06, s), 6, 0.004, 0.6, 0.0, 0.0),
        ("bass-restruck", line([33, 33, 33, 33, 38, 38, 40, 40], 0.375, 0.0, s), 8, 0.003, 0.5, 0.0, 0.0),
        ("bass-legato", line([28, 31, 33, 35, 36, 35, 33, 31], 0.6, 0.0, s), 5, 0.02, 2.0, 0.0, 0.0),
        ("lead-low", line([48, 50, 52, 53, 55, 53, 52, 50], 0.3, 0.05, s), 10, 0.01, 1.0, 0.0, 0.002),
        ("lead-mid", line([60, 62, 64, 67, 69, 67, 64, 62], 0.25, 0.03, s), 12, 0.01, 1.5, 0.0, 0.0),
        ("lead-vibrato", line([65, 67, 69, 72, 74, 72, 69, 67], 0.45, 0.05, s), 8, 0.03, 3.0, 0.004, 0.0),
        ("lead-high", line([76, 79, 81, 84, 86, 84, 81, 79], 0.2, 0.03, s), 6, 0.005, 0.8, 0.0, 0.001),
        ("lead-top", line([84, 88, 91, 93, 96, 98, 100, 95], 0.25, 0.04, s), 3, 0.005, 0.6, 0.0, 0.0),
    ]
    paths = []
    for i, (name, notes, partials, attack, tau, vib, noise) in enumerate(specs):
        path = os.path.join(folder, f"{name}.wav")
        if not os.path.exists(path):
            write_wav(path, render(notes, s, partials, attack, tau, vib, noise, seed=i + 1))
        paths.append(path)
    return paths


def run_job(exe, path, mode):
    """One job in a fresh process: (cpu seconds, wall seconds, data)."""
    t0 = time.monotonic()
    p = subprocess.Popen([exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    p.stdin.write(json.dumps({"cmd": "transcribe", "id": 1, "args": {"path": path, "mode": mode}}) + "\n")
    p.stdin.flush()
    data = None
    for raw in p.stdout:
        msg = json.loads(raw)
        if msg.get("id") == 1 and "ok" in msg:
            if not msg["ok"]:
                raise RuntimeError(f"{exe} on {path}: {msg.get('message')}")
            data = msg["data"]
            break
    p.stdin.write(json.dumps({"cmd": "shutdown", "id": 2}) + "\n")
    p.stdin.close()
    p.stdout.read()
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = status
    wall = time.monotonic() - t0
    return usage.ru_utime + usage.ru_stime, wall, data


def main():
    args = sys.argv[1:]
    opts = {"--mode": "mono", "--rounds": "3", "--make": None}
    files = []
    i = 0
    while i < len(args):
        if args[i] in opts:
            opts[args[i]] = args[i + 1]
            i += 2
        else:
            files.append(args[i])
            i += 1
    if len(files) < 2:
        print(__doc__)
        return 2
    old, new, files = files[0], files[1], files[2:]
    if not files:
        files = make_files(opts["--make"] or os.path.join(tempfile.gettempdir(), "zelvo-transcribe-bench"))
    mode, rounds = opts["--mode"], int(opts["--rounds"])
    key = "hits" if mode == "drums" else "notes"

    times = {f: {"old": [], "new": [], "old_wall": [], "new_wall": []} for f in files}
    answers = {}
    for r in range(rounds):
        for f in files:
            order = [("old", old), ("new", new)] if r % 2 == 0 else [("new", new), ("old", old)]
            for side, exe in order:
                cpu, wall, data = run_job(exe, os.path.abspath(f), mode)
                times[f][side].append(cpu)
                times[f][side + "_wall"].append(wall)
                answers.setdefault((f, side), data[key])

    print(f"transcribe \"{mode}\", {len(files)} files x {rounds}, CPU seconds (median of the rounds; wall in brackets)")
    print(f"{'file':28} {'old':>16} {'new':>16} {'new/old':>8}  notes")
    ratios, sum_old, sum_new, same = [], 0.0, 0.0, True
    for f in files:
        o, n = statistics.median(times[f]["old"]), statistics.median(times[f]["new"])
        ow, nw = statistics.median(times[f]["old_wall"]), statistics.median(times[f]["new_wall"])
        sum_old += o
        sum_new += n
        ratios.append(n / o)
        a, b = answers[(f, "old")], answers[(f, "new")]
        verdict = f"{len(b)} same" if a == b else f"DIFFER ({len(a)} old, {len(b)} new)"
        same = same and a == b
        name = os.path.basename(f)[:28]
        print(f"{name:28} {o:7.3f} ({ow:6.3f}) {n:7.3f} ({nw:6.3f}) {n / o:8.3f}  {verdict}")
    print(f"total: old {sum_old:.3f} s, new {sum_new:.3f} s, new/old {sum_new / sum_old:.3f}; "
          f"per-file median new/old {statistics.median(ratios):.3f}")
    print("note lists: " + ("the same on every file" if same else "DIFFERENT"))
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
