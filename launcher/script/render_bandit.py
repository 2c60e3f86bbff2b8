#!/usr/bin/env python3
"""Separation script of Sorvex Voice's De-music: render_bandit.py MUSIC STEM.svdm PLANES

Writes the stem file that De-music removes from the live input: plane A is the music file as
decoded, plane B its music part, taken here as the file minus its speech, and the speech is the
file separated by Sorvex Voice's own speech library (libsieve.so beside this script) with the
De-music separator (SieveNet3_DeMusic_onnx.tar.gz beside this script: a model trained to take
music out of dialogue, with look-ahead), attenuation unlimited, the library's delay for that
model (read from the archive's settings) removed, so that plane B lines up with the file sample
for sample. The separator is given a lead-in of 0.3 s before the file, the file's own start
mirrored, whose output is dropped: it reaches the file's first frame with its memory already
on the file's sound, as it was trained (the speech model, made to start live on silence, gets
none). Where the separator's archive is missing, the bundle's speech model separates in its
place, and a line on standard output (the stem's .log) says so. The launcher has decoded MUSIC
into PLANES; MUSIC names the file in messages only. Uses numpy (the system's python3-numpy) and
separates one channel at a time, in blocks through one handle of the library, taking each
block's speech out of its side of plane B as it comes, so that it holds a few blocks of samples
whatever the file's length. Exits with 0 once the stem is written; anything it cannot read ends
it with a message on standard error (the stem's .log) and exit code 1.

A stronger separation model can take this script's place: any program that reads the three
paths, writes a stem file in the same format to the second and exits with 0 serves.

Planes file, little-endian: b"SVPL0001", u32 rate, u32 channels, u64 frames, u64 stride, then
one plane of 32-bit floats per channel, stride samples each, the first frames of them the music.

Stem file, little-endian: b"SVDM0001", u32 rate, u64 frames, plane A, then plane B, each frames
stereo pairs of 32-bit floats.
"""

import configparser
import ctypes
import itertools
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
CHUNK = 1 << 16      # samples per step of the writer and the finiteness check
BLOCK = 128 * FRAME  # samples per step of the separation, a whole number of frames
LEAD_IN = 30 * FRAME   # the separator's lead-in at the library's rate (0.3 s)
PLANES_HEADER = 32
MODEL_MMAP_THRESHOLD = 1 << 17     # glibc's own starting value
SAMPLES_MMAP_THRESHOLD = 1 << 22   # above the largest block of samples (BLOCK float64s)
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


def check_finite(planes, channels, frames, stride):
    for c in range(channels):
        for begin in range(0, frames, CHUNK):
            x = read_plane(planes, c, stride, begin, min(CHUNK, frames - begin))
            if not np.isfinite(x).all():
                bad = begin + int(np.flatnonzero(~np.isfinite(x))[0])
                raise Refused("sample %d of channel %d is not finite (NaN or infinite); "
                              "a stem must hold finite samples only" % (bad, c + 1))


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
    """(archive, delay, lead-in, note): the separator beside the script with its lead-in, or
    the bundle's speech model with none and a note saying so where the separator is missing."""
    separator = os.path.join(folder, SEPARATOR)
    if os.path.isfile(separator):
        return separator, model_delay(separator), LEAD_IN, None
    speech = os.path.join(os.path.dirname(folder), SPEECH_MODEL)
    note = ("no separator model (%s) beside the script: the speech model %s separates"
            % (SEPARATOR, speech))
    return speech, model_delay(speech), 0, note


def mmap_threshold(size):
    """Fixes glibc's threshold above which a block gets its own mapping. The model is loaded
    under a low one, so that its large blocks are given back whole when it is freed and the
    next channel's model takes their place (glibc would otherwise raise its threshold at that
    free and put the next model on the heap beside them); the blocks of samples are made
    under a high one, so that the heap reuses their memory rather than mapping it afresh."""
    try:
        ctypes.CDLL(None).mallopt(-3, size)   # M_MMAP_THRESHOLD
    except (OSError, AttributeError):
        pass


def library_blocks(total):
    """(begin, end) blocks of BLOCK samples over total samples (a whole number of frames)."""
    return ((b, min(total, b + BLOCK)) for b in range(0, total, BLOCK))


def input_at_library_rate(planes, channel, stride, rate, frames, blocks):
    """One channel at 48 kHz, by linear interpolation where the file has another rate, in the
    given (begin, end) blocks of output samples: only the input samples a block reaches are
    read. Samples past the resampled length are zeros (they flush the library's delay)."""
    n = resampled_length(frames, rate, LIBRARY_RATE)
    last = frames - 1
    step = rate / LIBRARY_RATE
    for begin, end in blocks:
        out = np.zeros(end - begin, dtype=np.float32)
        stop = min(end, n)
        if begin < stop and rate == LIBRARY_RATE:
            out[:stop - begin] = read_plane(planes, channel, stride, begin, stop - begin)
        elif begin < stop:
            p = np.arange(begin, stop, dtype=np.float64) * step
            j = np.minimum(p.astype(np.int64), last)
            k = np.minimum(j + 1, last)
            first = int(j[0])
            x = read_plane(planes, channel, stride, first, int(k[-1]) + 1 - first)
            w = (p - j).astype(np.float32)
            xj = x[j - first]
            out[:stop - begin] = xj + w * (x[k - first] - xj)
        yield out


def mirrored_start(planes, channel, stride, rate, frames, lead):
    """lead samples at 48 kHz that lead into the file: its first ones mirrored about its first
    sample (x[lead], ..., x[1]), reflected back and forth where the file is shorter."""
    n = resampled_length(frames, rate, LIBRARY_RATE)
    m = min(lead + 1, n)
    x = next(input_at_library_rate(planes, channel, stride, rate, frames, [(0, m)]))
    if m == 1:
        return np.full(lead, x[0], dtype=np.float32)
    k = np.arange(lead, 0, -1) % (2 * (m - 1))
    return x[np.where(k < m, k, 2 * (m - 1) - k)]


def separated(lib, model, delay, source, n):
    """The library's separation of one channel at 48 kHz, in blocks, its delay removed: n
    samples in all. source gives the input in whole frames, enough of them to flush the delay;
    one handle runs over all of them, so the output is the one the whole file would give."""
    mmap_threshold(MODEL_MMAP_THRESHOLD)
    state = lib.sieve_create(model.encode("utf-8"), 100.0, None)
    mmap_threshold(SAMPLES_MMAP_THRESHOLD)
    if not state:
        raise Refused("the speech library could not load the model " + model)
    try:
        if lib.sieve_get_frame_length(state) != FRAME:
            raise Refused("the model's frame is not %d samples" % FRAME)
        pointer = ctypes.POINTER(ctypes.c_float)
        out = np.empty(BLOCK, dtype=np.float32)
        produced = 0     # library output samples before this block
        for block in source:
            source_at, target_at = block.ctypes.data, out.ctypes.data
            for k in range(len(block) // FRAME):
                lib.sieve_process_frame(state, ctypes.cast(source_at + 4 * FRAME * k, pointer),
                                        ctypes.cast(target_at + 4 * FRAME * k, pointer))
            begin, end = max(produced, delay), min(produced + len(block), delay + n)
            if begin < end:
                yield out[begin - produced:end - produced].copy()
            produced += len(block)
    finally:
        lib.sieve_free(state)


def back_to_file_rate(blocks, n, rate, frames):
    """Speech at 48 kHz, arriving in blocks (n samples in all), at the file's rate in blocks
    (frames samples in all), by the same linear interpolation: each output sample is made as
    soon as the two samples it reads have arrived, and older ones are let go."""
    if rate == LIBRARY_RATE:
        yield from blocks
        return
    last = n - 1
    step = LIBRARY_RATE / rate
    held = np.empty(0, dtype=np.float32)
    base = 0           # index of held[0] among the 48 kHz samples
    made = 0           # output samples made so far
    for block in blocks:
        held = np.concatenate([held, block])
        arrived = base + len(held)
        stop = frames
        if arrived < n:   # outputs up to the first whose second sample has not arrived
            stop = min(frames, int((arrived - 1) / step) + 2)
            while stop > made and min(int((stop - 1) * step) + 1, last) >= arrived:
                stop -= 1
        if stop > made:
            p = np.arange(made, stop, dtype=np.float64) * step
            j = np.minimum(p.astype(np.int64), last)
            k = np.minimum(j + 1, last)
            w = (p - j).astype(np.float32)
            yj = held[j - base]
            yield yj + w * (held[k - base] - yj)
            made = stop
            if made < frames:   # the next output's first sample may not have arrived yet
                drop = min(int(made * step), last, arrived) - base
                held, base = held[drop:], base + drop
    if made != frames:
        raise Refused("the separation ended early")


def speech_at_rate(lib, model, delay, lead, planes, channel, rate, frames, stride):
    """One channel's speech at the file's rate, in blocks (frames samples in all), after a
    lead-in of lead samples (whole frames) whose output is dropped. Holds a few blocks at a
    time, whatever the file's length."""
    n = resampled_length(frames, rate, LIBRARY_RATE)
    total = (n + delay + FRAME) // FRAME * FRAME
    source = input_at_library_rate(planes, channel, stride, rate, frames, library_blocks(total))
    if lead:
        source = itertools.chain(
            [mirrored_start(planes, channel, stride, rate, frames, lead)], source)
    return back_to_file_rate(separated(lib, model, delay + lead, source, n), n, rate, frames)


STEM_HEADER = 20


def write_stem(path, planes, rate, channels, frames, stride, speech_of_channel):
    """Plane A (the decoded music), then plane B (music minus speech), stereo pairs of float32.
    Both planes are written from the decoded planes first; then each channel's speech, made
    one channel at a time and in blocks, is taken out of its side of plane B."""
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
            sides = [c for c in range(2) if min(c, channels - 1) == source]
            begin = 0
            for speech in speech_of_channel(source):
                count = len(speech)
                f.seek(plane_b + 8 * begin)
                pair = np.fromfile(f, dtype=F32, count=2 * count).reshape(count, 2)
                for c in sides:
                    pair[:, c] -= speech
                f.seek(plane_b + 8 * begin)
                f.write(pair.tobytes())
                begin += count
            if begin != frames:
                raise Refused("the separation of channel %d ended early" % (source + 1))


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
        check_finite(planes, channels, frames, stride)
        model, delay, lead, note = choose_model(folder)
        if note:
            print("render_bandit.py: %s: %s" % (music, note), flush=True)
        lib = load_library(folder)
        write_stem(stem, planes, rate, channels, frames, stride,
                   lambda c: speech_at_rate(lib, model, delay, lead, planes, c, rate, frames,
                                            stride))
    except (OSError, Refused, struct.error, ValueError, MemoryError) as e:
        print("render_bandit.py: %s: %s" % (music, e), file=sys.stderr)
        return 1
    print("render_bandit.py: %s: %d frames at %d Hz separated" % (music, frames, rate))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
