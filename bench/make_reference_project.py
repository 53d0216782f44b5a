#!/usr/bin/env python3
"""Writes bench/reference-project.json: the 16-track project the output
callback and render benchmarks play. Stock instruments and effects only,
four bars looped in song mode, every track busy. Deterministic: run it again
and the file is the same."""
import json
import os

INSTRUMENTS = ["zelvo.triosc", "zelvo.fm", "zelvo.wavetable", "zelvo.kick808", "zelvo.drumsynth"]
BAR = 3840


def track(i):
    cid, iid, pid = f"ch-{i:02}", f"ins-{i:02}", f"p-{i:02}"
    kind = INSTRUMENTS[i % len(INSTRUMENTS)]
    drums = kind in ("zelvo.kick808", "zelvo.drumsynth")
    channel = {"generator": {"type": kind, "params": {}}, "volume": 0.5, "insertId": iid}
    notes = {}
    step = 480 if drums else 240
    for n, tick in enumerate(range(0, BAR, step)):
        key = 36 if drums else 48 + (i * 5 + n * 7) % 24
        notes[f"n{n:02}"] = {"tick": tick, "dur": step // 2, "key": key, "vel": 0.6 + 0.02 * (n % 10)}
        if not drums and n % 2 == 0:  # two-note chords on melodic tracks
            notes[f"c{n:02}"] = {"tick": tick, "dur": step, "key": key + 4, "vel": 0.5}
    slots = {"fx-eq": {"type": "zelvo.eq", "params": {}}, "fx-comp": {"type": "zelvo.comp", "params": {"threshold": -20}}}
    order = ["fx-eq", "fx-comp"]
    if i % 4 == 1:
        slots["fx-delay"] = {"type": "zelvo.delay", "mix": 0.3, "params": {}}
        order.append("fx-delay")
    if i % 4 == 3:
        slots["fx-chorus"] = {"type": "zelvo.chorus", "params": {}}
        order.append("fx-chorus")
    insert = {"name": f"Track {i}", "volume": 0.8, "slots": slots, "slotOrder": order, "routes": {"ins-reverb": 0.2, "ins-master": 1.0}}
    pattern = {"length": BAR, "notes": {cid: notes}}
    clip = {"kind": "pattern", "trackId": f"t-{i:02}", "start": 0, "length": 4 * BAR, "patternId": pid}
    return cid, channel, iid, insert, pid, pattern, clip


def main():
    project = {
        "transport": {"bpm": 128, "timeSig": {"num": 4, "den": 4}, "mode": "song",
                      "loop": {"enabled": True, "start": 0, "end": 4 * BAR}, "metronome": False, "masterVolume": 0.8},
        "channels": {}, "patterns": {}, "playlist": {"tracks": {}, "clips": {}}, "automations": {},
        "mixer": {"inserts": {}, "insertOrder": []},
    }
    for i in range(16):
        cid, channel, iid, insert, pid, pattern, clip = track(i)
        project["channels"][cid] = channel
        project["patterns"][pid] = pattern
        project["playlist"]["tracks"][f"t-{i:02}"] = {}
        project["playlist"]["clips"][f"k-{i:02}"] = clip
        project["mixer"]["inserts"][iid] = insert
        project["mixer"]["insertOrder"].append(iid)
    project["mixer"]["inserts"]["ins-reverb"] = {
        "name": "Reverb", "slots": {"fx-verb": {"type": "zelvo.reverb", "params": {}}}, "slotOrder": ["fx-verb"],
        "routes": {"ins-master": 1.0}}
    project["mixer"]["inserts"]["ins-master"] = {
        "name": "Master", "isMaster": True, "slots": {"fx-limit": {"type": "zelvo.limiter", "params": {}}},
        "slotOrder": ["fx-limit"]}
    project["mixer"]["insertOrder"] += ["ins-reverb", "ins-master"]
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "reference-project.json")
    with open(out, "w") as f:
        json.dump(project, f, indent=1, sort_keys=True)
        f.write("\n")


if __name__ == "__main__":
    main()
