"""Measures the plug-in as a user hears it: held-out voice items (festival's ked voice) clean
and under pink noise, rendered through the built bundle with sorvex-render at
clear_voice 100 (every other setting at its default), scale-invariant SDR of the output
against the clean voice (for clean input: against the input itself).

    /usr/bin/python3 tools/modelmaker/eval_bundle.py --render build/release/tools/render/sorvex-render \
        --bundle "build/release/Sorvex Voice.vst3" [--bundle OTHER.vst3] --work build/train

Items: 6 s at -24 dBFS (speech rms), 48 kHz mono, first second left out; the output is
aligned to the clean voice by the best lag within +-64 samples.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import wave

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import speechdata as sd  # noqa: E402
from train import load_corpus, si_sdr_db  # noqa: E402


def write_wav(path: str, x: np.ndarray) -> None:
    pcm = np.clip(np.round(x * 32767.0), -32768, 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(sd.SR)
        w.writeframes(pcm.tobytes())


def read_any(path: str) -> np.ndarray:
    raw = subprocess.run(["sox", path, "-t", "raw", "-e", "floating-point", "-b", "32", "-c", "1",
                          "-"], capture_output=True, check=True).stdout
    return np.frombuffer(raw, dtype="<f4").astype(np.float64)


def aligned_si_sdr(ref: np.ndarray, out: np.ndarray, skip: int, lag_max: int = 64) -> float:
    best = -1e9
    n = min(len(ref), len(out)) - lag_max
    for lag in range(-lag_max, lag_max + 1):
        r = ref[skip:n]
        o = out[skip + lag:n + lag]
        best = max(best, float(si_sdr_db(torch.from_numpy(r), torch.from_numpy(o))))
    return best


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--render", required=True)
    ap.add_argument("--bundle", required=True, action="append")
    ap.add_argument("--work", default="build/train")
    ap.add_argument("--items", type=int, default=4)
    ap.add_argument("--seconds", type=float, default=6.0)
    args = ap.parse_args(argv)
    torch.set_num_threads(1)
    corpus = load_corpus(args.work, "heldout-" + sd.HELDOUT_FAMILY, 150, 101, 4,
                         (sd.HELDOUT_FAMILY,))
    rows = (("clean", None, True), ("pink 0 dB", 0.0, False), ("pink 10 dB", 10.0, False))
    print("| input | SI-SDR in | " + " | ".join(args.bundle) + " |")
    print("|---|---|" + "---|" * len(args.bundle))
    with tempfile.TemporaryDirectory() as tmp:
        for i, (label, snr, clean) in enumerate(rows):
            mixer = sd.Mixer(corpus, int(args.seconds * sd.SR), seed=40_000 + 100 * i,
                             snr_range=(snr or 0.0, snr or 0.0),
                             clean_share=1.0 if clean else 0.0, kinds=("pink",), room_share=0.0,
                             level_range=(-24.0, -24.0))
            sums = np.zeros(len(args.bundle))
            sin = 0.0
            for k in range(args.items):
                noisy, target = (t.numpy().astype(np.float64) for t in mixer.pair())
                src = os.path.join(tmp, f"in{i}_{k}.wav")
                write_wav(src, noisy)
                noisy = read_any(src)        # as quantised in the file
                ref = noisy if clean else target
                sin += float(si_sdr_db(torch.from_numpy(ref[sd.SR:]), torch.from_numpy(noisy[sd.SR:])))
                for j, bundle in enumerate(args.bundle):
                    dst = os.path.join(tmp, f"out{i}_{k}_{j}.wav")
                    subprocess.run([args.render, "--bundle", bundle, "--set", "clear_voice=100",
                                    src, dst], capture_output=True, check=True)
                    sums[j] += aligned_si_sdr(ref, read_any(dst), sd.SR)
            sin_text = "(input)" if clean else f"{sin / args.items:.1f}"
            print(f"| {label} | {sin_text} | " + " | ".join(f"{v / args.items:.1f}" for v in sums)
                  + " |", flush=True)


if __name__ == "__main__":
    main()
