"""Measures model archives through the library itself (libsieve.so, frame by frame, as the
plug-in runs it) on the held-out voice family (festival's ked voice, never trained on):
scale-invariant SDR against the clean reference for clean input and for each noise kind at
0, 10 and 20 dB, archives side by side.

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


def items_for(corpus, seconds, seed, count, snr, kinds, clean):
    # dry voice only: a room's tail would count against every row alike
    mixer = sd.Mixer(corpus, int(seconds * sd.SR), seed=seed, snr_range=(snr, snr),
                     clean_share=1.0 if clean else 0.0, kinds=kinds, room_share=0.0)
    return [mixer.pair() for _ in range(count)]


def table(args, corpus) -> None:
    """SI-SDR per noise kind and input SNR, one column per archive."""
    rows = [("clean", None, 0, True)] + [(f"{k} {snr} dB", (k,), snr, False)
                                         for k in KINDS for snr in SNRS]
    names = [os.path.basename(os.path.dirname(os.path.abspath(a))) + "/" + os.path.basename(a)
             for a in args.archive]
    print("| input | SI-SDR in | " + " | ".join(f"out: {n}" for n in names) + " |")
    print("|---|---|" + "---|" * len(names))
    for i, (label, kinds, snr, clean) in enumerate(rows):
        pairs = items_for(corpus, args.seconds, 30_000 + 100 * i, args.items, snr, kinds, clean)
        outs = []
        for archive in args.archive:
            r = np.array([run_item(args, archive, n, c) for n, c in pairs]).mean(0)
            outs.append(r)
        sin = "inf" if clean else f"{outs[0][2]:.1f}"
        print(f"| {label} | {sin} | " + " | ".join(f"{r[3]:.1f}" for r in outs) + " |",
              flush=True)


def mixed(args, corpus) -> None:
    """Random mixtures of noise kinds (and rooms) at nominal input SNRs."""
    print("input SNR | SNR in -> out (gain) | SI-SDR in -> out (gain) | mean lsnr")
    for snr in (-5, 0, 5, 10, 20, 30, 50):
        mixer = sd.Mixer(corpus, int(args.seconds * sd.SR), seed=20_000 + snr * 10,
                         snr_range=(snr, snr), clean_share=0.0)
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
    ap.add_argument("--work", default="build/train", help="where the held-out corpus is kept")
    ap.add_argument("--items", type=int, default=8)
    ap.add_argument("--seconds", type=float, default=4.0)
    ap.add_argument("--mixed", action="store_true",
                    help="random noise mixtures at -5..50 dB (first archive only)")
    args = ap.parse_args(argv)
    torch.set_num_threads(1)
    os.makedirs(args.work, exist_ok=True)
    corpus = load_corpus(args.work, "heldout-" + sd.HELDOUT_FAMILY, 150, 101, 4,
                         (sd.HELDOUT_FAMILY,))
    if args.mixed:
        mixed(args, corpus)
    else:
        table(args, corpus)


if __name__ == "__main__":
    main()
