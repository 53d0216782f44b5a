"""Reference for the telemetry spectrum, in numpy: 64 band levels in dB of
2048 samples (32-bit little-endian floats, oldest first) at a sample rate.

    python3 telemetry_spectrum_ref.py SAMPLES RATE
"""
import sys

import numpy as np

f32 = np.float32
x = np.fromfile(sys.argv[1], dtype="<f4")
assert x.size == 2048
rate = f32(float(sys.argv[2]))
i = np.arange(2048, dtype=np.float32)
window = f32(0.5) - f32(0.5) * np.cos(i * f32(6.2831855) * f32(1.0 / 2048.0))
bins = np.fft.fft((window * x).astype(np.float64))[:1025]
mag = (np.abs(bins) / 512.0).astype(np.float32)
bw = rate * f32(1.0 / 2048.0)
levels = []
for b in range(64):
    f_lo = f32(20.0) * np.power(f32(1000.0), f32(b) / f32(64.0))
    f_hi = f32(20.0) * np.power(f32(1000.0), f32(b + 1) / f32(64.0))
    lo = int(np.ceil(f_lo / bw))
    hi = min(int(np.floor(f_hi / bw)), 1024)
    if lo <= hi:
        v = float(mag[lo : hi + 1].max())
    else:
        pos = min(float(np.sqrt(f_lo * f_hi) / bw), 1024.0)
        i0 = int(np.floor(pos))
        frac = pos - i0
        v = float(mag[i0]) * (1.0 - frac) + frac * float(mag[min(i0, 1023) + 1])
    level = 20.0 * np.log10(max(v, 1e-9))
    levels.append(min(max(level, -120.0), 6.0))
print(" ".join(repr(float(v)) for v in levels))
