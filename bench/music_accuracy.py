#!/usr/bin/env python3
"""Scores the analyzer's answers on the labelled music corpus
(tests/fixtures/music/make_corpus.py) and prints them beside aubio's where
aubio has a counterpart.

    music_accuracy.py ANALYZER CORPUS_DIR [--json OUT] [--no-aubio] [--files]

Measures: tempo within 4 %; beat and downbeat F at 70 ms; key by the weighted
score (1 same, 0.5 fifth, 0.3 relative, 0.2 parallel); chord overlap by root
and by root with major/minor; section boundary F within half a beat; onset F
per drum role at 50 ms (and the hits reported on pieces without drums, and
on a piece repeated to two lengths, hits per second of the longer against the
shorter); note F at 50 ms with the pitch, and the notes "right"
(the right key starting within 150 ms, as a listener would count them).
"""

import json
import os
import subprocess
import sys
import threading

BEAT_WINDOW = 0.07
ONSET_WINDOW = 0.05
ROLES = ["kick", "snare", "hat", "openhat"]
MAJMIN = {"maj": "maj", "7": "maj", "maj7": "maj", "min": "min", "m7": "min"}


def match_count(ref, est, window):
    """Greedy one-to-one matching of sorted times, nearest first."""
    pairs = []
    for i, r in enumerate(ref):
        for j, e in enumerate(est):
            d = abs(r - e)
            if d <= window:
                pairs.append((d, i, j))
    pairs.sort()
    used_r, used_e, n = set(), set(), 0
    for _, i, j in pairs:
        if i not in used_r and j not in used_e:
            used_r.add(i)
            used_e.add(j)
            n += 1
    return n


class Counts:
    def __init__(self):
        self.tp = self.nref = self.nest = 0

    def add(self, tp, nref, nest):
        self.tp += tp
        self.nref += nref
        self.nest += nest

    def f(self):
        if self.nref == 0 and self.nest == 0:
            return 1.0
        if self.tp == 0:
            return 0.0
        p, r = self.tp / self.nest, self.tp / self.nref
        return 2 * p * r / (p + r)

    def recall(self):
        return self.tp / self.nref if self.nref else 1.0


def f_measure(ref, est, window):
    c = Counts()
    c.add(match_count(sorted(ref), sorted(est), window), len(ref), len(est))
    return c


def key_score(truth, est):
    if est is None:
        return 0.0
    t, tm = truth["tonic"], truth["mode"]
    e, em = est["tonic"], est["mode"]
    if (t, tm) == (e, em):
        return 1.0
    if tm == em and (e - t) % 12 in (5, 7):
        return 0.5
    if tm == "major" and em == "minor" and (e - t) % 12 == 9:
        return 0.3
    if tm == "minor" and em == "major" and (e - t) % 12 == 3:
        return 0.3
    if t == e:
        return 0.2
    return 0.0


PC = {"C": 0, "C#": 1, "Db": 1, "D": 2, "D#": 3, "Eb": 3, "E": 4, "F": 5, "F#": 6, "Gb": 6, "G": 7, "G#": 8,
      "Ab": 8, "A": 9, "A#": 10, "Bb": 10, "B": 11}


def chord_overlap(truth, est, end):
    """Seconds of truth chords with the right root, with the right root and major/minor, and their total."""
    root = both = total = 0.0
    for c in truth:
        s, e = c["startSec"], min(c["endSec"], end)
        if e <= s:
            continue
        total += e - s
        for x in est:
            o = min(e, x["endSec"]) - max(s, x["startSec"])
            if o <= 0:
                continue
            if x["root"] == c["root"]:
                root += o
                if MAJMIN.get(x["quality"]) == c["quality"]:
                    both += o
    return root, both, total


class Analyzer:
    """One analyzer process; jobs are sent at once and answered as they finish."""

    def __init__(self, exe):
        self.p = subprocess.Popen([exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  text=True, bufsize=1)
        self.answers = {}
        self.cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            try:
                m = json.loads(line)
            except ValueError:
                continue
            if "ok" in m and "id" in m:
                with self.cv:
                    self.answers[m["id"]] = m
                    self.cv.notify_all()

    def send(self, jid, cmd, args):
        self.p.stdin.write(json.dumps({"cmd": cmd, "id": jid, "args": args}) + "\n")
        self.p.stdin.flush()

    def wait(self, jid):
        with self.cv:
            self.cv.wait_for(lambda: jid in self.answers, timeout=600)
            return self.answers.get(jid)

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=30)


def aubio_times(tool, path):
    out = subprocess.run([tool, "-i", path], capture_output=True, text=True).stdout
    return [float(x.split()[0]) for x in out.splitlines() if x.strip()]


def aubio_notes(path):
    out = subprocess.run(["aubionotes", "-i", path], capture_output=True, text=True).stdout
    notes = []
    for line in out.splitlines():
        f = line.split()
        if len(f) == 3:
            notes.append({"key": round(float(f[0])), "startSec": float(f[1]), "durSec": float(f[2]) - float(f[1])})
    return notes


def note_counts(ref, est):
    """Note F at 50 ms with the same MIDI key."""
    c = Counts()
    tp = 0
    for k in sorted({n["key"] for n in ref} | {n["key"] for n in est}):
        tp += match_count([n["startSec"] for n in ref if n["key"] == k],
                          [n["startSec"] for n in est if n["key"] == k], ONSET_WINDOW)
    c.add(tp, len(ref), len(est))
    return c


def notes_in_order(ref, est, window=0.15):
    """Notes with the right key whose start lies within `window`: the count a listener would call right."""
    c = 0
    for k in sorted({n["key"] for n in ref}):
        c += match_count([n["startSec"] for n in ref if n["key"] == k],
                         [n["startSec"] for n in est if n["key"] == k], window)
    return c


# The drum stage's own pieces (hand percussion, toms, cymbals, 808 loops,
# single instruments and speech), kept out of the kit rows above. A truth
# role is right as any of these roles.
STAGE_RIGHT = {"kick": {"kick"}, "snare": {"snare"}, "hat": {"hat"}, "openhat": {"openhat"},
               "perc": {"perc"}, "cymbal": {"hat", "openhat"}, "clap": {"snare", "perc"},
               "tom": {"kick", "snare", "perc"}}
HAND_PERC_KEYS = {54, 56, 60, 61, 62, 63, 64, 65, 66, 67, 68, 69, 70, 75, 76, 77}


class DrumStage:
    def __init__(self):
        self.found, self.right = {}, {}  # group: Counts
        self.drumless = []  # (name, hits)
        self.first_kick = [0, 0]
        self.mixed = []  # (name, truth perc, perc given, false snares)

    def count(self, group, ref, hits, roles):
        all_est = [h["timeSec"] for h in hits]
        f = self.found.setdefault(group, Counts())
        f.add(match_count(ref, all_est, ONSET_WINDOW), len(ref), len(all_est))
        r = self.right.setdefault(group, Counts())
        est = [h["timeSec"] for h in hits if h["role"] in roles]
        r.add(match_count(ref, est, ONSET_WINDOW), len(ref), len(est))
        return f, r

    def add(self, name, t, hits):
        given = {}
        for h in hits:
            given[h["role"]] = given.get(h["role"], 0) + 1
        text = " given " + " ".join(f"{k} {v}" for k, v in sorted(given.items()))
        if t["set"] == "drumless":
            self.drumless.append((name, len(hits)))
            return f" drum stage: {len(hits)} hits where there are none;" + text
        truth = t["drums"]
        keys = sorted({h["key"] for h in truth})
        parts = []
        if name.startswith("kit_"):
            key = keys[0]
            role = truth[0]["role"]
            group = "hand percussion" if key in HAND_PERC_KEYS else {"cymbal": "cymbals", "tom": "toms"}.get(
                role, f"{role} ({key})")
            ref = [h["timeSec"] for h in truth]
            f = match_count(ref, [h["timeSec"] for h in hits], ONSET_WINDOW)
            r = match_count(ref, [h["timeSec"] for h in hits if h["role"] in STAGE_RIGHT[role]], ONSET_WINDOW)
            self.count(group, ref, hits, STAGE_RIGHT[role])
            return f" key {key} ({role}): found {f}/{len(ref)}, as {role} {r}/{len(ref)};" + text
        for role in sorted({h["role"] for h in truth}):
            ref = [h["timeSec"] for h in truth if h["role"] == role]
            r = match_count(ref, [h["timeSec"] for h in hits if h["role"] in STAGE_RIGHT[role]], ONSET_WINDOW)
            f = match_count(ref, [h["timeSec"] for h in hits], ONSET_WINDOW)
            parts.append(f"{role} {r}/{f}/{len(ref)}")
        if name.startswith("tr808"):
            kicks = [h["timeSec"] for h in truth if h["role"] == "kick"]
            self.count("808 kicks", kicks, hits, {"kick"})
            claps = [h["timeSec"] for h in truth if h["role"] == "clap"]
            if claps:
                self.count("claps on 808 kicks", claps, hits, STAGE_RIGHT["clap"])
            self.first_kick[1] += 1
            self.first_kick[0] += any(h["role"] == "kick" and h["timeSec"] <= ONSET_WINDOW for h in hits)
        else:
            perc = [h["timeSec"] for h in truth if h["role"] == "perc"]
            snares = [h["timeSec"] for h in truth if h["role"] in ("snare", "clap")]
            est_snares = [h["timeSec"] for h in hits if h["role"] == "snare"]
            false_snares = len(est_snares) - match_count(snares, est_snares, ONSET_WINDOW)
            if perc:
                self.count("hand percussion in a kit", perc, hits, {"perc"})
            self.mixed.append((name, len(perc), given.get("perc", 0), false_snares))
        return " roles right/found/truth " + ", ".join(parts) + ";" + text

    def rows(self):
        na = "—"
        out = []
        for group in sorted(self.found):
            f, r = self.found[group], self.right[group]
            aim = {"hand percussion": "found ≥ 0.75, perc ≥ half", "cymbals": "found as hat/openhat",
                   "808 kicks": "every one"}.get(group, "")
            out.append((f"drum stage: {group}, found / in role",
                        f"{f.tp}/{f.nref} = {f.recall():.2f} / {r.tp}/{r.nref} = {r.recall():.2f}", na, aim))
        if self.first_kick[1]:
            out.append(("drum stage: 808 loops, kick at 0 s", f"{self.first_kick[0]}/{self.first_kick[1]}", na, "all"))
        for name, nperc, given, false_snares in self.mixed:
            out.append((f"  {name}: perc truth / given, false snares", f"{nperc} / {given}, {false_snares}", na, ""))
        if self.drumless:
            worst = max(self.drumless, key=lambda x: x[1])
            out.append(("drum stage: single instruments and speech, most hits",
                        f"{worst[1]} ({worst[0]}; {sum(h for _, h in self.drumless)} in {len(self.drumless)})",
                        na, "≤ 4"))
        return out


def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2] if xs else 0.0


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    opts = sys.argv[1:]
    if len(args) < 2:
        sys.exit(__doc__)
    exe, corpus = args[0], args[1]
    json_out = opts[opts.index("--json") + 1] if "--json" in opts else None
    use_aubio = "--no-aubio" not in opts
    truths = []
    for f in sorted(os.listdir(corpus)):
        if f.endswith(".json"):
            with open(os.path.join(corpus, f)) as fh:
                truths.append(json.load(fh))
    an = Analyzer(exe)
    jid = 0
    pending = []
    for t in truths:
        path = os.path.abspath(os.path.join(corpus, t["file"]))
        for job in t["jobs"]:
            jid += 1
            if job == "analyze":
                an.send(jid, "analyze", {"path": path, "sections": True})
            elif job == "analyze-drums":
                an.send(jid, "analyze", {"path": path, "drums": True, "sections": False})
            else:
                an.send(jid, "transcribe", {"path": path, "mode": "mono"})
            pending.append((t, job, jid, path))
    aub = {}
    if use_aubio:
        for t, job, _, path in pending:
            if job in ("analyze", "analyze-drums"):
                aub.setdefault(path, {})["beats"] = aubio_times("aubiotrack", path)
            if job == "analyze-drums":
                aub[path]["onsets"] = aubio_times("aubioonset", path)
            if job == "transcribe-mono":
                aub.setdefault(path, {})["notes"] = aubio_notes(path)

    rows = []  # per-file lines
    tempo_ok = tempo_n = tempo_ok_a = 0
    beat, beat_a, down = Counts(), Counts(), Counts()
    down_right = down_n = 0
    keys = []
    chord_root = chord_both = chord_total = 0.0
    inv_both = inv_total = 0.0
    bnd = Counts()
    short_single = []
    roles = {r: Counts() for r in ROLES}
    onsets, onsets_a = Counts(), Counts()
    notes, notes_a = Counts(), Counts()
    note_files = []
    drumless = []  # (name, hits)
    repeats = {}  # piece: [(times, hits, seconds)]
    in_band = {}  # drums under pitched instruments: per-role F texts
    raw = {}
    stage = DrumStage()
    for t, job, j, path in pending:
        ans = an.wait(j)
        name = t["file"][:-4]
        if not ans or not ans.get("ok"):
            rows.append(f"{name:24} {job}: FAILED {ans and ans.get('message')}")
            continue
        d = ans["data"]
        raw[name + ":" + job] = d
        line = f"{name:24} {job:15}"
        # A piece with both jobs counts once for its tempo and beats.
        # The drum stage's own pieces count only in its rows.
        if job == "analyze" or (job == "analyze-drums" and "analyze" not in t["jobs"] and "set" not in t):
            bpm = (d.get("tempo") or {}).get("bpm") or 0
            ok = abs(bpm / t["bpm"] - 1) <= 0.04
            tempo_n += 1
            tempo_ok += ok
            line += f" tempo {bpm:6.1f}/{t['bpm']:<4}{'' if ok else '✗'}"
            beats = (d.get("beats") or {}).get("times", [])
            ref = [b for b in t["beats"]]
            bc = f_measure(ref, [b for b in beats if b <= t["musicEndSec"] + 0.035], BEAT_WINDOW)
            beat.add(bc.tp, bc.nref, bc.nest)
            line += f" beatF {bc.f():.2f}"
            if use_aubio:
                ab = aub[path]["beats"]
                ac = f_measure(ref, [b for b in ab if b <= t["musicEndSec"] + 0.035], BEAT_WINDOW)
                beat_a.add(ac.tp, ac.nref, ac.nest)
                ivs = [b - a for a, b in zip(ab, ab[1:])]
                abpm = 60 / median(ivs) if ivs and median(ivs) > 0 else 0
                tempo_ok_a += abs(abpm / t["bpm"] - 1) <= 0.04
                line += f" (aubio {abpm:5.1f} F {ac.f():.2f})"
            downs = (d.get("beats") or {}).get("downbeats", [])
            downs = [x for x in downs if x <= t["musicEndSec"] + 0.035]
            dc = f_measure(t["downbeats"], downs, BEAT_WINDOW)
            down.add(dc.tp, dc.nref, dc.nest)
            # Right: every reported downbeat starts a bar and at least half the bars are found
            # (a 4-beat bar over two bars of 6/8 counts as right).
            right = dc.nest > 0 and dc.tp >= 0.9 * dc.nest and dc.tp >= 0.45 * dc.nref
            down_n += 1
            down_right += right
            line += f" downF {dc.f():.2f}{'' if right else '✗'} bpb {(d.get('beats') or {}).get('beatsPerBar')}"
        if job == "analyze":
            if "key" in t:
                k = d.get("key")
                est = {"tonic": PC[k["tonic"]], "mode": k["mode"]} if k else None
                ks = key_score(t["key"], est)
                keys.append(ks)
                line += f" key {k['name'] if k else '-'} {ks:.1f}"
            if "chords" in t:
                r, b, tot = chord_overlap(t["chords"], d.get("chords", []), t["musicEndSec"])
                chord_root += r
                chord_both += b
                chord_total += tot
                inv = [c for c in t["chords"] if c["bass"] != c["root"]]
                if inv:
                    _, ib, it = chord_overlap(inv, d.get("chords", []), t["musicEndSec"])
                    inv_both += ib
                    inv_total += it
                line += f" chords root {r / tot:.2f} maj/min {b / tot:.2f}"
            if "sections" in t:
                beat_len = 60.0 / t["bpm"]
                ref = [s["startSec"] for s in t["sections"][1:]]
                est = [s["startSec"] for s in d.get("sections", [])[1:]]
                sc = f_measure(ref, est, 0.5 * beat_len)
                bnd.add(sc.tp, sc.nref, sc.nest)
                labels = "".join(s["label"] for s in d.get("sections", []))
                line += f" sections {labels or '-'} F {sc.f():.2f}"
                if "--files" in opts:
                    line += f" at {[round(x, 2) for x in est]} truth {ref}"
                if t["musicEndSec"] < 20 and len(t["sections"]) > 1:
                    short_single.append(len(d.get("sections", [])) <= 1)
        if job == "analyze-drums" and t.get("set") in ("drumless", "drum-stage"):
            hits = d.get("drumHits", [])
            line += stage.add(name, t, hits)
        elif job == "analyze-drums" and "drums" not in t:
            hits = d.get("drumHits", [])
            drumless.append((name, len(hits)))
            line += f" drums: {len(hits)} hits where there are none"
        elif job == "analyze-drums":
            hits = d.get("drumHits", [])
            if "repeatOf" in t:
                repeats.setdefault(t["repeatOf"], []).append((t["repeats"], len(hits), t["musicEndSec"]))
            parts = []
            for r in ROLES:
                ref = [h["timeSec"] for h in t["drums"] if h["role"] == r]
                est = [h["timeSec"] for h in hits if h["role"] == r]
                c = f_measure(ref, est, ONSET_WINDOW)
                if "repeatOf" not in t:  # the same music again would weigh it several times over
                    roles[r].add(c.tp, c.nref, c.nest)
                parts.append(f"{r} {c.f():.2f}")
                if "analyze" in t["jobs"]:
                    in_band.setdefault(name, []).append(f"{r} {c.f():.3f}")
            ref_on = sorted({h["timeSec"] for h in t["drums"]})
            est_on = sorted({h["timeSec"] for h in hits})
            c = f_measure(ref_on, est_on, ONSET_WINDOW)
            if "repeatOf" not in t:
                onsets.add(c.tp, c.nref, c.nest)
            line += " drums " + ", ".join(parts) + f"; onsets F {c.f():.2f}"
            if use_aubio:
                ca = f_measure(ref_on, aub[path]["onsets"], ONSET_WINDOW)
                if "repeatOf" not in t:
                    onsets_a.add(ca.tp, ca.nref, ca.nest)
                line += f" (aubio {ca.f():.2f})"
        if job == "transcribe-mono":
            ref = [n for ns in t["notes"].values() for n in ns]
            est = d.get("notes", [])
            c = note_counts(ref, est)
            notes.add(c.tp, c.nref, c.nest)
            right = notes_in_order(ref, est)
            note_files.append((name, right, c.nref, len(est), c.f()))
            line += f" notes {right}/{c.nref} right, {len(est)} given, F {c.f():.2f} keys " + " ".join(
                str(n["key"]) for n in est)
            if use_aubio:
                ca = note_counts(ref, aub[path]["notes"])
                notes_a.add(ca.tp, ca.nref, ca.nest)
                line += f" (aubio {notes_in_order(ref, aub[path]['notes'])}/{ca.nref}, F {ca.f():.2f})"
        rows.append(line)
    an.close()

    print("Per file:")
    for r in rows:
        print("  " + r)
    print()
    na = "—"
    table = [
        ("tempo within 4 % (files)", f"{tempo_ok}/{tempo_n}", f"{tempo_ok_a}/{tempo_n}" if use_aubio else na, ""),
        ("beat F at 70 ms", f"{beat.f():.3f}", f"{beat_a.f():.3f}" if use_aubio else na, ""),
        ("downbeat F at 70 ms", f"{down.f():.3f}", na, ""),
        ("downbeats right (files)", f"{down_right}/{down_n} = {down_right / max(down_n, 1):.2f}", na, "≥ 0.9"),
        ("key, weighted score", f"{sum(keys) / max(len(keys), 1):.3f} ({sum(k == 1 for k in keys)}/{len(keys)})",
         na, ""),
        ("chords, root", f"{chord_root / max(chord_total, 1e-9):.3f}", na, "keep ≥ 0.98"),
        ("chords, root + maj/min", f"{chord_both / max(chord_total, 1e-9):.3f}", na, "≥ 0.80"),
        ("  first inversions, root + maj/min", f"{inv_both / max(inv_total, 1e-9):.3f}", na, ""),
        ("section boundary F at ½ beat", f"{bnd.f():.3f}", na, "≥ 0.7"),
        ("  short files given one section", f"{sum(short_single)}/{len(short_single)}", na, "0"),
    ]
    for r in ROLES:
        table.append((f"drums {r} F at 50 ms", f"{roles[r].f():.3f} (recall {roles[r].recall():.2f})", na, "≥ 0.85"))
    table.append(("drum onsets F at 50 ms (any role)", f"{onsets.f():.3f}",
                  f"{onsets_a.f():.3f}" if use_aubio else na, ""))
    for name, fs in in_band.items():
        table.append((f"  {name}", ", ".join(x for x in fs if not x.startswith("openhat")), na, "each ≥ 0.8"))
    if drumless:
        worst = max(drumless, key=lambda x: x[1])
        table.append(("hits on pieces without drums, most", f"{worst[1]} ({worst[0]}; {sum(h for _, h in drumless)} "
                                                            f"in {len(drumless)})", na, "≤ 4"))
    for piece, runs in repeats.items():
        runs.sort()
        (n0, h0, s0), (n1, h1, s1) = runs[0], runs[-1]
        ratio = (h1 / s1) / (h0 / s0) if h0 and s0 and s1 else 0.0
        table.append((f"{piece} ×{n1} against ×{n0}: hits/s", f"{ratio:.3f} ({h0} and {h1} hits)", na,
                      "within 5 % of 1"))
    table += stage.rows()
    for name, right, nref, nest, f in note_files:
        table.append((f"mono {name}: notes right, F", f"{right}/{nref} (given {nest}), F {f:.2f}", na, ""))
    table.append(("mono note F at 50 ms with pitch", f"{notes.f():.3f}", f"{notes_a.f():.3f}" if use_aubio else na,
                  ""))
    w = max(len(r[0]) for r in table)
    print(f"{'measure':{w}}  {'ours':28}  {'aubio':10}  aim")
    for m, o, a, aim in table:
        print(f"{m:{w}}  {o:28}  {a:10}  {aim}")
    if json_out:
        with open(json_out, "w") as f:
            json.dump(raw, f, indent=1)


if __name__ == "__main__":
    main()
