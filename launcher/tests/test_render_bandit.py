"""The separation script on pass-through models: plane B lines up with the music sample for
sample whatever the model's look-ahead, and the bundle's speech model takes the separator's
place, with a line in the log, where the separator's archive is missing.

    SORVEX_SCRIPT=launcher/script/render_bandit.py SORVEX_LIBSIEVE=build/.../libsieve.so \
        SORVEX_IDENTITY=libsieve/tests/fixtures/identity.tar.gz \
        SORVEX_IDENTITY_LOOKAHEAD6=launcher/tests/fixtures/identity_lookahead6.tar.gz \
        python3 -m unittest launcher/tests/test_render_bandit.py

Both archives give their input back delayed (by 1,440 and 3,360 samples): a plane B that is not
silence means the script took out another delay than the model's. With SORVEX_SPEECH_MODEL (the
bundle's speech model, whose output depends on everything before it) the script's separation,
made in blocks, must be the one the library gives over the whole file at once.
"""

import ctypes
import importlib.util
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

import numpy as np

SCRIPT = os.environ.get("SORVEX_SCRIPT", "")
LIBSIEVE = os.environ.get("SORVEX_LIBSIEVE", "")
IDENTITY = os.environ.get("SORVEX_IDENTITY", "")
IDENTITY6 = os.environ.get("SORVEX_IDENTITY_LOOKAHEAD6", "")
SPEECH_MODEL = os.environ.get("SORVEX_SPEECH_MODEL", "")
SEPARATOR = "SieveNet3_DeMusic_onnx.tar.gz"
FRAME = 480


def interpolate(x, source, target):
    """Linear interpolation of the whole signal, in double precision."""
    n = len(x) if source == target else max(1, int(round(len(x) * target / source)))
    return np.interp(np.arange(n) * (source / target), np.arange(len(x)), x)


def whole_file_speech(model, x, delay):
    """The library's output over the whole signal at once, its delay taken out."""
    lib = ctypes.CDLL(LIBSIEVE)
    lib.sieve_create.restype = ctypes.c_void_p
    lib.sieve_create.argtypes = [ctypes.c_char_p, ctypes.c_float, ctypes.c_char_p]
    lib.sieve_free.argtypes = [ctypes.c_void_p]
    lib.sieve_process_frame.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
    padded = np.zeros(len(x) + delay + FRAME, dtype=np.float32)
    padded[:len(x)] = x
    out = np.empty_like(padded)
    state = lib.sieve_create(model.encode(), 100.0, None)
    try:
        for k in range(len(padded) // FRAME):
            lib.sieve_process_frame(state, padded.ctypes.data + 4 * FRAME * k,
                                    out.ctypes.data + 4 * FRAME * k)
    finally:
        lib.sieve_free(state)
    return out[delay:delay + len(x)]


class RecordingLibrary:
    """Stands in for libsieve: gives its input back delayed by `delay` samples and keeps
    every sample it was fed."""

    def __init__(self, delay):
        self.delay, self.fed = delay, []

    def sieve_create(self, model, attenuation, log):
        return 1

    def sieve_free(self, state):
        pass

    def sieve_get_frame_length(self, state):
        return FRAME

    def sieve_process_frame(self, state, source, target):
        self.fed.append(np.ctypeslib.as_array(source, (FRAME,)).copy())
        everything = np.concatenate([np.zeros(self.delay, np.float32)] + self.fed)
        k = len(self.fed) - 1
        np.ctypeslib.as_array(target, (FRAME,))[:] = everything[k * FRAME:(k + 1) * FRAME]


def load_script():
    spec = importlib.util.spec_from_file_location("render_bandit", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def write_planes(path, rate, planes):
    frames = len(planes[0])
    stride = frames + 7   # a stride longer than the music, as the launcher may write
    with open(path, "wb") as f:
        f.write(b"SVPL0001" + struct.pack("<IIQQ", rate, len(planes), frames, stride))
        for p in planes:
            f.write(np.concatenate([p, np.zeros(stride - frames)]).astype("<f4").tobytes())


def read_stem(path):
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"SVDM0001", data[:8]
    rate, frames = struct.unpack_from("<IQ", data, 8)
    body = np.frombuffer(data, dtype="<f4", offset=20)
    a = body[:2 * frames].reshape(frames, 2)
    b = body[2 * frames:4 * frames].reshape(frames, 2)
    return rate, a, b


def music(frames, rate, seed):
    rng = np.random.default_rng(seed)
    t = np.arange(frames) / rate
    chord = 0.1 * np.sin(2 * np.pi * 220 * t) + 0.07 * np.sin(2 * np.pi * 331 * t + 1)
    return [(chord + 0.05 * rng.standard_normal(frames)).astype(np.float32),
            (0.8 * chord + 0.05 * rng.standard_normal(frames)).astype(np.float32)]


@unittest.skipUnless(SCRIPT and LIBSIEVE and IDENTITY and IDENTITY6, "paths not given")
class SeparationScript(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="sorvex-script-")
        self.demusic = os.path.join(self.dir, "Resources", "DeMusic")
        os.makedirs(self.demusic)
        shutil.copy(SCRIPT, os.path.join(self.demusic, "render_bandit.py"))
        os.symlink(os.path.abspath(LIBSIEVE), os.path.join(self.demusic, "libsieve.so"))
        shutil.copy(IDENTITY, os.path.join(self.dir, "Resources", "SieveNet3_onnx.tar.gz"))

    def tearDown(self):
        shutil.rmtree(self.dir)

    def separate(self, rate, planes):
        write_planes(os.path.join(self.dir, "m.planes"), rate, planes)
        stem = os.path.join(self.dir, "m.svdm")
        run = subprocess.run([sys.executable, "-I", os.path.join(self.demusic, "render_bandit.py"),
                              "song.wav", stem, os.path.join(self.dir, "m.planes")],
                             capture_output=True, text=True, timeout=120)
        return run, stem

    def check_aligned(self, rate, planes, stem):
        got_rate, a, b = read_stem(stem)
        self.assertEqual(got_rate, rate)
        for c in range(2):
            source = planes[min(c, len(planes) - 1)]
            np.testing.assert_array_equal(a[:, c], source)
            # the pass-through gives the music back: nothing is left in B but rounding
            self.assertLess(np.abs(b[:, c]).max(), 1e-4 * np.abs(source).max(), c)

    def test_separator_with_look_ahead_keeps_plane_b_aligned(self):
        shutil.copy(IDENTITY6, os.path.join(self.demusic, SEPARATOR))
        for planes in (music(48000, 48000, 1), music(48000, 48000, 2)[:1]):
            run, stem = self.separate(48000, planes)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertNotIn("no separator model", run.stdout)
            self.check_aligned(48000, planes, stem)

    def test_without_the_separator_the_speech_model_separates_and_says_so(self):
        planes = music(30000, 48000, 3)
        run, stem = self.separate(48000, planes)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("song.wav: no separator model (%s) beside the script" % SEPARATOR,
                      run.stdout)
        self.check_aligned(48000, planes, stem)

    def test_files_at_any_rate_are_separated_in_blocks_and_stay_aligned(self):
        # 2.5 s: more than two of the script's blocks at 48 kHz; below 24 kHz one output sample
        # can reach past a block's last 48 kHz sample
        shutil.copy(IDENTITY6, os.path.join(self.demusic, SEPARATOR))
        for rate in (22050, 44100, 48000, 96000):
            planes = music(int(2.5 * rate), rate, rate)
            run, stem = self.separate(rate, planes)
            self.assertEqual(run.returncode, 0, run.stderr)
            got_rate, a, b = read_stem(stem)
            self.assertEqual(got_rate, rate)
            for c, source in enumerate(planes):
                np.testing.assert_array_equal(a[:, c], source)
                # the pass-through gives back the music resampled there and back
                expected = source - interpolate(interpolate(source, rate, 48000), 48000, rate)
                err = np.abs(b[:, c] - expected)
                self.assertLess(err.max(), 1e-4 * np.abs(source).max(),
                                (rate, c, int(err.argmax())))

    def test_the_separator_alone_is_led_in_by_the_files_mirrored_start(self):
        script = load_script()
        cases = [  # separator present, rate, frames of the file
            (True, 48000, 48000),
            (True, 44100, 30000),
            (True, 8000, 128),     # shorter than the lead-in: mirrored back and forth
            (False, 48000, 48000),
        ]
        for with_separator, rate, frames in cases:
            if with_separator:
                shutil.copy(IDENTITY6, os.path.join(self.demusic, SEPARATOR))
            elif os.path.exists(os.path.join(self.demusic, SEPARATOR)):
                os.remove(os.path.join(self.demusic, SEPARATOR))
            model, delay, lead, _ = script.choose_model(self.demusic)
            self.assertEqual(lead, 14400 if with_separator else 0)
            source = music(frames, rate, frames)[0]
            path = os.path.join(self.dir, "m.planes")
            write_planes(path, rate, [source])
            lib = RecordingLibrary(delay)
            out = np.concatenate(list(script.speech_at_rate(
                lib, model, delay, lead, path, 0, rate, frames, frames + 7)))
            fed = np.concatenate(lib.fed)
            at48 = interpolate(source, rate, 48000)
            case = (with_separator, rate, frames)
            np.testing.assert_allclose(fed[:lead], np.pad(at48, (lead, 0), "reflect")[:lead],
                                       atol=1e-6, err_msg=str(case))
            np.testing.assert_allclose(fed[lead:lead + len(at48)], at48, atol=1e-6,
                                       err_msg=str(case))
            # the lead-in's output is dropped: the pass-through gives the file back in place
            expected = interpolate(at48, 48000, rate)
            self.assertEqual(len(out), frames, case)
            self.assertLess(np.abs(out - expected).max(), 1e-5, case)

    @unittest.skipUnless(SPEECH_MODEL, "no speech model given")
    def test_the_separation_in_blocks_is_the_whole_files(self):
        shutil.copy(SPEECH_MODEL, os.path.join(self.dir, "Resources", "SieveNet3_onnx.tar.gz"))
        planes = music(int(2.6 * 48000), 48000, 5)
        run, stem = self.separate(48000, planes)
        self.assertEqual(run.returncode, 0, run.stderr)
        _, a, b = read_stem(stem)
        for c, source in enumerate(planes):
            speech = whole_file_speech(SPEECH_MODEL, source, 1440)
            self.assertGreater(np.abs(source - speech).max(), 1e-2)   # the model does work
            np.testing.assert_array_equal(b[:, c], a[:, c] - speech)

    def test_a_separator_whose_settings_cannot_be_read_is_refused(self):
        with open(os.path.join(self.demusic, SEPARATOR), "wb") as f:
            f.write(b"not an archive")
        run, stem = self.separate(48000, music(4800, 48000, 4))
        self.assertEqual(run.returncode, 1)
        self.assertIn("render_bandit.py: song.wav: the settings of the model", run.stderr)
        self.assertFalse(os.path.exists(stem))


if __name__ == "__main__":
    unittest.main()
