"""Trains the De-music separator (separator_model.py) in resumable legs, then exports it.

    OMP_NUM_THREADS=3 OMP_WAIT_POLICY=PASSIVE nice -n 19 /usr/bin/python3 \
        tools/modelmaker/separator_train.py --minutes 50 --threads 4 --workers 1 \
        --speech-work build/train --music build/separator --work build/separator/leg1 \
        [--start tools/modelmaker/sievenet3-weights.pt --lr 2e-4 --warmup 20 --total-steps 400] \
        [--weights build/separator/leg1/separator16.pt]

A leg continues `separator-leg-state.pt` (beside this script) by default, as train.py's legs
continue leg-state.pt: float16 weights, bfloat16 AdamW moments, the global step, one schedule
(warm-up, then cosine decay) and every leg's record; each leg draws its items from a new seed
(one above every seed used so far) and replaces the state at its end, with a copy in --work
every 10 minutes (the copies are what average.py takes). `--restart` goes on from the state
(weights, moments, legs) on a new warm-up and cosine from its step. `--start WEIGHTS` begins a new
schedule from a speech model's weights file (mapped onto the separator's taps by
separator_model.init_from_speech) or from a separator's own weights or leg state.

Material (separator_data.py): the speech model's corpora in --speech-work (real recordings,
`--real-share` of the speech time, and the synthetic corpus) under the recorded music of
--music's separator-music-train.npz. Loss, per item normalised to the speech's level (the mix's
for music alone): compressed magnitude and complex spectrum, the plain spectral error over the
larger of the speech's energy and 1 % of the mix's, a multi-resolution spectral term on the
output, each item's error in dB (speech alone: kept untouched; music alone: silenced), the
negative SI-SDR of the items with both, and the lsnr head against the frame
speech-to-music ratio.
"""

from __future__ import annotations

import argparse
import ctypes
import json
import os
import sys
import time

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import export  # noqa: E402
import realdata  # noqa: E402
import separator_data as sdata  # noqa: E402
import separator_model as smodel  # noqa: E402
import speechdata as sd  # noqa: E402
import train  # noqa: E402
from sievedsp import FrameDsp  # noqa: E402
from sievenet import ModelConfig, SieveNet, count_params  # noqa: E402

STATE_FILE = os.path.join(HERE, "separator-leg-state.pt")
MR_SIZES = (256, 512, 1024, 2048)
SILENT = 1e-8          # an item whose target energy is under this share of the mix's: no speech


def dsp_for(cfg: ModelConfig) -> FrameDsp:
    return FrameDsp(cfg.sr, cfg.fft_size, cfg.hop_size, cfg.nb_erb, cfg.min_nb_erb_freqs,
                    cfg.nb_sv, cfg.sv_order, cfg.sv_lookahead, cfg.norm_tau)


class SeparatorStream(torch.utils.data.IterableDataset):
    def __init__(self, corpus, music, length, batch, seed, dsp, shares: dict, lead=0):
        self.corpus, self.music, self.length, self.batch = corpus, music, length, batch
        self.seed, self.dsp, self.shares, self.lead = seed, dsp, shares, lead

    def __iter__(self):
        torch.set_num_threads(1)
        info = torch.utils.data.get_worker_info()
        wid = info.id if info is not None else 0
        mixer = sdata.SeparatorMixer(self.corpus, self.music, self.length,
                                     self.seed * 1000 + wid, lead=self.lead, **self.shares)
        while True:
            items = [mixer.item() for _ in range(self.batch)]
            b = make_batch(self.dsp, torch.stack([p[0] for p in items]),
                           torch.stack([p[1] for p in items]))
            b["teacher_share"] = torch.tensor([p[2] for p in items], dtype=torch.float32)
            yield b


def make_batch(dsp: FrameDsp, mix: torch.Tensor, speech: torch.Tensor) -> dict:
    b = train.make_batch(dsp, mix, speech)
    e_mix = (mix ** 2).sum(-1)
    e_speech = (speech ** 2).sum(-1)
    b["has_speech"] = e_speech > SILENT * e_mix
    b["e_mix"] = e_mix
    return b


def item_norm(s: torch.Tensor, x: torch.Tensor, has_speech: torch.Tensor) -> torch.Tensor:
    """Per-item rms magnitude of the target's spectrum, the mix's where there is no speech."""
    ns = torch.sqrt((s.abs() ** 2).mean(dim=(1, 2)) + 1e-12)
    nx = torch.sqrt((x.abs() ** 2).mean(dim=(1, 2)) + 1e-12)
    return torch.where(has_speech, ns, nx).view(-1, 1, 1)


def mr_term(yt: torch.Tensor, st: torch.Tensor, norm: torch.Tensor) -> torch.Tensor:
    yt, st = yt / norm, st / norm
    total = yt.new_zeros(())
    for n in MR_SIZES:
        win = torch.hann_window(n)
        ys = torch.stft(yt, n, n // 4, window=win, return_complex=True)
        ss = torch.stft(st, n, n // 4, window=win, return_complex=True)
        ym = (ys.abs() ** 2 + 1e-10) ** 0.15
        sm = (ss.abs() ** 2 + 1e-10) ** 0.15
        yc = ys * (ym / (ys.abs() + 1e-5))
        sc = ss * (sm / (ss.abs() + 1e-5))
        total = total + torch.mean((ym - sm) ** 2) + 0.3 * torch.mean((yc - sc).abs() ** 2)
    return total / len(MR_SIZES)


def loss_fn(y, batch, lsnr_pred, yt, st, db_weight=0.05, sisdr_weight=0.05):
    s, x, has = batch["s"], batch["x"], batch["has_speech"]
    norm = item_norm(s, x, has)
    ym, yc = train.compressed(y / norm)
    sm, sc = train.compressed(s / norm)
    mag = torch.mean((ym - sm) ** 2)
    cpx = torch.mean((yc.real - sc.real) ** 2 + (yc.imag - sc.imag) ** 2)
    e_s = (s.abs() ** 2).sum(dim=(1, 2))
    e_x = (x.abs() ** 2).sum(dim=(1, 2))
    err = ((y - s).abs() ** 2).sum(dim=(1, 2))
    lin = torch.mean(err / torch.maximum(e_s, 0.01 * e_x))
    ls = torch.mean((lsnr_pred[..., 0] - batch["lsnr"]) ** 2) / 100.0
    mr = mr_term(yt, st, torch.sqrt((st ** 2).mean(1, keepdim=True) + 1e-12).where(
        has.view(-1, 1), torch.sqrt((batch["noisy"] ** 2).mean(1, keepdim=True) + 1e-12)))
    # error in dB under the speech (under the mix for music alone), 40 dB floor
    te = ((yt - st) ** 2).sum(1)
    ref = torch.where(has, (st ** 2).sum(1), (batch["noisy"] ** 2).sum(1))
    db = torch.mean(10 * torch.log10(te / (ref + 1e-12) + 1e-4))
    total = mag + 0.3 * cpx + 0.5 * lin + 0.5 * mr + 0.05 * ls + db_weight * db
    both = has & batch["noisy_items"]
    si = torch.zeros(())
    if sisdr_weight > 0 and bool(both.any()):
        si = train.neg_si_sdr(yt, st)[both].mean()
        total = total + sisdr_weight * si
    return total, {"mag": mag.item(), "cpx": cpx.item(), "lin": lin.item(), "mr": mr.item(),
                   "db": db.item(), "sisdr": -si.item()}


def forward_with_speech(model, dsp: FrameDsp, batch: dict):
    """The output and lsnr, and the item's clean speech alone (`s_clean`) through the same mask
    and deep filter: once those are computed from the mix, the separator is linear in what it
    filters, so this is what the output makes of the speech, apart from the music."""
    m, coefs, lsnr = model(batch["feat_erb"], batch["feat_spec"])
    return dsp.enhance(batch["x"], m, coefs), lsnr, dsp.enhance(batch["s_clean"], m, coefs)


def distortion_term(ys_t: torch.Tensor, sc_t: torch.Tensor, both: torch.Tensor,
                    weight: torch.Tensor | None = None) -> torch.Tensor:
    """Mean over the items with speech and music of the speech's own distortion in dB (each
    item's times its `weight`, when given): the filtered clean speech against the clean
    speech, scale-free (a gain is no distortion) and floored at -40 dB. Under quiet music most
    of the output's error is the speech bent, not music left, and the other terms let the one
    be traded for the other."""
    if not bool(both.any()):
        return ys_t.new_zeros(())
    d = train.neg_si_sdr(ys_t[both], sc_t[both])
    return (d if weight is None else weight[both] * d).mean()


def blend_teacher(teacher, teacher_dsp: FrameDsp, batch: dict) -> None:
    """Blends the speech model's own output on the mix into each item's target by the item's
    teacher share (separator_data.teacher_share: all of it for speech alone and quiet music,
    none from 0 dB music-to-speech up): where music is quiet the separator is to do what the
    live enhancer does, and the louder the music, the more it may learn to do otherwise."""
    share = batch["teacher_share"]
    some = share > 0
    if not bool(some.any()):
        return
    with torch.no_grad():
        m, coefs, _ = teacher(batch["feat_erb"][some], batch["feat_spec"][some])
        taught = teacher_dsp.enhance(batch["x"][some], m, coefs)
        w = share[some].view(-1, 1, 1)
        batch["s"] = batch["s"].clone()
        batch["s"][some] = w * taught + (1 - w) * batch["s"][some]


def after_lead(batch: dict, y, lsnr, yt, st, frames: int, hop: int):
    """The batch, output and lsnr from the first frame after the lead-in, and the time signals
    from its first sample: the lead-in's output is dropped, as the script drops it."""
    if frames == 0:
        return batch, y, lsnr, yt, st
    b = dict(batch)
    for key in ("s", "x", "lsnr"):
        b[key] = batch[key][:, frames:]
    b["noisy"] = batch["noisy"][:, frames * hop:]
    return b, y[:, frames:], lsnr[:, frames:], yt[:, frames * hop:], st[:, frames * hop:]


def family_split(speech_work: str, real: list, names: str) -> tuple[list, list]:
    """(training, held out): the recorded corpus without, and with only, the voices of the
    comma-separated `names`, each a source or a speaker of realdata.json (which lists the
    corpus's files in its order)."""
    with open(os.path.join(speech_work, "realdata.json")) as f:
        records = [r for r in json.load(f)["files"] if not r["heldout"] and r["reason"] is None]
    if len(records) != len(real):
        raise SystemExit(f"realdata.json lists {len(records)} voices, the corpus holds {len(real)}")
    wanted = set(names.split(","))
    out = [wanted & {r["source"], r["speaker"]} for r in records]
    missing = wanted - set().union(*out)
    if missing:
        raise SystemExit(f"no voices of {', '.join(sorted(missing))} in the recorded corpus")
    keep = [x for x, o in zip(real, out) if not o]
    held = [x for x, o in zip(real, out) if o]
    return keep, held


def music_split(music_dir: str, music: list, packages: str) -> tuple[list, list]:
    """(training, held out): the training music without, and with only, the excerpts of the
    comma-separated training `packages` (separator-music.json gives each package's count, in
    the corpus's order)."""
    with open(os.path.join(music_dir, "separator-music.json")) as f:
        counts = [(name, p["excerpts"]) for name, p in json.load(f).items() if not p["heldout"]]
    if sum(n for _, n in counts) != len(music):
        raise SystemExit(f"separator-music.json counts {sum(n for _, n in counts)} training "
                         f"excerpts, the corpus holds {len(music)}")
    wanted = set(packages.split(","))
    missing = wanted - dict(counts).keys()
    if missing:
        raise SystemExit(f"{', '.join(sorted(missing))}: not among the training music's packages")
    keep, held, at = [], [], 0
    for name, n in counts:
        (held if name in wanted else keep).extend(music[at:at + n])
        at += n
    return keep, held


def leg_score(res: dict, ref: dict) -> float:
    """One figure per measured state, higher better: the gain over the speech model's output
    at -10, 0 and +6 dB music-to-speech (half the mean, half the worst of the three), less a
    tenth of each dB by which speech alone falls under 30 dB."""
    gains = [res[k]["out"] - ref[k]["out"] for k in ("-10 dB", "+0 dB", "+6 dB")]
    return 0.5 * sum(gains) / 3 + 0.5 * min(gains) + 0.1 * min(0.0, res["speech alone"]["out"] - 30)


# --------------------------------------------------------------------------------------------
# Measure (PyTorch, whole items): SI-SDR of the separated speech on held-out speech under
# held-out music

def si_sdr(ref: torch.Tensor, est: torch.Tensor) -> torch.Tensor:
    return train.si_sdr_db(ref, est)


def heldout_items(speech, music, ratio_db, items, seconds, seed, lead=0):
    """Fixed held-out (mix, speech) items at one music-to-speech ratio (None: speech alone)."""
    mixer = sdata.SeparatorMixer(speech, music, int(seconds * sd.SR) // 480 * 480 + lead, seed,
                                 lead=lead,
                                 music_db=(ratio_db or 0.0, ratio_db or 0.0),
                                 speech_alone=1.0 if ratio_db is None else 0.0, music_alone=0.0,
                                 synthetic=0.0, room_share=0.0, level_range=(-26.0, -26.0))
    pairs = [mixer.pair() for _ in range(items)]
    return torch.stack([p[0] for p in pairs]), torch.stack([p[1] for p in pairs])


def evaluate(model, dsp, speech, music, items=8, seconds=6.0, ratios=(-10, 0, 6, None), lead=0):
    """SI-SDR of the output against the speech, from 0.5 s after the lead-in on."""
    model.eval()
    out = {}
    with torch.no_grad():
        for r in ratios:
            mix, s = heldout_items(speech, music, r, items, seconds, 20_000 + (r or 99), lead)
            b = make_batch(dsp, mix, s)
            y, _ = train.forward(model, dsp, b)
            yt, st, xt = dsp.istft(y), dsp.istft(b["s"]), dsp.istft(b["x"])
            skip = lead + sd.SR // 2
            key = "speech alone" if r is None else f"{r:+d} dB"
            out[key] = {"in": float(si_sdr(st[:, skip:], xt[:, skip:]).mean()) if r is not None
                        else None, "out": float(si_sdr(st[:, skip:], yt[:, skip:]).mean())}
    model.train()
    train.freeze_batch_norm(model)
    return out


# --------------------------------------------------------------------------------------------

def restarted_schedule(old: dict, step: int, args) -> dict:
    """A new warm-up and cosine from the current step, keeping the record of where the first
    schedule started from."""
    return {"lr_max": args.lr, "lr_min": args.lr_min, "warmup_start": step,
            "warmup_end": step + args.warmup, "total_steps": step + args.total_steps,
            "started_from": old.get("started_from"), "restarted_at": step}


def pull_towards(model: SieveNet, anchor: dict, rate: float) -> None:
    """Moves every trained weight the share `rate` of the way back to the anchor's (decoupled
    from the gradient, as AdamW's decay): the separator stays near the speech model it came
    from where the material does not pull it away."""
    with torch.no_grad():
        for name, p in model.named_parameters():
            p.add_(anchor[name] - p, alpha=rate)


def speech_model(path: str) -> SieveNet:
    """The speech model of a weights file, as the teacher (not trained)."""
    ckpt = torch.load(path, map_location="cpu")
    model = SieveNet(ModelConfig(**ckpt["config"]))
    model.load_state_dict({k: v.float() if v.is_floating_point() else v
                           for k, v in ckpt["state"].items()})
    model.eval()
    for p in model.parameters():
        p.requires_grad_(False)
    return model


def give_back_memory() -> None:
    """Returns the heap's free pages to the system: the batches' tensors vary in size (the
    teacher runs on the items of quiet music only), and glibc otherwise keeps the freed ones, so that a
    leg's resident size grows by about 50 MB every few minutes."""
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


def start_model(path: str) -> SieveNet:
    ckpt = torch.load(path, map_location="cpu")
    cfg = ModelConfig(**ckpt["config"])
    if cfg.conv_lookahead == smodel.LOOKAHEAD:
        return smodel.load(path)            # a separator already
    return smodel.from_speech_weights(path)


class InLegMeasure:
    """Measures the leg's state on voices it does not train on (under music it does not train
    on, or training music; with the lead-in), against the speech model's output on the same items, and keeps the
    best state so far as separator-best.pt in the work folder, with every measure in
    separator-measures.json."""

    def __init__(self, work, voices, music, dsp, teacher, teacher_dsp, lead, items=6, seconds=5.0):
        self.work, self.voices, self.music, self.dsp, self.lead = work, voices, music, dsp, lead
        self.items, self.seconds = items, seconds
        self.ref = (self._run(teacher, teacher_dsp) if teacher is not None else None)
        self.best, self.log = None, []

    def _run(self, model, dsp):
        return evaluate(model, dsp, self.voices, self.music, self.items, self.seconds,
                        lead=self.lead)

    def __call__(self, model, cfg, opt, sched, step, legs):
        res = self._run(model, self.dsp)
        if self.ref is None:
            self.ref = res
        score = leg_score(res, self.ref)
        self.log.append({"step": step, "score": round(score, 3), "rows": res})
        train.log(f"measure at step {step}: score {score:.2f}: " + " ".join(
            f"{k} {v['out']:.2f} (speech model {self.ref[k]['out']:.2f})" for k, v in res.items()))
        train.save_leg_state(os.path.join(self.work, f"separator-state-{step:05d}.pt"),
                             model, cfg, opt, sched, step, legs)
        if self.best is None or score > self.best:
            self.best = score
            train.save_leg_state(os.path.join(self.work, "separator-best.pt"), model, cfg, opt,
                                 sched, step, legs)
        with open(os.path.join(self.work, "separator-measures.json"), "w") as f:
            json.dump({"speech model": self.ref, "measures": self.log}, f, indent=1)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--minutes", type=float, default=50.0)
    ap.add_argument("--threads", type=int, default=4, help="CPU threads in all")
    ap.add_argument("--workers", type=int, default=1, help="data processes (of --threads)")
    ap.add_argument("--batch", type=int, default=8)
    ap.add_argument("--seconds", type=float, default=4.0)
    ap.add_argument("--speech-work", default="build/train", help="the speech model's corpora")
    ap.add_argument("--synth-corpus", default="corpus_train2_2000_1.npz")
    ap.add_argument("--real-share", type=float, default=0.6)
    ap.add_argument("--synth-minutes", type=float, default=0.0,
                    help="train on this many minutes of the synthetic corpus (0: all of it)")
    ap.add_argument("--work", default="build/separator", help="state copies, evaluation")
    ap.add_argument("--music", default="build/separator",
                    help="folder of separator_data.py's music corpora")
    ap.add_argument("--state", default=STATE_FILE)
    ap.add_argument("--start", help="begin a new schedule from these weights")
    ap.add_argument("--lr", type=float, default=2e-4)
    ap.add_argument("--lr-min", type=float, default=1e-5)
    ap.add_argument("--warmup", type=int, default=20)
    ap.add_argument("--total-steps", type=int, default=400)
    ap.add_argument("--restart", action="store_true",
                    help="continue --state (its weights, moments and legs) on a new schedule "
                    "from its step: warm-up, then cosine over --total-steps more steps")
    ap.add_argument("--seed", type=int)
    ap.add_argument("--speech-alone", type=float, default=0.15)
    ap.add_argument("--music-alone", type=float, default=0.08)
    ap.add_argument("--synthetic", type=float, default=0.1,
                    help="items under synthetic music, over the synthetic corpus's voices")
    ap.add_argument("--low-music", type=float, default=0.0,
                    help="share of the items with music at -25..-10 dB music-to-speech")
    ap.add_argument("--db-weight", type=float, default=0.05)
    ap.add_argument("--sisdr-weight", type=float, default=0.05)
    ap.add_argument("--distortion-weight", type=float, default=0.0,
                    help="weight of the speech's own distortion through the output's mask and "
                    "filter (distortion_term), on the items with speech and music")
    ap.add_argument("--distortion-by-share", action="store_true",
                    help="weigh each item's distortion by its teacher share: the term then acts "
                    "under quiet music only (all of it at -15 dB and under, none from 0 dB)")
    ap.add_argument("--pull", type=float, default=0.0,
                    help="after each step, move the weights lr x PULL of the way back to "
                    "--anchor's")
    ap.add_argument("--anchor", help="weights to pull towards (speech model or separator; "
                    "by default --start's)")
    ap.add_argument("--weights", help="save the leg's weights (float16) here")
    ap.add_argument("--archive", help="export the separator to this archive")
    ap.add_argument("--version", default="demusic-separator-leg")
    ap.add_argument("--eval-items", type=int, default=8)
    ap.add_argument("--lead", type=float, default=0.0,
                    help="seconds of mirrored lead-in before each item, its output dropped "
                    "(the script's separator road runs 0.3)")
    ap.add_argument("--teacher", help="a speech model's weights: its output is the target of "
                    "the items with quiet music or none, blended into the clean speech as the music rises")
    ap.add_argument("--val-source", help="recorded voices (comma-separated sources or speakers "
                    "of realdata.json) left out of training and measured during the leg")
    ap.add_argument("--val-music", help="training music packages (comma-separated) left out of "
                    "training, the music of the measure during the leg (by default, the "
                    "training music)")
    ap.add_argument("--val-every", type=float, default=6.0,
                    help="minutes between measures of --val-source (with a state copy each)")
    args = ap.parse_args(argv)

    _, workers = train.setup_process(args)

    legs = []
    if args.start:
        model = start_model(args.start)
        opt, step, sched = train.new_schedule(model, args)
        if os.path.exists(args.state):   # earlier legs stay on record, and their seeds used
            legs = torch.load(args.state, map_location="cpu").get("legs", [])
    elif os.path.exists(args.state):
        model = smodel.load(args.state)
        opt = train.make_optimizer(model, args.lr)
        step, sched, legs = train.load_leg_state(args.state, model, opt)
        if args.restart:
            sched = restarted_schedule(sched, step, args)
    else:
        raise SystemExit(f"no leg state at {args.state}: give --start WEIGHTS")
    cfg = model.cfg
    dsp = dsp_for(cfg)
    anchor = None
    if args.pull > 0:
        if not (args.anchor or args.start):
            raise SystemExit("--pull needs --anchor WEIGHTS (or --start)")
        anchor = {k: v.detach().clone()
                  for k, v in start_model(args.anchor or args.start).named_parameters()}
    seed = args.seed if args.seed is not None else 1 + max([100] + [lg["seed"] for lg in legs])
    if any(lg["seed"] == seed for lg in legs):
        raise SystemExit(f"seed {seed} was used by an earlier leg")
    torch.manual_seed(seed)
    train.freeze_batch_norm(model)
    train.log(f"separator: {count_params(model)} weights, look-ahead {cfg.conv_lookahead}; leg "
              f"{len(legs) + 1}, seed {seed}, from step {step} of {sched['total_steps']}")

    real = realdata.load(os.path.join(args.speech_work, "corpus_real-train.npz"))
    synth = realdata.load(os.path.join(args.speech_work, args.synth_corpus))
    music = realdata.load(os.path.join(args.music, "separator-music-train.npz"))
    if args.synth_minutes > 0:      # its first items: their voice families cycle through it
        keep = int(args.synth_minutes * 60 * sd.SR)
        total = 0
        for n, item in enumerate(synth):
            total += len(item)
            if total >= keep:
                synth = synth[:n + 1]
                break
    val = None
    if args.val_source:
        real, val = family_split(args.speech_work, real, args.val_source)
    val_music = music
    if args.val_music:
        music, val_music = music_split(args.music, music, args.val_music)
    train.log(f"speech: {sum(map(len, real)) / sd.SR / 60:.0f} min real, "
              f"{sum(map(len, synth)) / sd.SR / 60:.0f} min synthetic; music: {len(music)} "
              f"excerpts, {sum(map(len, music)) / sd.SR / 3600:.1f} h")
    corpus = [(real, args.real_share), (synth, 1 - args.real_share)]
    shares = {"speech_alone": args.speech_alone, "music_alone": args.music_alone,
              "synthetic": args.synthetic, "low_music": args.low_music, "synthetic_voices": synth}
    length = int(args.seconds * sd.SR) // cfg.hop_size * cfg.hop_size
    lead_frames = int(args.lead * sd.SR) // cfg.hop_size
    lead = lead_frames * cfg.hop_size
    stream = SeparatorStream(corpus, music, length, args.batch, seed, dsp, shares, lead)
    teacher = speech_model(args.teacher) if args.teacher else None
    teacher_dsp = dsp_for(teacher.cfg) if teacher else None
    loader = torch.utils.data.DataLoader(stream, batch_size=None, num_workers=workers,
                                         persistent_workers=workers > 0,
                                         prefetch_factor=4 if workers > 0 else None)
    leg = {"seed": seed, "start_step": step, "batches": 0, "skipped": 0,
           "date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
           "settings": {k: v for k, v in vars(args).items()
                        if k in ("batch", "seconds", "real_share", "synth_minutes",
                                 "speech_alone", "music_alone",
                                 "synthetic", "low_music", "db_weight", "sisdr_weight", "distortion_weight",
                                 "distortion_by_share",
                                 "start", "restart", "pull", "anchor", "lead", "teacher",
                                 "val_source", "val_music")}}
    budget = args.minutes * 60
    start = last_save = time.time()
    work_state = os.path.join(args.work, "separator-leg-state.pt")
    running = None
    measure = None
    if val is not None:
        measure = InLegMeasure(args.work, val, val_music, dsp, teacher, teacher_dsp, lead)
        measure(model, cfg, opt, sched, step, legs + [leg])
    last_measure = time.time()
    model.train()
    train.freeze_batch_norm(model)
    for batch in loader:
        if time.time() - start >= budget:
            break
        lr = train.schedule_lr(sched, step)
        for g in opt.param_groups:
            g["lr"] = lr
        batch["s_clean"] = batch["s"]          # blend_teacher puts a new target in its place
        if teacher is not None:
            blend_teacher(teacher, teacher_dsp, batch)
        y, lsnr, ys = forward_with_speech(model, dsp, batch)
        b, y, lsnr, yt, st = after_lead(batch, y, lsnr, dsp.istft(y), dsp.istft(batch["s"]),
                                        lead_frames, cfg.hop_size)
        loss, parts = loss_fn(y, b, lsnr, yt, st, args.db_weight, args.sisdr_weight)
        if args.distortion_weight > 0:
            cut = lead_frames * cfg.hop_size
            dist = distortion_term(dsp.istft(ys)[:, cut:], dsp.istft(batch["s_clean"])[:, cut:],
                                   b["has_speech"] & b["noisy_items"],
                                   batch["teacher_share"] if args.distortion_by_share else None)
            loss = loss + args.distortion_weight * dist
            parts["distortion"] = dist.item()
        opt.zero_grad(set_to_none=True)
        loss.backward()
        gnorm = torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
        leg["batches"] += 1
        if not (torch.isfinite(loss) and torch.isfinite(gnorm)):
            train.log(f"step {step}: loss or gradient not finite, batch skipped")
            leg["skipped"] += 1
            continue
        opt.step()
        if anchor is not None:
            pull_towards(model, anchor, lr * args.pull)
        running = loss.item() if running is None else 0.95 * running + 0.05 * loss.item()
        if step % 10 == 0:
            train.log(f"step {step} lr {lr:.2e} loss {running:.4f} " +
                      " ".join(f"{k} {v:.3f}" for k, v in parts.items()))
        step += 1
        if step % 50 == 0:
            give_back_memory()
        if time.time() - last_save > 600:
            leg["end_step"], leg["minutes"] = step, round((time.time() - start) / 60, 1)
            train.save_leg_state(work_state, model, cfg, opt, sched, step, legs + [leg])
            train.save_leg_state(os.path.join(args.work, f"separator-state-{step:05d}.pt"),
                                 model, cfg, opt, sched, step, legs + [leg])
            last_save = time.time()
        if measure is not None and time.time() - last_measure > args.val_every * 60:
            leg["end_step"], leg["minutes"] = step, round((time.time() - start) / 60, 1)
            measure(model, cfg, opt, sched, step, legs + [leg])
            last_measure = time.time()

    leg["end_step"], leg["minutes"] = step, round((time.time() - start) / 60, 1)
    legs.append(leg)
    train.save_leg_state(work_state, model, cfg, opt, sched, step, legs)
    train.save_leg_state(args.state, model, cfg, opt, sched, step, legs)
    if args.weights:
        train.save_weights(model, cfg, args.weights)
    train.log(f"leg {len(legs)}: {step - leg['start_step']} steps in {leg['minutes']} min, "
              f"now at step {step}; saved {args.state}")
    del loader, stream, corpus, shares, real, synth, music, val, val_music, measure   # the held-out material in their place
    held_speech = realdata.load(os.path.join(args.speech_work, "corpus_real-heldout.npz"))
    held_music = realdata.load(os.path.join(args.music, "separator-music-heldout.npz"))
    res = evaluate(model, dsp, held_speech, held_music, items=args.eval_items, lead=lead)
    with open(os.path.join(args.work, "separator-eval.json"), "w") as f:
        json.dump({"legs": legs, "heldout": res}, f, indent=2)
    train.log("held-out speech under held-out music, SI-SDR in -> out: " + json.dumps(res))
    if args.archive:
        model.eval()
        members = export.model_members(model, os.path.join(args.work, "export"), args.version)
        export.write_archive(args.archive, members)
        train.log(f"exported {args.archive}")


if __name__ == "__main__":
    main()
