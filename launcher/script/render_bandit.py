#!/usr/bin/env python3
"""Separation script of Sorvex Voice's De-music: render_bandit.py MUSIC STEM.svdm PLANES

Writes the stem file that De-music removes from the live input: plane A is the music file as
decoded, plane B its music part, taken here as the file minus its speech, and the speech is the
file separated by Sorvex Voice's own speech library (libsieve.so beside this script) with the
De-music separator (SieveNet3_DeMusic_onnx.tar.gz beside this script: a model trained to take
music out of dialogue, with look-ahead), attenuation unlimited, the library's delay for that
model (read from the archive's settings) removed, so that plane B lines up with the file sample
for sample. Where the separator's archive is missing, the bundle's speech model separates in its
place, and a line on standard output (the stem's .log) says so. The launcher has decoded MUSIC
into PLANES; MUSIC names the file in messages only. Uses numpy (the system's python3-numpy) and
separates one channel at a time, writing its side of plane B before the next, so that it holds
about twice one channel's float32 size at 48 kHz at most (for stereo at 48 kHz, the decoded
file's size). Exits with 0 once the stem is written; anything it cannot read ends it with a
message on standard error (the stem's .log) and exit code 1.

A stronger separation model can take this script's place: any program that reads the three
paths, writes a stem file in the same format to the second and exits with 0 serves.

Planes file, little-endian: b"SVPL0001", u32 rate, u32 channels, u64 frames, u64 stride, then
one plane of 32-bit floats per channel, stride samples each, the first frames of them the music.

Stem file, little-endian: b"SVDM0001", u32 rate, u64 frames, plane A, then plane B, each frames
stereo pairs of 32-bit floats.
"""

import configparser
import ctypes
import os
import struct
import sys
import tarfile

import numpy as np

FRAME = 480          # the library's frame at its rate
LIBRARY_RATE = 48000
SEPARATOR = "SieveNet3_DeMusic_onnx.tar.gz"   # beside this script
SPEECH_MODEL = "SieveNet3_onnx.tar.gz"        # in the folder above it
MAX_LOOKAHEAD = 64   # frames of look-ahead a model may ask for
MIN_RATE, MAX_RATE = 8000, 192000
MAX_SECONDS = 1200
CHUNK = 1 << 16      # samples per step of the resampler and the writer
PLANES_HEADER = 32
F32 = np.dtype("<f4")


class Refused(Exception):
    pass


def read_header(path):
    """(rate, channels, frames, stride) of a planes file."""
    with open(path, "rb") as f:
        header = f.read(PLANES_HEADER)
    if len(header) != PLANES_HEADER or header[0:8] != b"SVPL0001":
        raise Refused("the decoded planes are missing or damaged")
    rate, channels, frames, stride = struct.unpack_from("<IIQQ", header, 8)
    if channels not in (1, 2) or frames > stride:
        raise Refused("the decoded planes are damaged")
    if os.path.getsize(path) < PLANES_HEADER + channels * stride * 4:
        raise Refused("the decoded planes are cut short")
    return rate, channels, frames, stride


def read_plane(path, channel, stride, start, count):
    """count samples of one channel's plane from sample start, as float32."""
    with open(path, "rb") as f:
        f.seek(PLANES_HEADER + 4 * (channel * stride + start))
        x = np.fromfile(f, dtype=F32, count=count)
    if len(x) != count:
        raise Refused("the decoded planes are cut short")
    return x.astype(np.float32, copy=False)


def resample_into(x, source, target, out):
    """Linear interpolation of x from one rate to another into out (float32), in chunks."""
    count = len(out)
    if source == target:
        n = min(count, len(x))
        out[:n] = x[:n]
        out[n:] = x[-1] if n else 0.0
        return out
    last = len(x) - 1
    step = source / target
    for begin in range(0, count, CHUNK):
        p = np.arange(begin, min(count, begin + CHUNK), dtype=np.float64) * step
        j = np.minimum(p.astype(np.int64), last)
        k = np.minimum(j + 1, last)
        w = (p - j).astype(np.float32)
        xj = x[j]
        out[begin:begin + len(p)] = xj + w * (x[k] - xj)
    return out


def resampled_length(n, source, target):
    return n if source == target else max(1, int(round(n * target / source)))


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


def model_delay(model):
    """Samples by which the library's output lags its input with this archive: the analysis
    window's overlap and the model's look-ahead in frames (config.ini)."""
    try:
        with tarfile.open(model, "r:gz") as tar:
            member = tar.extractfile("config.ini")
            text = member.read(1 << 16).decode("utf-8") if member else ""
        cfg = configparser.ConfigParser()
        cfg.read_string(text)
        fft, hop = cfg.getint("sv", "fft_size"), cfg.getint("sv", "hop_size")
        # sv_lookahead may stand in either section, as the library reads it
        section = "sv" if cfg.has_option("sv", "sv_lookahead") else "sievenet"
        lookahead = max(cfg.getint("sievenet", "conv_lookahead"),
                        cfg.getint(section, "sv_lookahead"))
    except (OSError, KeyError, tarfile.TarError, configparser.Error, UnicodeDecodeError,
            ValueError, TypeError) as e:
        raise Refused("the settings of the model %s cannot be read (%s)" % (model, e))
    if hop != FRAME or not hop <= fft <= 4 * hop or not 0 <= lookahead <= MAX_LOOKAHEAD:
        raise Refused("the model %s has settings this script does not run" % model)
    return fft - hop + lookahead * hop


def choose_model(folder):
    """(archive, delay, note): the separator beside the script, or the bundle's speech model
    with a note saying so where the separator is missing."""
    separator = os.path.join(folder, SEPARATOR)
    if os.path.isfile(separator):
        return separator, model_delay(separator), None
    speech = os.path.join(os.path.dirname(folder), SPEECH_MODEL)
    note = ("no separator model (%s) beside the script: the speech model %s separates"
            % (SEPARATOR, speech))
    return speech, model_delay(speech), note


def speech_of(lib, model, padded, length, delay):
    """The library's separation of one channel at 48 kHz (padded: the signal followed by at
    least delay + FRAME zeros), its delay removed: length samples."""
    state = lib.sieve_create(model.encode("utf-8"), 100.0, None)
    if not state:
        raise Refused("the speech library could not load the model " + model)
    try:
        if lib.sieve_get_frame_length(state) != FRAME:
            raise Refused("the model's frame is not %d samples" % FRAME)
        frames = len(padded) // FRAME
        result = np.empty(frames * FRAME, dtype=np.float32)
        source = padded.ctypes.data
        target = result.ctypes.data
        pointer = ctypes.POINTER(ctypes.c_float)
        for k in range(frames):
            lib.sieve_process_frame(state, ctypes.cast(source + 4 * FRAME * k, pointer),
                                    ctypes.cast(target + 4 * FRAME * k, pointer))
        return result[delay:delay + length]
    finally:
        lib.sieve_free(state)


def read_plane_into(path, channel, stride, out):
    """The first len(out) samples of one channel's plane, straight into out (float32)."""
    with open(path, "rb") as f:
        f.seek(PLANES_HEADER + 4 * channel * stride)
        if f.readinto(memoryview(out).cast("B")) != out.nbytes:
            raise Refused("the decoded planes are cut short")


def speech_at_rate(lib, model, delay, planes, channel, rate, frames, stride):
    """One channel's speech at the file's rate (float32, frames samples). Holds the padded
    input and the library's output at most: about twice the channel's size at 48 kHz."""
    n = resampled_length(frames, rate, LIBRARY_RATE)
    padded = np.zeros(n + delay + FRAME, dtype=np.float32)
    if rate == LIBRARY_RATE:
        read_plane_into(planes, channel, stride, padded[:n])
    else:
        x = read_plane(planes, channel, stride, 0, frames)
        resample_into(x, rate, LIBRARY_RATE, padded[:n])
        del x
    y = speech_of(lib, model, padded, n, delay)
    del padded
    if rate == LIBRARY_RATE:
        return y
    return resample_into(y, LIBRARY_RATE, rate, np.empty(frames, dtype=np.float32))


STEM_HEADER = 20


def write_stem(path, planes, rate, channels, frames, stride, speech_of_channel):
    """Plane A (the decoded music), then plane B (music minus speech), stereo pairs of float32.
    Both planes are written from the decoded planes first; then each channel's speech, made
    one channel at a time so that only one is held, is taken out of its side of plane B."""
    with open(path, "w+b") as f:
        f.write(b"SVDM0001")
        f.write(struct.pack("<IQ", rate, frames))
        for _plane in ("a", "b"):
            for begin in range(0, frames, CHUNK):
                count = min(CHUNK, frames - begin)
                pair = np.empty((count, 2), dtype=F32)
                for c in range(2):
                    pair[:, c] = read_plane(planes, min(c, channels - 1), stride, begin, count)
                f.write(pair.tobytes())
        plane_b = STEM_HEADER + 8 * frames
        for source in range(channels):
            speech = speech_of_channel(source)
            sides = [c for c in range(2) if min(c, channels - 1) == source]
            for begin in range(0, frames, CHUNK):
                count = min(CHUNK, frames - begin)
                f.seek(plane_b + 8 * begin)
                pair = np.fromfile(f, dtype=F32, count=2 * count).reshape(count, 2)
                for c in sides:
                    pair[:, c] -= speech[begin:begin + count]
                f.seek(plane_b + 8 * begin)
                f.write(pair.tobytes())
            del speech


def main(argv):
    if len(argv) != 4:
        print("usage: render_bandit.py MUSIC STEM.svdm PLANES", file=sys.stderr)
        return 2
    music, stem, planes = argv[1], argv[2], argv[3]
    folder = os.path.dirname(os.path.abspath(__file__))
    try:
        rate, channels, frames, stride = read_header(planes)
        if not MIN_RATE <= rate <= MAX_RATE:
            raise Refused("a rate of %d Hz is outside %d to %d" % (rate, MIN_RATE, MAX_RATE))
        if not 128 <= frames <= rate * MAX_SECONDS:
            raise Refused("%d frames: a stem holds 128 frames to 20 minutes" % frames)
        for c in range(channels):
            x = read_plane(planes, c, stride, 0, frames)
            if not np.isfinite(x).all():
                bad = int(np.flatnonzero(~np.isfinite(x))[0])
                raise Refused("sample %d of channel %d is not finite (NaN or infinite); "
                              "a stem must hold finite samples only" % (bad, c + 1))
            del x
        model, delay, note = choose_model(folder)
        if note:
            print("render_bandit.py: %s: %s" % (music, note), flush=True)
        lib = load_library(folder)
        write_stem(stem, planes, rate, channels, frames, stride,
                   lambda c: speech_at_rate(lib, model, delay, planes, c, rate, frames, stride))
    except (OSError, Refused, struct.error, ValueError, MemoryError) as e:
        print("render_bandit.py: %s: %s" % (music, e), file=sys.stderr)
        return 1
    print("render_bandit.py: %s: %d frames at %d Hz separated" % (music, frames, rate))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
