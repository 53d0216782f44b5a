"""An independent build of some wave-bank levels, for the bank's test.

Prints one line per (table, frame, level) given on the command line as
T:F:M: the 2048 samples of that level. Spectra in double precision, the
time-domain table in single precision as the bank builds it.
"""
import sys

import numpy as np

N = 2048
PI_SQ = 9.869605


def harmonics(m):
    return min(1023, max(1, 1024 >> m))


def round_away(x):
    return np.sign(x) * np.floor(np.abs(x) + np.float32(0.5))


def spectrum(table, frame):
    t = np.float32(frame) / np.float32(30)
    k = np.arange(1, 1024, dtype=np.float64)
    if table == 0:
        x = min(3.0 * float(t), 2.999)
        s = int(np.floor(x))
        u = x - s

        def series(i):
            if i == 0:
                return np.where(k == 1, 1.0, 0.0)
            if i == 1:
                r = 8.0 / (PI_SQ * k * k)
                return np.where(k % 2 == 0, 0.0, np.where(k % 4 == 1, r, -r))
            if i == 2:
                return 2.0 / (np.pi * k)
            return np.where(k % 2 == 1, 4.0 / (np.pi * k), 0.0)

        return -0.5j * ((1 - u) * series(s) + u * series(s + 1))
    if table == 1:
        d = float(np.float32(0.5) - np.float32(0.44) * t)
        return np.sin(2 * np.pi * k * d) / (np.pi * k) - 1j * (1 - np.cos(2 * np.pi * k * d)) / (np.pi * k)
    if table == 2:
        f1s = [730, 530, 280, 570, 320]
        f2s = [1090, 1840, 2250, 840, 900]
        x = min(4.0 * float(t), 3.999)
        s = int(np.floor(x))
        u = x - s
        f1 = (1 - u) * f1s[s] + u * f1s[s + 1]
        f2 = (1 - u) * f2s[s] + u * f2s[s + 1]
        f = 110.0 * k
        a = 1.0 / (((f - f1) / 90.0) ** 2 + 1) + 0.7 / (((f - f2) / 130.0) ** 2 + 1) + 0.02
        return -0.5j * a / np.sqrt(k)
    if table == 3:
        n = 63.0 * float(t) + 1.0
        w = np.clip(n - k + 1.0, 0.0, 1.0)
        return -0.5j * w / k
    m = np.float32(7) * t + np.float32(1)
    n = np.arange(N, dtype=np.float32)
    p = n * np.float32(1.0 / 2048.0) * m
    v = np.float32(1) - np.float32(2) * (p - np.floor(p))
    if t > np.float32(0.5):
        q = np.float32(max(np.exp2(np.float32(6) - np.float32(8) * (t - np.float32(0.5))), np.float32(2))) * np.float32(0.5)
        v = (round_away(v * q) / q).astype(np.float32)
    spec = np.fft.fft(v.astype(np.float64))
    return spec[1:1024] / 2048.0


def level(h, m):
    x = np.zeros(N, dtype=np.complex128)
    kmax = harmonics(m)
    x[1:kmax + 1] = h[:kmax]
    x[N - kmax:N] = np.conj(h[:kmax][::-1])
    return np.real(np.fft.ifft(x) * N)


def main():
    for arg in sys.argv[1:]:
        table, frame, m = (int(v) for v in arg.split(":"))
        h = spectrum(table, frame)
        top = level(h, 0)
        peak = np.max(np.abs(top))
        rms = np.sqrt(np.sum(top * top) / N)
        gain = 1.0 if peak <= 1e-9 else min(1.5 / peak, 0.5 / max(rms, 1e-9))
        print(" ".join("%.9g" % v for v in level(h, m) * gain))


main()
