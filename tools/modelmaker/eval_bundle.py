"""Measures the plug-in as a user hears it: held-out voice items, clean and under each noise
kind at 0, 10 and 20 dB, rendered through built bundles with sorvex-render at clear_voice 100
(every other setting at its default), scale-invariant SDR of the output against the clean
voice (for clean input: against the input itself), bundles side by side.

    /usr/bin/python3 tools/modelmaker/eval_bundle.py --render build/release/tools/render/sorvex-render \
        --bundle "build/release/Sorvex Voice.vst3" [--bundle OTHER.vst3] --work build/train

To measure another archive, copy the built bundle into a folder of its own, keeping its name
(the module inside is named after it), and replace Contents/Resources/SieveNet3_onnx.tar.gz:

    mkdir -p build/bundles/new && cp -r "build/release/Sorvex Voice.vst3" build/bundles/new/
    cp NEW.tar.gz "build/bundles/new/Sorvex Voice.vst3/Contents/Resources/SieveNet3_onnx.tar.gz"

Items: 6 s at -24 dBFS (speech rms), 48 kHz mono, first second left out; the output is
aligned to the clean voice by the best lag within +-64 samples. `--family` as in
eval_library.py (default: the held-out recorded voices and music); `--rows pink` keeps the
clean row and the pink rows only. oracle.py --items-of bundle measures its bounds on exactly
these items.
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
from eval_library import KINDS, SNRS, Heldout, add_family_args  # noqa: E402
from train import si_sdr_db  # noqa: E402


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


def rows(which: str = "all") -> list[tuple[str, tuple[str, ...] | None, float, bool]]:
    kinds = ("pink",) if which == "pink" else KINDS
    return [("clean", None, 0.0, True)] + [(f"{k} {snr} dB", (k,), float(snr), False)
                                           for k in kinds for snr in SNRS]


def bundle_items(held: Heldout, label: str, kinds, snr: float, clean: bool, count: int,
                 seconds: float) -> list[tuple[np.ndarray, np.ndarray]]:
    """The (noisy, target) items of one row, as 16-bit files quantise them (float64)."""
    seed = 40_000 + sum(map(ord, label)) * 7
    mixer = sd.Mixer(held.corpus, int(seconds * sd.SR), seed=seed, snr_range=(snr, snr),
                     clean_share=1.0 if clean else 0.0, kinds=held.kinds(kinds),
                     room_share=0.0, level_range=(-24.0, -24.0), music=held.music)
    out = []
    for _ in range(count):
        noisy, target = (t.numpy().astype(np.float64) for t in mixer.pair())
        noisy = np.clip(np.round(noisy * 32767.0), -32768, 32767) / 32768.0  # as read back
        out.append((noisy, noisy if clean else target))
    return out


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--render", required=True)
    ap.add_argument("--bundle", required=True, action="append")
    add_family_args(ap)
    ap.add_argument("--items", type=int, default=4)
    ap.add_argument("--seconds", type=float, default=6.0)
    ap.add_argument("--rows", choices=("all", "pink"), default="all")
    args = ap.parse_args(argv)
    torch.set_num_threads(1)
    held = Heldout(args.family, args.work)
    print("| input | SI-SDR in | " + " | ".join(args.bundle) + " |")
    print("|---|---|" + "---|" * len(args.bundle))
    with tempfile.TemporaryDirectory() as tmp:
        for i, (label, kinds, snr, clean) in enumerate(rows(args.rows)):
            sums = np.zeros(len(args.bundle))
            sin = 0.0
            for k, (noisy, ref) in enumerate(bundle_items(held, label, kinds, snr, clean,
                                                          args.items, args.seconds)):
                src = os.path.join(tmp, f"in{i}_{k}.wav")
                write_wav(src, noisy * (32768.0 / 32767.0))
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
