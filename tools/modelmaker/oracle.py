"""Upper bounds for what the model can reach through the library's road, on the held-out
items of eval_library.py (same seeds, same rows) or of eval_bundle.py (`--items-of bundle`):
ideal gains computed from the clean and the noisy spectra, applied through the same analysis
and synthesis, at the model's own resolution, with the library's attenuation limit.

    /usr/bin/python3 tools/modelmaker/oracle.py --work build/train [--family real|ked] \
        [--items-of library|bundle] [--weights tools/modelmaker/sievenet3-weights.pt]

Columns (scale-invariant SDR in dB against the clean voice):
- `erb`: one real gain per ERB band and frame, the least-squares gain
  Re(sum S X*) / sum |X|^2 clipped to the mask's range 0..1, on every bin (no deep filter);
- `erb+bin`: ERB gains above the `nb_sv` deep-filter bins and, in them, the ideal magnitude
  gain of each bin, |S| / |X| clipped to 1 (a real gain at full resolution);
- `erb+mfwf`: in the deep-filter bins a multi-frame Wiener filter over the deep filter's own
  frames, with correlations averaged over +-10 frames;
- `psm`: the phase-sensitive gain Re(S X*) / |X|^2 of each bin, clipped to 0..1, on every
  bin: the best any real gain can do at the library's resolution;
- `erb+df`: in the deep-filter bins the ideal complex ratio S / X on the output frame's own
  tap, bounded as the decoder's coefficients are (real 0..2 around the identity tap,
  imaginary -1..1);
- `... nolim`: the same without the attenuation limit;
- `model`, `model low err`, `model high err` (when weights are given): the trained model in
  PyTorch on the same road, and its error energy below and above the deep-filter bins in dB
  under the clean voice's energy.
The attenuation limit mixes f = 10^(-limit/20) of the noisy frame back in, as the library
does; the post filter is off, as in the plug-in. `--kinds` picks the noise kinds measured
(default: the steady ones, white, pink, brown and fan).

With `--frames 960,1920,3840` it measures instead what a real gain on every bin could do at
other frame lengths (a plain square-root Hann STFT, hop a quarter of the frame, the same
attenuation limit): `mag N`, the ideal magnitude gain |S| / |X| clipped to 1, and `psm N`,
the phase-sensitive gain Re(S X*) / |X|^2 clipped to 0..1, the best any real gain can do.
"""

from __future__ import annotations

import argparse
import os
import sys

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import speechdata as sd  # noqa: E402
from eval_bundle import bundle_items  # noqa: E402
from eval_library import KINDS, SNRS, Heldout, add_family_args, items_for  # noqa: E402
from sievedsp import FrameDsp  # noqa: E402
from sievenet import ModelConfig, SieveNet, SHIPPED  # noqa: E402
from train import si_sdr_db  # noqa: E402


def band_gains(dsp: FrameDsp, x: torch.Tensor, s: torch.Tensor) -> torch.Tensor:
    """Least-squares real gain per ERB band and frame, clipped to 0..1: [B,T,nb_erb]."""
    num = torch.zeros(*x.shape[:-1], dsp.nb_erb)
    den = torch.zeros_like(num)
    num.index_add_(-1, dsp.band_of_bin, (s * x.conj()).real)
    den.index_add_(-1, dsp.band_of_bin, x.real ** 2 + x.imag ** 2)
    return (num / den.clamp(min=1e-20)).clamp(0, 1)


def oracle_spectra(dsp: FrameDsp, x: torch.Tensor, s: torch.Tensor) -> dict[str, torch.Tensor]:
    g = band_gains(dsp, x, s)[..., dsp.band_of_bin]
    erb = x * g
    low = s[..., :dsp.nb_sv] / torch.where(x[..., :dsp.nb_sv].abs() > 1e-20,
                                             x[..., :dsp.nb_sv], torch.ones_like(x[..., :dsp.nb_sv]))
    low = torch.complex(low.real.clamp(0, 2), low.imag.clamp(-1, 1))
    df = torch.cat([x[..., :dsp.nb_sv] * low, erb[..., dsp.nb_sv:]], dim=-1)
    # a real gain per bin in the deep-filter bins, from magnitudes alone (no phase)
    mag = (s[..., :dsp.nb_sv].abs() / x[..., :dsp.nb_sv].abs().clamp(min=1e-20)).clamp(0, 1)
    binm = torch.cat([x[..., :dsp.nb_sv] * mag, erb[..., dsp.nb_sv:]], dim=-1)
    p = (x.real ** 2 + x.imag ** 2).clamp(min=1e-20)
    psm = x * ((s * x.conj()).real / p).clamp(0, 1)
    return {"erb": erb, "erb+bin": binm, "psm": psm, "erb+mfwf": mfwf(dsp, x, s, erb),
            "erb+df": df}


def mfwf(dsp: FrameDsp, x: torch.Tensor, s: torch.Tensor, erb: torch.Tensor,
         half: int = 10, load: float = 1e-3) -> torch.Tensor:
    """Multi-frame Wiener filter in the deep-filter bins: per bin and frame, the linear filter
    over the deep filter's own `sv_order` frames around the output frame that minimises the
    error against the clean frame, with the correlations averaged over +-`half` frames (so
    the filter cannot follow each frame's noise, only the slowly changing statistics)."""
    order, la = dsp.sv_order, dsp.sv_lookahead
    x, s = x.to(torch.complex128), s.to(torch.complex128)
    low = x[..., :dsp.nb_sv]
    padded = torch.nn.functional.pad(torch.view_as_real(low), (0, 0, 0, 0, order - 1 - la, la))
    win = torch.view_as_complex(padded.contiguous()).unfold(1, order, 1)   # [B,T,F,order]
    sl = s[..., :dsp.nb_sv]
    rxx = win.unsqueeze(-1) * win.conj().unsqueeze(-2)                  # [B,T,F,o,o]
    rxs = win * sl.conj().unsqueeze(-1)                                 # [B,T,F,o]

    def smooth(z):  # moving sum over +-half frames along T
        c = torch.cumsum(torch.nn.functional.pad(z, (0, 0) * (z.dim() - 2) + (half + 1, half)
                                                 ), dim=1)
        return c[:, 2 * half + 1:] - c[:, :-2 * half - 1]

    rxx_s = smooth(torch.view_as_real(rxx).flatten(-3)).unflatten(-1, (order, order, 2))
    rxs_s = smooth(torch.view_as_real(rxs).flatten(-2)).unflatten(-1, (order, 2))
    rxx_s = torch.view_as_complex(rxx_s.contiguous())
    rxs_s = torch.view_as_complex(rxs_s.contiguous())
    tr = torch.diagonal(rxx_s, dim1=-2, dim2=-1).real.sum(-1, keepdim=True) / order
    eye = torch.eye(order, dtype=rxx_s.dtype)
    w = torch.linalg.solve(rxx_s + (load * tr + 1e-30).unsqueeze(-1) * eye, rxs_s.unsqueeze(-1))
    y = (w.squeeze(-1).conj() * win).sum(-1).to(torch.complex64)
    return torch.cat([y, erb[..., dsp.nb_sv:]], dim=-1)


def real_gain_bounds(noisy: torch.Tensor, clean: torch.Tensor, frames: list[int],
                     atten_lim_db: float, skip: int) -> dict[str, float]:
    """SI-SDR of ideal real gains on every bin at other frame lengths (see the module text)."""
    out = {}
    f = 10 ** (-atten_lim_db / 20)
    for n in frames:
        win = torch.hann_window(n).sqrt()
        x = torch.stft(noisy, n, n // 4, window=win, return_complex=True)
        s = torch.stft(clean, n, n // 4, window=win, return_complex=True)
        p = (x.real ** 2 + x.imag ** 2).clamp(min=1e-20)
        gains = {"mag": (s.abs() / p.sqrt()).clamp(0, 1), "psm": ((s * x.conj()).real / p).clamp(0, 1)}
        for name, g in gains.items():
            y = torch.istft(x * (g * (1 - f) + f), n, n // 4, window=win, length=noisy.shape[-1])
            # the last frame's length is left out too: istft's end has no overlap partner
            out[f"{name} {n}"] = float(si_sdr_db(clean[:, skip:-n], y[:, skip:-n]).mean())
    return out


def limited(y: torch.Tensor, x: torch.Tensor, atten_lim_db: float) -> torch.Tensor:
    f = 10 ** (-atten_lim_db / 20)
    return y * (1 - f) + x * f


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    add_family_args(ap)
    ap.add_argument("--items-of", choices=("library", "bundle"), default="library",
                    help="the items of eval_library.py (4 s, -45..-3 dBFS) or of eval_bundle.py "
                    "(6 s at -24 dBFS, first second left out)")
    ap.add_argument("--kinds", default="white,pink,brown,fan",
                    help="noise kinds measured (comma-separated, or 'all')")
    ap.add_argument("--weights", help="also measure these weights (a .pt file) on the same road")
    ap.add_argument("--atten-lim", type=float, default=36.0)
    ap.add_argument("--items", type=int, default=8)
    ap.add_argument("--seconds", type=float, default=4.0)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--model-only", action="store_true", help="only the model's column")
    ap.add_argument("--frames", help="comma-separated frame lengths: real-gain bounds at each")
    args = ap.parse_args(argv)
    frames = [int(v) for v in args.frames.split(",")] if args.frames else []
    torch.set_num_threads(args.threads)
    cfg = ModelConfig(**SHIPPED)
    dsp = FrameDsp(cfg.sr, cfg.fft_size, cfg.hop_size, cfg.nb_erb, cfg.min_nb_erb_freqs,
                   cfg.nb_sv, cfg.sv_order, cfg.sv_lookahead, cfg.norm_tau)
    held = Heldout(args.family, args.work)
    kinds_measured = KINDS if args.kinds == "all" else tuple(args.kinds.split(","))
    bundle = args.items_of == "bundle"
    if bundle and args.items == 8 and args.seconds == 4.0:
        args.items, args.seconds = 4, 6.0          # eval_bundle.py's own defaults
    model = None
    if args.weights:
        model = SieveNet(cfg)
        state = torch.load(args.weights)["state"]
        model.load_state_dict({k: v.float() if v.is_floating_point() else v
                               for k, v in state.items()})
        model.eval()
    rows = [("clean", None, 0, True)] + [(f"{k} {snr} dB", (k,), snr, False)
                                         for k in KINDS for snr in SNRS]
    cols = [] if args.model_only else ["erb", "erb+bin", "psm", "erb+mfwf", "erb+df",
                                       "erb nolim", "erb+df nolim"]
    if frames:
        cols = [f"{kind} {n}" for kind in ("mag", "psm") for n in frames]
    if model is not None:
        cols += ["model", "model low err", "model high err"]
    print("| input | SI-SDR in | " + " | ".join(cols) + " |")
    print("|---|---|" + "---|" * len(cols))
    skip = sd.SR if bundle else sd.SR // 2
    for i, (label, kinds, snr, clean) in enumerate(rows):
        if kinds is not None and kinds[0] not in kinds_measured:
            continue
        if bundle:
            pairs = [tuple(torch.from_numpy(a).float() for a in p)
                     for p in bundle_items(held, label, kinds, float(snr), clean, args.items,
                                           args.seconds)]
        else:
            pairs = items_for(held, args.seconds, 30_000 + 100 * i, args.items, snr, kinds, clean)
        noisy = torch.stack([p[0] for p in pairs])
        ref_t = torch.stack([p[1] for p in pairs])
        if frames:
            sdr = real_gain_bounds(noisy, ref_t, frames, args.atten_lim, skip)
            sin = "inf" if clean else f"{float(si_sdr_db(ref_t[:, skip:], noisy[:, skip:]).mean()):.1f}"
            print(f"| {label} | {sin} | " + " | ".join(f"{sdr[c]:.1f}" for c in cols) + " |",
                  flush=True)
            continue
        x, s = dsp.stft(noisy), dsp.stft(ref_t)
        ref = dsp.istft(s)[:, skip:]
        outs = {}
        for name, y in ({} if args.model_only else oracle_spectra(dsp, x, s)).items():
            outs[name] = limited(y, x, args.atten_lim)
            outs[name + " nolim"] = y
        if model is not None:
            with torch.no_grad():
                fe, fs = dsp.features(x)
                m, coefs, _ = model(fe, fs)
                outs["model"] = limited(dsp.enhance(x, m, coefs), x, args.atten_lim)
        sdr = {k: float(si_sdr_db(ref, dsp.istft(y)[:, skip:]).mean()) for k, y in outs.items()}
        if model is not None:
            # the model's error energy below and above the deep-filter bins, in dB below the
            # target's energy
            e = (outs["model"] - s).abs() ** 2
            tot = (s.abs() ** 2).sum(dim=(1, 2))
            for name, part in (("model low err", e[..., :dsp.nb_sv]), ("model high err", e[..., dsp.nb_sv:])):
                sdr[name] = float((10 * torch.log10(part.sum(dim=(1, 2)) / tot)).mean())
        sin = "inf" if clean else f"{float(si_sdr_db(ref, dsp.istft(x)[:, skip:]).mean()):.1f}"
        print(f"| {label} | {sin} | " + " | ".join(f"{sdr[c]:.1f}" for c in cols) + " |",
              flush=True)


if __name__ == "__main__":
    main()
