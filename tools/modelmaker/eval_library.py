"""Measures a model archive through the library itself (libsieve.so, frame by frame, as the
plug-in runs it) on held-out mixes: SNR and SI-SDR before and after, per input SNR.

    /usr/bin/python3 tools/modelmaker/eval_library.py --lib build-rel/libsieve/libsieve.so \
        --archive plugin/resources/SieveNet3_onnx.tar.gz [--atten-lim 36] [--work build-b1-train]

The library's output lags its input by 1440 samples; the measure aligns it and leaves out the
first half second (the feature normalisation's start).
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


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--lib", required=True)
    ap.add_argument("--archive", required=True)
    ap.add_argument("--atten-lim", type=float, default=100.0, help="dB; 100 = no limit")
    ap.add_argument("--work", default="build-b1-train")
    ap.add_argument("--items", type=int, default=12)
    ap.add_argument("--seconds", type=float, default=4.0)
    args = ap.parse_args(argv)
    torch.set_num_threads(1)
    os.makedirs(args.work, exist_ok=True)
    corpus = load_corpus(args.work, "heldout", 150, 101, 4)
    print("input SNR | SNR in -> out (gain) | SI-SDR in -> out (gain) | mean lsnr")
    for snr in (-5, 0, 5, 10, 20, 30, 50):
        mixer = sd.Mixer(corpus, int(args.seconds * sd.SR), seed=20_000 + snr * 10,
                         snr_range=(snr, snr), clean_share=0.0)
        rows = []
        for _ in range(args.items):
            noisy, clean = mixer.pair()
            sieve = Sieve(args.lib, args.archive, args.atten_lim)   # a fresh stream per item
            pad = np.zeros(DELAY + sieve.hop, dtype=np.float32)
            out, lsnr = sieve.process(np.concatenate([noisy.numpy(), pad]))
            sieve.close()
            out = torch.from_numpy(out[DELAY:DELAY + noisy.numel()])
            skip = sd.SR // 2
            ref, est, mix = clean[skip:], out[skip:], noisy[skip:]
            rows.append((float(snr_db(ref, mix)), float(snr_db(ref, est)),
                         float(si_sdr_db(ref, mix)), float(si_sdr_db(ref, est)), lsnr.mean()))
        r = np.array(rows).mean(0)
        print(f"{snr:>6} dB | {r[0]:6.2f} -> {r[1]:6.2f} ({r[1] - r[0]:+6.2f}) | {r[2]:6.2f} -> "
              f"{r[3]:6.2f} ({r[3] - r[2]:+6.2f}) | {r[4]:5.1f}", flush=True)


if __name__ == "__main__":
    main()
