#!/usr/bin/env python3
"""Separation script of Sorvex Voice's De-music: render_bandit.py MUSIC.wav STEM.svdm

Writes the stem file that De-music removes from the live input: plane A is the music file as
decoded, plane B its music part, taken here as the file minus its speech, and the speech is the
file enhanced by Sorvex Voice's own speech library (libsieve.so beside this script, with the
bundle's model, attenuation unlimited, the library's fixed delay removed). Only Python's
standard library is used. Exits with 0 once the stem is written; anything it cannot read ends
it with a message on standard error (the stem's .log) and exit code 1.

A stronger separation model can take this script's place: any program that reads the two paths,
writes a stem file in the same format to the second and exits with 0 serves.

Stem file, little-endian: b"SVDM0001", u32 rate, u64 frames, plane A, then plane B, each frames
stereo pairs of 32-bit floats.
"""

import array
import ctypes
import math
import os
import struct
import sys

FRAME = 480          # the library's frame at its rate
LIBRARY_RATE = 48000
LIBRARY_DELAY = 1440  # samples the library's output lags its input
MIN_RATE, MAX_RATE = 8000, 192000
MAX_SECONDS = 1200


class Refused(Exception):
    pass


def read_wav(path):
    """(rate, [left, right]) as lists of floats, decoded as libsndfile decodes them."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 12 or data[0:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise Refused("not a WAV file")
    pos, fmt, samples = 12, None, None
    while pos + 8 <= len(data):
        tag, size = data[pos:pos + 4], struct.unpack_from("<I", data, pos + 4)[0]
        body = data[pos + 8:pos + 8 + size]
        if tag == b"fmt ":
            if len(body) < 16:
                raise Refused("short format chunk")
            kind, channels, rate, _, _, bits = struct.unpack_from("<HHIIHH", body)
            if kind == 0xFFFE and len(body) >= 26:
                kind = struct.unpack_from("<H", body, 24)[0]
            fmt = (kind, channels, rate, bits)
        elif tag == b"data":
            samples = body
        pos += 8 + size + (size & 1)
    if fmt is None or samples is None:
        raise Refused("no format or data chunk")
    kind, channels, rate, bits = fmt
    if channels not in (1, 2):
        raise Refused("%d channels; only mono and stereo files are separated" % channels)
    if kind == 3 and bits == 32:
        values = array.array("f", samples[:len(samples) // 4 * 4])
        scale = 1.0
    elif kind == 3 and bits == 64:
        values = array.array("d", samples[:len(samples) // 8 * 8])
        scale = 1.0
    elif kind == 1 and bits == 16:
        values, scale = array.array("h", samples[:len(samples) // 2 * 2]), 1.0 / 32768
    elif kind == 1 and bits == 24:
        n = len(samples) // 3
        wide = bytearray(4 * n)
        wide[1::4], wide[2::4], wide[3::4] = samples[0:3 * n:3], samples[1:3 * n:3], samples[2:3 * n:3]
        values, scale = array.array("i", bytes(wide)), 1.0 / 2147483648
    elif kind == 1 and bits == 32:
        values, scale = array.array("i", samples[:len(samples) // 4 * 4]), 1.0 / 2147483648
    elif kind == 1 and bits == 8:
        values, scale = [b - 128 for b in samples], 1.0 / 128
    else:
        raise Refused("sample format %d with %d bits is not read" % (kind, bits))
    if sys.byteorder != "little" and not isinstance(values, list):
        values.byteswap()
    frames = len(values) // channels
    if not isinstance(values, list) and not all(map(math.isfinite, values)):
        bad = next(i for i, v in enumerate(values) if not math.isfinite(v))
        raise Refused("sample %d of channel %d is not finite (NaN or infinite); "
                      "a stem must hold finite samples only" % (bad // channels, bad % channels + 1))
    left = [v * scale for v in values[0:frames * channels:channels]]
    right = [v * scale for v in values[1:frames * channels:channels]] if channels == 2 else left
    return rate, [left, right]


def resample(x, source, target):
    """Linear interpolation from one rate to another."""
    if source == target:
        return list(x)
    n = len(x)
    count = max(1, int(round(n * target / source)))
    step = source / target
    out = [0.0] * count
    last = n - 1
    for i in range(count):
        p = i * step
        j = int(p)
        if j >= last:
            out[i] = x[last]
        else:
            w = p - j
            out[i] = x[j] + w * (x[j + 1] - x[j])
    return out


def load_library(folder):
    lib = ctypes.CDLL(os.path.join(folder, "libsieve.so"))
    lib.sieve_create.restype = ctypes.c_void_p
    lib.sieve_create.argtypes = [ctypes.c_char_p, ctypes.c_float, ctypes.c_char_p]
    lib.sieve_free.argtypes = [ctypes.c_void_p]
    lib.sieve_get_frame_length.restype = ctypes.c_uint64
    lib.sieve_get_frame_length.argtypes = [ctypes.c_void_p]
    lib.sieve_process_frame.restype = ctypes.c_float
    lib.sieve_process_frame.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_float),
                                        ctypes.POINTER(ctypes.c_float)]
    return lib


def speech_of(lib, model, signal):
    """The library's enhancement of one channel at 48 kHz, its fixed delay removed."""
    state = lib.sieve_create(model.encode("utf-8"), 100.0, None)
    if not state:
        raise Refused("the speech library could not load the model " + model)
    try:
        if lib.sieve_get_frame_length(state) != FRAME:
            raise Refused("the model's frame is not %d samples" % FRAME)
        padded = list(signal) + [0.0] * (LIBRARY_DELAY + FRAME)
        frames = len(padded) // FRAME
        inp = (ctypes.c_float * FRAME)()
        outp = (ctypes.c_float * FRAME)()
        result = array.array("f")
        for k in range(frames):
            inp[:] = padded[k * FRAME:(k + 1) * FRAME]
            lib.sieve_process_frame(state, inp, outp)
            result.extend(outp)
        return result[LIBRARY_DELAY:LIBRARY_DELAY + len(signal)]
    finally:
        lib.sieve_free(state)


def write_stem(path, rate, plane_a, plane_b, frames):
    with open(path, "wb") as f:
        f.write(b"SVDM0001")
        f.write(struct.pack("<IQ", rate, frames))
        a, b = array.array("f", plane_a), array.array("f", plane_b)
        if sys.byteorder != "little":
            a.byteswap()
            b.byteswap()
        f.write(a.tobytes())
        f.write(b.tobytes())


def main(argv):
    if len(argv) != 3:
        print("usage: render_bandit.py MUSIC.wav STEM.svdm", file=sys.stderr)
        return 2
    music, stem = argv[1], argv[2]
    folder = os.path.dirname(os.path.abspath(__file__))
    model = os.path.join(os.path.dirname(folder), "SieveNet3_onnx.tar.gz")
    try:
        rate, channels = read_wav(music)
        frames = len(channels[0])
        if not MIN_RATE <= rate <= MAX_RATE:
            raise Refused("a rate of %d Hz is outside %d to %d" % (rate, MIN_RATE, MAX_RATE))
        if not 128 <= frames <= rate * MAX_SECONDS:
            raise Refused("%d frames: a stem holds 128 frames to 20 minutes" % frames)
        lib = load_library(folder)
        speech = []
        for x in channels if channels[0] is not channels[1] else channels[:1]:
            y = speech_of(lib, model, resample(x, rate, LIBRARY_RATE))
            speech.append(resample(y, LIBRARY_RATE, rate)[:frames])
        if len(speech) == 1:
            speech.append(speech[0])
        plane_a = [0.0] * (2 * frames)
        plane_a[0::2], plane_a[1::2] = channels[0], channels[1]
        plane_b = [0.0] * (2 * frames)
        plane_b[0::2] = [m - s for m, s in zip(channels[0], speech[0])]
        plane_b[1::2] = [m - s for m, s in zip(channels[1], speech[1])]
        write_stem(stem, rate, plane_a, plane_b, frames)
    except (OSError, Refused, struct.error) as e:
        print("render_bandit.py: %s: %s" % (music, e), file=sys.stderr)
        return 1
    print("render_bandit.py: %s: %d frames at %d Hz separated" % (music, frames, rate))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
