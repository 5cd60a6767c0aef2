"""Lead-off data as a cap sends it during an impedance check, and an independent model of the
impedance computation (numpy decoding, scipy's Butterworth sections, the amplitude formula).

Each channel of the chip under test carries the 31.25 Hz excitation whose peak amplitude encodes
the electrode's impedance (A = (Z + 10 kOhm) * I), plus mains interference."""

import math

import numpy as np
from scipy import signal

FS = 250.0
EXCITATION_HZ = 31.25
WINDOW = 250
# Microamperes by LeadOffCurrent code (None counts as 6 nA).
CURRENT_UA = {0: 0.006, 1: 0.006, 2: 0.024, 3: 6.0, 4: 24.0}
UV_PER_COUNT = 9.0 / 16777216.0 * 1e6  # at unit gain


def amplitude_uv(impedance_kohm, current_code=1):
    """Peak excitation in microvolts that reads as this impedance."""
    return (impedance_kohm + 10.0) * 1000.0 * CURRENT_UA[current_code]


def packets(start, count, amplitudes_uv, mains_uv=0.0, mains_hz=50.0):
    """`count` 108-byte samples from sample index `start`: every channel ch its sinusoid of peak
    amplitudes_uv[ch] plus mains; chip-major blocks of a status group and eight 24-bit channels."""
    n = np.arange(start, start + count, dtype=np.float64)[:, None]
    amp = np.asarray(amplitudes_uv, dtype=np.float64)[None, :]
    uv = amp * np.sin(2 * math.pi * EXCITATION_HZ * n / FS) + mains_uv * np.sin(2 * math.pi * mains_hz * n / FS + 0.3)
    counts = np.rint(uv / UV_PER_COUNT).astype(np.int64) & 0xFFFFFF
    groups = np.zeros((count, 36), dtype=np.int64)
    groups[:, [g for g in range(36) if g % 9 != 0]] = counts
    raw = np.stack([(groups >> 16) & 0xFF, (groups >> 8) & 0xFF, groups & 0xFF], axis=2).astype(np.uint8)
    return [bytes(row) for row in raw.reshape(count, 108)]


def decode(packet):
    """The 32 microvolt values of one packet at unit gain."""
    g = np.frombuffer(packet, dtype=np.uint8).reshape(36, 3).astype(np.int64)
    c = (g[:, 0] << 16) | (g[:, 1] << 8) | g[:, 2]
    c = np.where(c >= 1 << 23, c - (1 << 24), c)
    return np.delete(c, [0, 9, 18, 27]).astype(np.float64) * (9.0 / 16777216.0) * 1e6


class ImpedanceModel:
    """The computation redone with scipy: per channel the 49-51 Hz and 59-61 Hz band-stops (as the
    default noise type runs them) and the 30-32 Hz band-pass, state carried from window to window."""

    def __init__(self, fs=FS):
        self.sos = [signal.butter(2, band, btype=kind, fs=fs, output="sos")
                    for band, kind in (([49.0, 51.0], "bandstop"), ([59.0, 61.0], "bandstop"),
                                       ([30.0, 32.0], "bandpass"))]
        self.zi = {}

    def window(self, chip, window_packets, current_code=1):
        """The eight values of one window of 250 packets of `chip`."""
        x = np.array([decode(p) for p in window_packets])
        out = []
        for k in range(8):
            ch = 8 * (chip - 1) + k
            y = x[:, ch]
            states = self.zi.setdefault(ch, [np.zeros((sos.shape[0], 2)) for sos in self.sos])
            for i, sos in enumerate(self.sos):
                y, states[i] = signal.sosfilt(sos, y, zi=states[i])
            rms = math.sqrt(float(np.mean(y * y)))
            out.append(rms * math.sqrt(2) / CURRENT_UA[current_code] / 1000.0 - 10.0)
        return out
