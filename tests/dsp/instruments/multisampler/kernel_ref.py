#!/usr/bin/python3
"""Independent build of pitch-shift kernel rows with numpy: kernel_ref.py
BAND PHASE [BAND PHASE ...] prints each row's taps, one row per line."""
import sys

import numpy as np

args = [int(a) for a in sys.argv[1:]]
for band, phase in zip(args[0::2], args[1::2]):
    r = np.float32(2.0) ** (np.float32(band) / np.float32(12.0))
    c = np.float32(0.96) * np.float32(min(max(np.float32(1.0) / r, np.float32(0.25)), np.float32(1.0)))
    half = min(int(np.ceil(np.float32(12.0) / c)), 52)
    j = np.arange(2 * half, dtype=np.float64)
    x = (j - half + 1 - phase / 512.0) * np.float64(c)
    w = np.where(np.abs(x) >= 12, 0.0,
                 np.sinc(x) * np.i0(8.0 * np.sqrt(np.maximum(1.0 - (x / 12.0) ** 2, 0.0))) / np.i0(8.0))
    w = w / w.sum()
    print(" ".join(repr(float(v)) for v in w))
