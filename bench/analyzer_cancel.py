#!/usr/bin/env python3
"""How long the analyzer takes to answer a "cancel", sent at random moments
of one job, each run in a fresh analyzer.

    analyzer_cancel.py ANALYZER CMD ARGS_JSON RUNS FROM TO [--seed N] [--after TEXT]

The cancel goes FROM..TO seconds (uniformly at random) after the job is sent,
or after the first output line containing TEXT (for example '"fraction":0.3'
to aim at the stages that follow that progress report). Prints each delay
and the time from the cancel to the answer, then the longest and the median.
Wall-clock times: on a busy machine they grow with the load.
"""

import argparse
import json
import random
import subprocess
import threading
import time


def one_run(analyzer, cmd, args, delay, after):
    """Returns (seconds from the cancel to the answer or None, the answer line)."""
    p = subprocess.Popen([analyzer], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         text=True, bufsize=1)
    p.stdin.write(json.dumps({"cmd": cmd, "id": 1, "args": args}) + "\n")
    p.stdin.flush()
    sent = []

    def cancel():
        time.sleep(delay)
        sent.append(time.monotonic())
        try:
            p.stdin.write(json.dumps({"cmd": "cancel", "id": 2, "args": {"target": 1}}) + "\n")
            p.stdin.flush()
        except (OSError, ValueError):  # the job ended first
            pass

    if after is None:
        threading.Thread(target=cancel, daemon=True).start()
    armed = after is None
    answer = ""
    for line in p.stdout:
        if not armed and after in line:
            armed = True
            threading.Thread(target=cancel, daemon=True).start()
        if line.startswith('{"id":1,'):
            answer = line
            break
    end = time.monotonic()
    p.stdin.close()
    p.wait()
    return (end - sent[0]) if sent else None, answer


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("analyzer")
    ap.add_argument("cmd")
    ap.add_argument("args")
    ap.add_argument("runs", type=int)
    ap.add_argument("lo", type=float)
    ap.add_argument("hi", type=float)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--after")
    o = ap.parse_args()
    random.seed(o.seed)
    args = json.loads(o.args)
    waits = []
    for _ in range(o.runs):
        delay = random.uniform(o.lo, o.hi)
        wait, answer = one_run(o.analyzer, o.cmd, args, delay, o.after)
        cancelled = '"cancelled":true' in answer
        if cancelled and wait is not None:
            waits.append(wait)
        note = "" if cancelled else "finished first" if '"ok":true' in answer else answer.strip()[:100]
        print(f"cancel at {delay:.2f} s: {'-' if wait is None else f'{wait:.3f} s'} {note}", flush=True)
    if waits:
        waits.sort()
        print(f"{len(waits)} of {o.runs} cancelled; longest {waits[-1]:.3f} s, median {waits[len(waits) // 2]:.3f} s")


if __name__ == "__main__":
    main()
