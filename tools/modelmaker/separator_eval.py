"""Measures De-music as a user meets it: held-out recorded speech under held-out recorded music,
the music file being the mix itself, rendered through built bundles with sorvex-render.

    /usr/bin/python3 tools/modelmaker/separator_eval.py --render build/release/tools/render/sorvex-render \
        --bundle "build/release/Sorvex Voice.vst3" --separator SieveNet3_DeMusic_onnx.tar.gz \
        --speech-work build/train --music build/separator [--items 6 --seconds 10]

Rows: music-to-speech -10, 0 and +6 dB, and speech with no music. Columns, on the same items:
- in: SI-SDR of the mix against the speech;
- enhancer: the live enhancer alone (`--set clear_voice=100`, everything else at its default);
- De-music (today): `--set demusic=100 --music MIX MIX OUT` through the bundle as it is (no
  separator archive: the script separates with the speech model);
- De-music (separator): the same through a copy of the bundle with `--separator` in
  Contents/Resources/DeMusic/;
- music left: the error of that output (output minus its scaled speech), in dB under the music
  that went in (for the speech-alone row: under the speech);
- and the separator alone (plane A minus plane B of the stem the script wrote: the separated
  speech itself) against the speech.

SI-SDR in dB against the speech, first second left out, output aligned by the best lag within
+-64 samples; items of `--seconds` at -24 dBFS speech level, mono, 48 kHz, 32-bit float files.
`--speed` also times the launcher (decoding and separation, one core, `taskset`) on a stereo
48 kHz file of `--speed-seconds` and reports its peak memory (the largest process's resident
size) against the decoded file's size.
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import realdata  # noqa: E402
import separator_data as sdata  # noqa: E402
import speechdata as sd  # noqa: E402
from eval_bundle import aligned_si_sdr, read_any  # noqa: E402
from train import si_sdr_db  # noqa: E402

RATIOS = (-10, 0, 6, None)
SEPARATOR_NAME = "SieveNet3_DeMusic_onnx.tar.gz"


def write_float_wav(path: str, x: np.ndarray, rate: int = sd.SR) -> None:
    """32-bit float WAV, one or two channels (x [frames] or [frames, 2])."""
    x = np.asarray(x, dtype="<f4")
    ch = 1 if x.ndim == 1 else x.shape[1]
    data = x.tobytes()
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<IHHIIHH", 16, 3, ch, rate, rate * 4 * ch, 4 * ch, 32))
        f.write(b"data" + struct.pack("<I", len(data)) + data)


def items(speech, music, ratio, count, seconds, seed):
    """(mix, speech, music) float64 items at one music-to-speech ratio (None: no music)."""
    n = int(seconds * sd.SR) // 480 * 480
    mixer = sdata.SeparatorMixer(speech, music, n, seed, room_share=0.0)
    out = []
    for _ in range(count):
        s = mixer.voices.speech(n)
        active = s[s.abs() > 1e-4]
        s = s / (sd.rms(active if active.numel() > sd.SR // 10 else s) + 1e-9) * 10 ** (-24 / 20)
        m = torch.zeros(n)
        if ratio is not None:
            m = mixer.recorded_music(n, fades=False)
            m = m / (sd.rms(m) + 1e-9) * 10 ** ((-24 + ratio) / 20)
        mix = s + m
        g = min(1.0, 0.99 / float(mix.abs().max()))
        out.append(tuple((t * g).numpy().astype(np.float64) for t in (mix, s, m)))
    return out


def si(ref: np.ndarray, est: np.ndarray) -> float:
    return float(si_sdr_db(torch.from_numpy(ref), torch.from_numpy(est)))


def left_db(ref: np.ndarray, out: np.ndarray, music: np.ndarray, skip: int) -> float:
    """Output minus its scaled speech, in dB under the music that went in."""
    r, o, m = ref[skip:], out[skip:len(ref)], music[skip:]
    a = float(o @ r) / float(r @ r + 1e-20)
    return 10 * np.log10(float(((o - a * r) ** 2).sum()) / float((m ** 2).sum() + 1e-20))


def best_lag_out(ref: np.ndarray, out: np.ndarray, skip: int, lag_max: int = 64) -> np.ndarray:
    best, lag_at = -1e9, 0
    n = min(len(ref), len(out)) - lag_max
    for lag in range(-lag_max, lag_max + 1):
        v = si(ref[skip:n], out[skip + lag:n + lag])
        if v > best:
            best, lag_at = v, lag
    o = np.zeros_like(ref)
    src = out[max(0, lag_at):]
    o[max(0, -lag_at):max(0, -lag_at) + len(src)] = src[:len(ref) - max(0, -lag_at)]
    return o


def render(tool, bundle, args, work):
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(work, "data"), TMPDIR=work)
    run = subprocess.run([tool, "--bundle", bundle] + args, capture_output=True, text=True,
                         cwd=work, env=env, timeout=600)
    if run.returncode != 0:
        raise SystemExit(f"sorvex-render {' '.join(args)}: {run.stdout}{run.stderr}")
    return run.stdout + run.stderr


def stem_speech(work: str) -> np.ndarray:
    """Plane A minus plane B (the separated speech) of the stem in the render's cache, left."""
    cache = os.path.join(work, "data", "Sorvex Voice", "cache")
    stems = [f for f in os.listdir(cache) if f.endswith(".svdm")]
    with open(os.path.join(cache, stems[0]), "rb") as f:
        data = f.read()
    rate, frames = struct.unpack_from("<IQ", data, 8)
    body = np.frombuffer(data, dtype="<f4", offset=20)
    a = body[:2 * frames].reshape(frames, 2)[:, 0]
    b = body[2 * frames:4 * frames].reshape(frames, 2)[:, 0]
    return (a - b).astype(np.float64)


def measure(args) -> list[dict]:
    speech = realdata.load(os.path.join(args.speech_work, "corpus_real-heldout.npz"))
    music = realdata.load(os.path.join(args.music, "separator-music-heldout.npz"))
    tmp = tempfile.mkdtemp(prefix="sorvex-sep-eval-")
    today = args.bundle
    sep_bundle = os.path.join(tmp, "separator", os.path.basename(today.rstrip("/")))
    shutil.copytree(today, sep_bundle, symlinks=True)
    shutil.copy(args.separator, os.path.join(sep_bundle, "Contents", "Resources", "DeMusic",
                                             SEPARATOR_NAME))
    skip = sd.SR
    rows = []
    try:
        for ratio in RATIOS:
            label = "speech alone" if ratio is None else f"music {ratio:+d} dB"
            acc = {k: [] for k in ("in", "enhancer", "today", "separator", "left", "alone",
                                   "today_left", "enhancer_left")}
            for k, (mix, s, m) in enumerate(items(speech, music, ratio, args.items, args.seconds,
                                                  50_000 + (99 if ratio is None else ratio))):
                work = os.path.join(tmp, f"r{ratio}_{k}")
                os.makedirs(work)
                write_float_wav(os.path.join(work, "mix.wav"), mix)
                ref = s if ratio is not None else mix
                acc["in"].append(si(ref[skip:], mix[skip:]))
                render(args.render, today, ["--set", "clear_voice=100", "mix.wav", "enh.wav"], work)
                enh = read_any(os.path.join(work, "enh.wav"))
                acc["enhancer"].append(aligned_si_sdr(ref, enh, skip))
                outs = {}
                for name, bundle in (("today", today), ("separator", sep_bundle)):
                    wdir = os.path.join(work, name)
                    os.makedirs(wdir)
                    shutil.copy(os.path.join(work, "mix.wav"), wdir)
                    render(args.render, bundle, ["--set", "demusic=100", "--music", "mix.wav",
                                                 "mix.wav", "out.wav"], wdir)
                    outs[name] = read_any(os.path.join(wdir, "out.wav"))
                    acc[name].append(aligned_si_sdr(ref, outs[name], skip))
                noise = m if ratio is not None else s
                for name, out in (("left", outs["separator"]), ("today_left", outs["today"]),
                                  ("enhancer_left", enh)):
                    acc[name].append(left_db(ref, best_lag_out(ref, out, skip), noise, skip))
                alone = stem_speech(os.path.join(work, "separator"))
                acc["alone"].append(si(ref[skip:], alone[skip:len(ref)]))
            row = {"row": label, **{k: float(np.mean(v)) for k, v in acc.items()}}
            rows.append(row)
            print(row, flush=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return rows


def speed(args) -> dict:
    """Launcher run on one core: wall time against the file's length, peak memory against the
    decoded planes' size."""
    tmp = tempfile.mkdtemp(prefix="sorvex-sep-speed-")
    try:
        bundle = os.path.join(tmp, os.path.basename(args.bundle.rstrip("/")))
        shutil.copytree(args.bundle, bundle, symlinks=True)
        demusic = os.path.join(bundle, "Contents", "Resources", "DeMusic")
        if args.separator:
            shutil.copy(args.separator, os.path.join(demusic, SEPARATOR_NAME))
        speech = realdata.load(os.path.join(args.speech_work, "corpus_real-heldout.npz"))
        music = realdata.load(os.path.join(args.music, "separator-music-heldout.npz"))
        (mix, _, _), = items(speech, music, 0, 1, args.speed_seconds, 7)
        stereo = np.stack([mix, 0.9 * mix], axis=1)
        path = os.path.join(tmp, "song.wav")
        write_float_wav(path, stereo)
        t = time.time()
        run = subprocess.run(["/usr/bin/time", "-v", "taskset", "-c", str(args.core),
                              os.path.join(demusic, "SorvexDeMusic"), path,
                              os.path.join(tmp, "song.svdm")], capture_output=True, text=True)
        wall = time.time() - t
        if run.returncode != 0:
            raise SystemExit(run.stdout + run.stderr)
        rss_kb = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", run.stderr).group(1))
        decoded = 32 + stereo.size * 4
        return {"seconds": args.speed_seconds, "wall": round(wall, 2),
                "times_real_time": round(args.speed_seconds / wall, 1),
                "peak_mb": round(rss_kb / 1024, 1), "decoded_mb": round(decoded / 2 ** 20, 1),
                "peak_over_decoded": round(rss_kb * 1024 / decoded, 2),
                "log": run.stdout.strip().splitlines()[-1:]}
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--render", required=True)
    ap.add_argument("--bundle", required=True, help="the bundle as built (no separator in it)")
    ap.add_argument("--separator", required=True, help="the separator archive to measure")
    ap.add_argument("--speech-work", default="build/train")
    ap.add_argument("--music", default="build/separator")
    ap.add_argument("--items", type=int, default=6)
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--speed", action="store_true")
    ap.add_argument("--speed-seconds", type=float, default=180.0)
    ap.add_argument("--core", type=int, default=2)
    ap.add_argument("--no-rows", action="store_true", help="speed and memory only")
    args = ap.parse_args(argv)
    args.render, args.bundle = os.path.abspath(args.render), os.path.abspath(args.bundle)
    args.separator = os.path.abspath(args.separator)
    torch.set_num_threads(1)
    rows = [] if args.no_rows else measure(args)
    if rows:
        print("| input | SI-SDR in | enhancer | De-music today | De-music, separator | "
              "separator alone | music left: enhancer / today / separator |")
        print("|---|---|---|---|---|---|---|")
        for r in rows:
            sin = "(input)" if r["row"] == "speech alone" else f"{r['in']:.1f}"
            print(f"| {r['row']} | {sin} | {r['enhancer']:.1f} | {r['today']:.1f} | "
                  f"{r['separator']:.1f} | {r['alone']:.1f} | {r['enhancer_left']:.1f} / "
                  f"{r['today_left']:.1f} / {r['left']:.1f} |")
    if args.speed:
        print(speed(args))


if __name__ == "__main__":
    main()
