"""Trains the shipped-size SieveNet3 model to remove noise from speech, then exports it.

Training runs full-sequence in the library's own feature domain (sievedsp.py): STFT, ERB and
complex features with their running normalisations, the network, the ERB mask and the deep
filter, exactly as the library applies them frame by frame. Material comes from
speechdata.py (espeak-ng and festival speech, generated noises and rooms, -5 to 30 dB SNR,
noise-free items among them).

    /usr/bin/python3 tools/modelmaker/train.py --minutes 80 --work build/train \
        --resume tools/modelmaker/sievenet3-weights.pt --weights build/train/weights16.pt \
        [--archive plugin/resources/SieveNet3_onnx.tar.gz]

Loss: compressed spectral magnitude and compressed complex spectrum of the enhanced frames
against the target's frames, the plain spectral error relative to the target's energy, a
multi-resolution spectral term on the resynthesised output, each item's error in dB, and the
local SNR head against the frame SNR of the mix. At the end the model is measured on
held-out mixes of a voice family that is never trained on and exported.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import sys
import time

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import export  # noqa: E402
import import_archive  # noqa: E402
import realdata  # noqa: E402
import speechdata as sd  # noqa: E402
from sievedsp import FrameDsp  # noqa: E402
from sievenet import ModelConfig, SieveNet, SHIPPED, count_params  # noqa: E402

COMPRESS = 0.6
LIN_WEIGHT = 0.5
MR_WEIGHT = 0.5           # multi-resolution spectral term on the resynthesised output
MR_SIZES = (256, 512, 1024, 2048)
MR_COMPRESS = 0.3
SDR_WEIGHT = 0.01         # per-item error in dB (see loss_fn)
SDR_FLOOR = 1e-4          # the dB term stops pushing at 40 dB


def log(msg: str) -> None:
    print(time.strftime("%H:%M:%S"), msg, flush=True)


# --------------------------------------------------------------------------------------------
# Data

class MixStream(torch.utils.data.IterableDataset):
    """Endless batches from the leg's seed (each data process its own stream of it)."""

    def __init__(self, corpus, length, batch, seed, dsp: FrameDsp, steady_share=0.0,
                 music=None, music_share=0.0):
        self.corpus, self.length, self.batch, self.seed, self.dsp = corpus, length, batch, seed, dsp
        self.steady_share = steady_share
        self.music, self.music_share = music, music_share

    def __iter__(self):
        torch.set_num_threads(1)
        info = torch.utils.data.get_worker_info()
        wid = info.id if info is not None else 0
        mixer = sd.Mixer(self.corpus, self.length, self.seed * 1000 + wid,
                         steady_share=self.steady_share, music=self.music,
                         music_share=self.music_share)
        while True:
            pairs = [mixer.pair() for _ in range(self.batch)]
            yield make_batch(self.dsp, torch.stack([p[0] for p in pairs]),
                             torch.stack([p[1] for p in pairs]))


def make_batch(dsp: FrameDsp, noisy: torch.Tensor, clean: torch.Tensor) -> dict:
    x = dsp.stft(noisy)
    s = dsp.stft(clean)
    feat_erb, feat_spec = dsp.features(x)
    # frame SNR of the mix, the lsnr head's target
    ps = (s.abs() ** 2).sum(-1)
    pn = ((x - s).abs() ** 2).sum(-1)
    lsnr = (10 * torch.log10((ps + 1e-12) / (pn + 1e-12))).clamp(-15, 35)
    # items whose input is not their target (noise, a room, or both): below 60 dB input SNR
    diff = ((noisy - clean) ** 2).sum(-1)
    noisy_items = diff > 1e-6 * (clean ** 2).sum(-1)
    return {"x": x, "s": s, "feat_erb": feat_erb, "feat_spec": feat_spec, "lsnr": lsnr,
            "noisy": noisy, "clean": clean, "noisy_items": noisy_items}


# --------------------------------------------------------------------------------------------
# Loss

def compressed(z: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor]:
    mag2 = z.real ** 2 + z.imag ** 2
    mag_c = (mag2 + 1e-10) ** (COMPRESS / 2)
    scale = mag_c / torch.sqrt(mag2 + 1e-10)
    return mag_c, z * scale


def mr_spectral(yt: torch.Tensor, st: torch.Tensor) -> torch.Tensor:
    """Compressed magnitude and complex spectra of output and target at several STFT sizes,
    per item normalised to the target's level: errors that the library's own 960-point frames
    smear out (pre-echo, coloured low bins, smearing in time) show at the other resolutions."""
    norm = torch.sqrt((st ** 2).mean(dim=1, keepdim=True) + 1e-12)
    yt, st = yt / norm, st / norm
    total = yt.new_zeros(())
    for n in MR_SIZES:
        win = torch.hann_window(n, device=yt.device)
        ys = torch.stft(yt, n, n // 4, window=win, return_complex=True)
        ss = torch.stft(st, n, n // 4, window=win, return_complex=True)
        ym = (ys.abs() ** 2 + 1e-10) ** (MR_COMPRESS / 2)
        sm = (ss.abs() ** 2 + 1e-10) ** (MR_COMPRESS / 2)
        yc = ys * (ym / (ys.abs() + 1e-5))
        sc = ss * (sm / (ss.abs() + 1e-5))
        total = total + torch.mean((ym - sm) ** 2) + 0.3 * torch.mean((yc - sc).abs() ** 2)
    return total / len(MR_SIZES)


def neg_si_sdr(yt: torch.Tensor, st: torch.Tensor) -> torch.Tensor:
    """Negative scale-invariant SDR of each item in dB, bounded at SDR_FLOOR (40 dB)."""
    a = (yt * st).sum(1, keepdim=True) / ((st ** 2).sum(1, keepdim=True) + 1e-12)
    t = a * st
    e = ((yt - t) ** 2).sum(1)
    return 10 * torch.log10(e / ((t ** 2).sum(1) + 1e-12) + SDR_FLOOR)


def loss_fn(y, s, lsnr_pred, lsnr_true, yt=None, st=None, sdr_weight=SDR_WEIGHT,
            noisy_items=None, sisdr_weight=0.0):
    # level-normalised: each item's spectra are divided by its target's rms magnitude
    norm = torch.sqrt((s.abs() ** 2).mean(dim=(1, 2), keepdim=True) + 1e-12)
    ym, yc = compressed(y / norm)
    sm, sc = compressed(s / norm)
    mag = torch.mean((ym - sm) ** 2)
    cpx = torch.mean((yc.real - sc.real) ** 2 + (yc.imag - sc.imag) ** 2)
    ls = torch.mean((lsnr_pred[..., 0] - lsnr_true) ** 2) / 100.0
    # plain spectral error relative to the target's energy (an inverse SNR): the compressed
    # terms favour quiet bins, this one keeps the loud bins of the voice intact
    err = ((y - s).abs() ** 2).sum(dim=(1, 2))
    lin = torch.mean(err / ((s.abs() ** 2).sum(dim=(1, 2)) + 1e-12))
    total = mag + 0.3 * cpx + 0.05 * ls + LIN_WEIGHT * lin
    mr = sdr = sisdr = torch.zeros(())
    if yt is not None:
        mr = mr_spectral(yt, st)
        # error of each item in dB below its target (a negative SDR): unlike the plain
        # spectral term, it does not stop caring once an item is good, so clean and nearly
        # clean inputs keep being pushed towards an untouched output
        e = ((yt - st) ** 2).sum(1) / ((st ** 2).sum(1) + 1e-12)
        sdr = torch.mean(10 * torch.log10(e + SDR_FLOOR))
        total = total + MR_WEIGHT * mr + sdr_weight * sdr
        if sisdr_weight > 0 and noisy_items is not None and bool(noisy_items.any()):
            # the noisy items' SI-SDR: its gradient grows as an item's error falls (1/error),
            # so it keeps trading residual noise against voice distortion where the
            # spectral terms have flattened out
            si = neg_si_sdr(yt, st)[noisy_items].mean()
            total = total + sisdr_weight * si
            sisdr = si
    return total, (mag.item(), cpx.item(), ls.item(), lin.item(), mr.item(), sdr.item(),
                   -sisdr.item())


def forward(model, dsp, batch):
    m, coefs, lsnr = model(batch["feat_erb"], batch["feat_spec"])
    y = dsp.enhance(batch["x"], m, coefs)
    return y, lsnr


def freeze_batch_norm(model) -> None:
    """Batch normalisations in evaluation mode: their statistics stay as they are, their
    scales and offsets still train. A model read back from an archive has its normalisations
    folded into the convolutions (identities here), which batch statistics would undo."""
    for mod in model.modules():
        if isinstance(mod, torch.nn.BatchNorm2d):
            mod.eval()


# --------------------------------------------------------------------------------------------
# Evaluation

def snr_db(ref: torch.Tensor, est: torch.Tensor) -> torch.Tensor:
    return 10 * torch.log10((ref ** 2).sum(-1) / ((ref - est) ** 2).sum(-1).clamp(min=1e-20))


def si_sdr_db(ref: torch.Tensor, est: torch.Tensor) -> torch.Tensor:
    a = (est * ref).sum(-1, keepdim=True) / (ref ** 2).sum(-1, keepdim=True).clamp(min=1e-20)
    t = a * ref
    return 10 * torch.log10((t ** 2).sum(-1) / ((est - t) ** 2).sum(-1).clamp(min=1e-20))


def evaluate(model, dsp, corpus, seconds=4.0, items=24, snrs=(-5, 0, 5, 10, 20, 30, "clean"),
             atten_lim_db=None) -> dict:
    """SNR and SI-SDR of the mix and of the enhanced signal against the target, on held-out
    speech, per input SNR. Signals are compared after the same synthesis (so the STFT delay
    is the same on both sides)."""
    model.eval()
    results = {}
    with torch.no_grad():
        for snr in snrs:
            clean = snr == "clean"
            mixer = sd.Mixer(corpus, int(seconds * sd.SR),
                             seed=10_000 + (999 if clean else int(snr * 10)),
                             snr_range=(0, 0) if clean else (snr, snr),
                             clean_share=1.0 if clean else 0.0)
            pairs = []
            for _ in range(items):
                noisy, clean = mixer.pair()
                pairs.append((noisy, clean))
            b = make_batch(dsp, torch.stack([p[0] for p in pairs]),
                           torch.stack([p[1] for p in pairs]))
            y, lsnr = forward(model, dsp, b)
            if atten_lim_db is not None:
                f = 10 ** (-atten_lim_db / 20)
                y = y * (1 - f) + b["x"] * f
            out = dsp.istft(y)
            ref = dsp.istft(b["s"])
            mix = dsp.istft(b["x"])
            skip = sd.SR // 2          # leave out the normalisation's first half second
            ref, out, mix = ref[:, skip:], out[:, skip:], mix[:, skip:]
            results[str(snr)] = {
                "snr_in": float(snr_db(ref, mix).mean()),
                "snr_out": float(snr_db(ref, out).mean()),
                "si_sdr_in": float(si_sdr_db(ref, mix).mean()),
                "si_sdr_out": float(si_sdr_db(ref, out).mean()),
                "lsnr_mean": float(lsnr.mean()),
            }
    model.train()
    freeze_batch_norm(model)
    return results


def format_eval(res: dict) -> str:
    lines = ["input SNR | SNR in -> out (gain) | SI-SDR in -> out (gain) | mean lsnr"]
    for k, r in res.items():
        lines.append(f"{k:>6} dB | {r['snr_in']:6.2f} -> {r['snr_out']:6.2f} "
                     f"({r['snr_out'] - r['snr_in']:+6.2f}) | {r['si_sdr_in']:6.2f} -> "
                     f"{r['si_sdr_out']:6.2f} ({r['si_sdr_out'] - r['si_sdr_in']:+6.2f}) | "
                     f"{r['lsnr_mean']:5.1f}")
    return "\n".join(lines)


# --------------------------------------------------------------------------------------------

def load_corpus(work: str, name: str, count: int, seed: int, procs: int,
                families: tuple[str, ...] = sd.TRAIN_FAMILIES) -> list[np.ndarray]:
    path = os.path.join(work, f"corpus_{name}_{count}_{seed}.npz")
    if os.path.exists(path):
        with np.load(path) as z:
            return [z[k] for k in sorted(z.files, key=lambda s: int(s[1:]))]
    t = time.time()
    corpus = sd.synth_corpus(count, seed, procs, families)
    np.savez(path, **{f"u{i}": x for i, x in enumerate(corpus)})
    secs = sum(len(x) for x in corpus) / sd.SR
    log(f"corpus {name}: {len(corpus)} utterances, {secs / 3600:.2f} h, in {time.time() - t:.0f} s")
    return corpus


# --------------------------------------------------------------------------------------------
# Legs: a training run in pieces that add up to one schedule

STATE_FILE = os.path.join(HERE, "leg-state.pt")


def schedule_lr(sched: dict, step: int) -> float:
    """Learning rate at a global step: a linear warm-up over the first leg's first steps, then
    one cosine decay from lr_max to lr_min over total_steps (lr_min after that)."""
    if step < sched["warmup_end"]:
        return sched["lr_max"] * (step - sched["warmup_start"] + 1) / max(
            1, sched["warmup_end"] - sched["warmup_start"])
    span = max(1, sched["total_steps"] - sched["warmup_end"])
    frac = min(1.0, (step - sched["warmup_end"]) / span)
    return sched["lr_min"] + (sched["lr_max"] - sched["lr_min"]) * 0.5 * (1 + math.cos(math.pi * frac))


def pack_optimizer(opt: torch.optim.Optimizer) -> dict:
    """The optimiser's state with its moments in bfloat16 (the second moments of small
    gradients underflow float16; bfloat16 keeps float32's range)."""
    sd_ = opt.state_dict()
    state = {}
    for k, v in sd_["state"].items():
        state[k] = {n: t.to(torch.bfloat16) if torch.is_tensor(t) and t.is_floating_point()
                    and t.dim() > 0 else t for n, t in v.items()}
    return {"state": state, "param_groups": sd_["param_groups"]}


def unpack_optimizer(opt: torch.optim.Optimizer, packed: dict) -> None:
    state = {k: {n: t.float() if torch.is_tensor(t) and t.is_floating_point() else t
                 for n, t in v.items()} for k, v in packed["state"].items()}
    opt.load_state_dict({"state": state, "param_groups": packed["param_groups"]})


def save_leg_state(path: str, model, cfg, opt, sched: dict, step: int, legs: list) -> None:
    """Everything the next leg needs, compact: float16 weights, bfloat16 moments, the global
    step, the schedule and every leg's seed and items drawn. Written to a new file and moved
    over the old one, so an interrupted save leaves the last state whole."""
    state = {k: v.half() if v.is_floating_point() else v for k, v in model.state_dict().items()}
    tmp = path + ".tmp"
    torch.save({"config": cfg_dict(cfg), "state": state, "optimizer": pack_optimizer(opt),
                "step": step, "schedule": sched, "legs": legs}, tmp)
    os.replace(tmp, path)


def load_leg_state(path: str, model, opt) -> tuple[int, dict, list]:
    """Restores a leg state into the model and its optimiser: (global step, schedule, legs)."""
    st = torch.load(path)
    model.load_state_dict({k: v.float() if v.is_floating_point() else v
                           for k, v in st["state"].items()})
    unpack_optimizer(opt, st["optimizer"])
    return st["step"], st["schedule"], st["legs"]


def load_weights_into(model, path: str):
    if path.endswith(".tar.gz"):
        return import_archive.load_archive(path)
    state = torch.load(path)["state"]
    model.load_state_dict({k: v.float() if v.is_floating_point() else v for k, v in state.items()})
    return model


def make_optimizer(model, lr):
    return torch.optim.AdamW(model.parameters(), lr=lr, weight_decay=1e-4)


def new_schedule(model, args):
    """A schedule begun from --start: its optimiser, step 0 and the schedule's record."""
    sched = {"lr_max": args.lr, "lr_min": args.lr_min, "warmup_start": 0,
             "warmup_end": args.warmup, "total_steps": args.total_steps,
             "started_from": os.path.basename(args.start)}
    return make_optimizer(model, args.lr), 0, sched


def setup_process(args):
    """Splits --threads between PyTorch and the data workers (at most 8 in all), flushes
    denormals and makes the work folder; returns the threads in all and the data workers."""
    threads = max(1, min(8, args.threads))
    workers = max(0, min(args.workers, threads - 1))
    torch.set_num_threads(threads - workers)
    torch.set_flush_denormal(True)
    os.makedirs(args.work, exist_ok=True)
    return threads, workers


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--minutes", type=float, default=80.0, help="the leg's training wall time")
    ap.add_argument("--threads", type=int, default=6, help="CPU threads in all (at most 8)")
    ap.add_argument("--workers", type=int, default=1, help="data processes (of --threads)")
    ap.add_argument("--batch", type=int, default=8)
    ap.add_argument("--seconds", type=float, default=4.0, help="length of a training item")
    ap.add_argument("--corpus", type=int, default=2000, help="synthetic training utterances")
    ap.add_argument("--corpus-seed", type=int, default=1, help="seed of the synthetic corpus")
    ap.add_argument("--real-share", type=float, default=0.6,
                    help="share of the clean speech time from real recordings (realdata.py)")
    ap.add_argument("--music-share", type=float, default=0.15,
                    help="share of the noisy items carrying recorded music at -5..15 dB")
    ap.add_argument("--work", default="build/train", help="corpora, checkpoints, evaluation")
    ap.add_argument("--state", default=STATE_FILE,
                    help="leg state: continued from when it exists, replaced at the leg's end")
    ap.add_argument("--start", help="start a new schedule from these weights (.pt) or archive "
                    "(.tar.gz) instead of continuing --state")
    ap.add_argument("--lr", type=float, default=2e-4, help="new schedule: peak learning rate")
    ap.add_argument("--lr-min", type=float, default=1e-5, help="new schedule: final rate")
    ap.add_argument("--warmup", type=int, default=20, help="new schedule: warm-up steps")
    ap.add_argument("--total-steps", type=int, default=25000, help="new schedule: its length")
    ap.add_argument("--seed", type=int, help="the leg's seed (default: one above every seed "
                    "used so far)")
    ap.add_argument("--archive", help="export the trained model to this archive")
    ap.add_argument("--version", default="sievenet3-leg")
    ap.add_argument("--weights", help="also save the trained weights (float16) here")
    ap.add_argument("--eval-items", type=int, default=16, help="held-out items per row")
    ap.add_argument("--steady-share", type=float, default=0.5,
                    help="share of the noisy items that carry one steady noise (pink, brown, "
                    "fan, white) at -5..10 dB")
    ap.add_argument("--sdr-weight", type=float, default=0.05,
                    help="weight of the per-item error in dB (every item)")
    ap.add_argument("--sisdr-weight", type=float, default=0.03,
                    help="weight of the noisy items' negative SI-SDR in dB")
    args = ap.parse_args(argv)

    threads, workers = setup_process(args)

    cfg = ModelConfig(**SHIPPED)
    dsp = FrameDsp(cfg.sr, cfg.fft_size, cfg.hop_size, cfg.nb_erb, cfg.min_nb_erb_freqs,
                   cfg.nb_sv, cfg.sv_order, cfg.sv_lookahead, cfg.norm_tau)

    model = SieveNet(cfg)
    with torch.no_grad():
        # the c0 pathway starts silent, so the deep filter starts as pass-through
        model.sv_dec.path.bn.weight.zero_()
    legs = []
    if args.start:
        model = load_weights_into(model, args.start)
        opt, step, sched = new_schedule(model, args)
    elif os.path.exists(args.state):
        opt = make_optimizer(model, args.lr)
        step, sched, legs = load_leg_state(args.state, model, opt)
    else:
        raise SystemExit(f"no leg state at {args.state}: give --start WEIGHTS for a new schedule")
    seed = args.seed if args.seed is not None else 1 + max([1] + [lg["seed"] for lg in legs])
    if any(lg["seed"] == seed for lg in legs):
        raise SystemExit(f"seed {seed} was used by an earlier leg: its items would repeat")
    torch.manual_seed(seed)
    freeze_batch_norm(model)
    log(f"model: {count_params(model)} weights; leg {len(legs) + 1}, seed {seed}, from step "
        f"{step} of {sched['total_steps']} (lr {schedule_lr(sched, step):.2e})")

    synth = load_corpus(args.work, "train2", args.corpus, args.corpus_seed, threads)
    real = realdata.load(os.path.join(args.work, "corpus_real-train.npz"))
    music = realdata.load(os.path.join(args.work, "music_train.npz"))
    real_held = realdata.load(os.path.join(args.work, "corpus_real-heldout.npz"))
    log(f"speech: {sum(map(len, real)) / sd.SR / 60:.0f} min real, "
        f"{sum(map(len, synth)) / sd.SR / 60:.0f} min synthetic ({args.real_share:.0%} of the "
        f"time real); {len(music)} music excerpts")
    corpus = [(real, args.real_share), (synth, 1 - args.real_share)]

    length = int(args.seconds * sd.SR) // cfg.hop_size * cfg.hop_size
    stream = MixStream(corpus, length, args.batch, seed, dsp, args.steady_share, music,
                       args.music_share)
    loader = torch.utils.data.DataLoader(stream, batch_size=None, num_workers=workers,
                                         persistent_workers=workers > 0, prefetch_factor=4
                                         if workers > 0 else 2)
    leg = {"seed": seed, "start_step": step, "batches": 0, "skipped": 0,
           "date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
           "settings": {k: v for k, v in vars(args).items()
                        if k in ("batch", "seconds", "corpus", "corpus_seed", "real_share",
                                 "music_share", "steady_share", "sdr_weight", "sisdr_weight")}}
    budget = args.minutes * 60
    start = last_save = time.time()
    work_state = os.path.join(args.work, "leg-state.pt")
    running = None
    model.train()
    freeze_batch_norm(model)
    for batch in loader:
        if time.time() - start >= budget:
            break
        lr = schedule_lr(sched, step)
        for g in opt.param_groups:
            g["lr"] = lr
        y, lsnr = forward(model, dsp, batch)
        loss, parts = loss_fn(y, batch["s"], lsnr, batch["lsnr"], dsp.istft(y),
                              dsp.istft(batch["s"]), args.sdr_weight, batch["noisy_items"],
                              args.sisdr_weight)
        opt.zero_grad(set_to_none=True)
        loss.backward()
        gnorm = torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
        leg["batches"] += 1
        if not (torch.isfinite(loss) and torch.isfinite(gnorm)):
            # one bad batch must not turn every weight into NaN (and the saved weights with them)
            log(f"step {step}: loss or gradient not finite, batch skipped")
            leg["skipped"] += 1
            continue
        opt.step()
        running = loss.item() if running is None else 0.98 * running + 0.02 * loss.item()
        if step % 50 == 0:
            log(f"step {step} lr {lr:.2e} loss {running:.4f} (mag {parts[0]:.4f} cpx "
                f"{parts[1]:.4f} lsnr {parts[2]:.4f} lin {parts[3]:.4f} mr {parts[4]:.4f} "
                f"sdr {parts[5]:.2f} dB, noisy SI-SDR {parts[6]:.2f} dB)")
        step += 1
        if time.time() - last_save > 600:
            leg["end_step"], leg["minutes"] = step, round((time.time() - start) / 60, 1)
            save_leg_state(work_state, model, cfg, opt, sched, step, legs + [leg])
            last_save = time.time()

    leg["end_step"], leg["minutes"] = step, round((time.time() - start) / 60, 1)
    legs.append(leg)
    save_leg_state(work_state, model, cfg, opt, sched, step, legs)
    save_leg_state(args.state, model, cfg, opt, sched, step, legs)
    if args.weights:
        save_weights(model, cfg, args.weights)
    log(f"leg {len(legs)}: {step - leg['start_step']} steps in {leg['minutes']} min, now at "
        f"step {step} of {sched['total_steps']}; saved {args.state}")

    res = evaluate(model, dsp, real_held, items=args.eval_items, atten_lim_db=36.0)
    with open(os.path.join(args.work, "eval.json"), "w") as f:
        json.dump({"legs": legs, "heldout_real_atten_lim_36": res}, f, indent=2)
    log("held-out real voices, attenuation limit 36 dB:\n" + format_eval(res))

    if args.archive:
        model.eval()
        members = export.model_members(model, os.path.join(args.work, "export"), args.version)
        export.write_archive(args.archive, members)
        log(f"exported {args.archive}")


def save_weights(model, cfg: ModelConfig, path: str) -> None:
    """The weights alone, in float16 (half the size; a later run continues from them)."""
    state = {k: v.half() if v.is_floating_point() else v for k, v in model.state_dict().items()}
    torch.save({"config": cfg_dict(cfg), "state": state}, path)


def cfg_dict(cfg: ModelConfig) -> dict:
    from dataclasses import asdict
    return asdict(cfg)


if __name__ == "__main__":
    main()
