"""Measures model archives through the library itself (libsieve.so, frame by frame, as the
plug-in runs it) on a held-out voice family: scale-invariant SDR against the clean reference
for clean input and for each noise kind at 0, 10 and 20 dB, archives side by side.

`--family real` (the default): the held-out recorded voices of realdata.py (tuxpaint's
Romanian readings and hedgewars' voice packs, never trained on), and for the music rows the
held-out recorded music (drascula's tracks). `--family ked`: festival's ked voice, with
music-like synthetic notes for the music rows (the earlier tables).

    /usr/bin/python3 tools/modelmaker/eval_library.py --lib build/release/libsieve/libsieve.so \
        --archive old.tar.gz --archive plugin/resources/SieveNet3_onnx.tar.gz --work build/train

`--mixed` gives the earlier table instead: random noise mixtures and rooms at nominal SNRs
from -5 to 50 dB. The attenuation limit is the plug-in's 36 dB unless `--atten-lim` says
otherwise. The library's output lags its input by 1440 samples; the measure aligns it and
leaves out the first half second (the feature normalisation's start).
"""

from __future__ import annotations

import argparse
import ctypes
import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import realdata  # noqa: E402
import speechdata as sd  # noqa: E402
from train import load_corpus, si_sdr_db, snr_db  # noqa: E402

DELAY = 1440


class Sieve:
    def __init__(self, lib_path: str, archive: str, atten_lim_db: float):
        self.lib = ctypes.CDLL(lib_path)
        self.lib.sieve_create.restype = ctypes.c_void_p
        self.lib.sieve_create.argtypes = [ctypes.c_char_p, ctypes.c_float, ctypes.c_char_p]
        self.lib.sieve_get_frame_length.restype = ctypes.c_uint64
        self.lib.sieve_get_frame_length.argtypes = [ctypes.c_void_p]
        self.lib.sieve_process_frame.restype = ctypes.c_float
        self.lib.sieve_process_frame.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_float),
                                                 ctypes.POINTER(ctypes.c_float)]
        self.lib.sieve_free.argtypes = [ctypes.c_void_p]
        self.handle = self.lib.sieve_create(archive.encode(), ctypes.c_float(atten_lim_db), None)
        if not self.handle:
            raise SystemExit("sieve_create failed")
        self.hop = int(self.lib.sieve_get_frame_length(self.handle))

    def process(self, x: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        n = len(x) // self.hop * self.hop
        out = np.zeros(n, dtype=np.float32)
        lsnr = []
        fp = ctypes.POINTER(ctypes.c_float)
        xin = np.ascontiguousarray(x[:n], dtype=np.float32)
        for i in range(0, n, self.hop):
            lsnr.append(self.lib.sieve_process_frame(
                self.handle, xin[i:].ctypes.data_as(fp), out[i:].ctypes.data_as(fp)))
        return out, np.array(lsnr)

    def close(self):
        self.lib.sieve_free(self.handle)


KINDS = ("white", "pink", "brown", "hum", "fan", "babble", "music")
SNRS = (0, 10, 20)


def run_item(args, archive: str, noisy: torch.Tensor, clean: torch.Tensor):
    sieve = Sieve(args.lib, archive, args.atten_lim)   # a fresh stream per item
    pad = np.zeros(DELAY + sieve.hop, dtype=np.float32)
    out, lsnr = sieve.process(np.concatenate([noisy.numpy(), pad]))
    sieve.close()
    out = torch.from_numpy(out[DELAY:DELAY + noisy.numel()])
    skip = sd.SR // 2
    ref, est, mix = clean[skip:], out[skip:], noisy[skip:]
    return (float(snr_db(ref, mix)), float(snr_db(ref, est)),
            float(si_sdr_db(ref, mix)), float(si_sdr_db(ref, est)), float(lsnr.mean()))


class Heldout:
    """The held-out speech of a family and the music its music rows use (None: synthetic)."""

    def __init__(self, family: str, work: str):
        self.family = family
        if family == "real":
            self.corpus = realdata.load(os.path.join(work, "corpus_real-heldout.npz"))
            self.music = realdata.load(os.path.join(work, "music_heldout.npz"))
        else:
            self.corpus = load_corpus(work, "heldout-" + sd.HELDOUT_FAMILY, 150, 101, 4,
                                      (sd.HELDOUT_FAMILY,))
            self.music = None

    def kinds(self, kinds):
        if kinds == ("music",) and self.music:
            return ("recmusic",)
        return kinds


def add_family_args(ap: argparse.ArgumentParser) -> None:
    ap.add_argument("--family", choices=("real", "ked"), default="real",
                    help="held-out voices: recorded (realdata.py) or festival's ked voice")
    ap.add_argument("--work", default="build/train", help="where the held-out corpora are kept")


def items_for(held: Heldout, seconds, seed, count, snr, kinds, clean, level_range=(-45.0, -3.0)):
    # dry voice only: a room's tail would count against every row alike
    mixer = sd.Mixer(held.corpus, int(seconds * sd.SR), seed=seed, snr_range=(snr, snr),
                     clean_share=1.0 if clean else 0.0, kinds=held.kinds(kinds), room_share=0.0,
                     music=held.music, level_range=level_range)
    return [mixer.pair() for _ in range(count)]


def table(args, held: Heldout) -> None:
    """SI-SDR per noise kind and input SNR, one column per archive."""
    rows = [("clean", None, 0, True)] + [(f"{k} {snr} dB", (k,), snr, False)
                                         for k in KINDS for snr in SNRS]
    names = [os.path.basename(os.path.dirname(os.path.abspath(a))) + "/" + os.path.basename(a)
             for a in args.archive]
    print("| input | SI-SDR in | " + " | ".join(f"out: {n}" for n in names) + " |")
    print("|---|---|" + "---|" * len(names))
    for i, (label, kinds, snr, clean) in enumerate(rows):
        pairs = items_for(held, args.seconds, 30_000 + 100 * i, args.items, snr, kinds, clean)
        outs = []
        for archive in args.archive:
            r = np.array([run_item(args, archive, n, c) for n, c in pairs]).mean(0)
            outs.append(r)
        sin = "inf" if clean else f"{outs[0][2]:.1f}"
        print(f"| {label} | {sin} | " + " | ".join(f"{r[3]:.1f}" for r in outs) + " |",
              flush=True)


def mixed(args, held: Heldout) -> None:
    """Random mixtures of noise kinds (and rooms) at nominal input SNRs."""
    print("input SNR | SNR in -> out (gain) | SI-SDR in -> out (gain) | mean lsnr")
    for snr in (-5, 0, 5, 10, 20, 30, 50):
        mixer = sd.Mixer(held.corpus, int(args.seconds * sd.SR), seed=20_000 + snr * 10,
                         snr_range=(snr, snr), clean_share=0.0, music=held.music)
        pairs = [mixer.pair() for _ in range(args.items)]
        r = np.array([run_item(args, args.archive[0], n, c) for n, c in pairs]).mean(0)
        print(f"{snr:>6} dB | {r[0]:6.2f} -> {r[1]:6.2f} ({r[1] - r[0]:+6.2f}) | {r[2]:6.2f} -> "
              f"{r[3]:6.2f} ({r[3] - r[2]:+6.2f}) | {r[4]:5.1f}", flush=True)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--lib", required=True)
    ap.add_argument("--archive", required=True, action="append",
                    help="model archive; give it more than once to compare side by side")
    ap.add_argument("--atten-lim", type=float, default=36.0,
                    help="dB (the plug-in's setting; 100 = no limit)")
    add_family_args(ap)
    ap.add_argument("--items", type=int, default=8)
    ap.add_argument("--seconds", type=float, default=4.0)
    ap.add_argument("--mixed", action="store_true",
                    help="random noise mixtures at -5..50 dB (first archive only)")
    args = ap.parse_args(argv)
    torch.set_num_threads(1)
    os.makedirs(args.work, exist_ok=True)
    held = Heldout(args.family, args.work)
    if args.mixed:
        mixed(args, held)
    else:
        table(args, held)


if __name__ == "__main__":
    main()
