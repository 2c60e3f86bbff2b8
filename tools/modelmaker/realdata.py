"""Real recorded speech and music from Debian packages, screened and brought to the library's
48 kHz domain for training and measuring.

    apt-get download tuxpaint-stamps-default klettres-data ktuberling-data hedgewars-data \
        asterisk-core-sounds-{en,es,fr,it,ru}-wav megaglest-data freedroidrpg-data \
        redeclipse-data 0ad-data hyperrogue-music drascula-music
    for d in *.deb; do dpkg -x "$d" ~/.cache/sorvex-data/x/"${d%%_*}"; done
    (cd ~/.cache/sorvex-data/x/0ad-data/usr/share/games/0ad/mods/public &&
        unzip -q -o public.zip 'audio/voice/*')
    /usr/bin/python3 tools/modelmaker/realdata.py --root ~/.cache/sorvex-data/x --work build/train

Each voice file is decoded with sox (any rate, mono mix, to 48 kHz) and measured: its real
bandwidth (the highest frequency where the long-term spectrum of its loud frames comes within
45 dB of its level in 300-3000 Hz), its background (the quiet frames' level under the loud
frames') and its share of loud frames. Files that are too short or too long, clipped, with a
background less than 35 dB under the voice (25 dB for the held-out family, whose files
are trimmed tightly and measured against their own input when clean), or sounding all the time (music, effects) are left
out; the reasons are counted per source. Kept files are trimmed, set to rms 0.1 and stored as
float16 (as speechdata.synth_corpus returns synthetic speech).

Training voices also come from the telephone prompts in Spanish, French, Italian and Russian
(at most 5 minutes of each reader, so the band-limited share stays small), megaglest's and
0ad's spoken unit lines, freedroidrpg's spoken comments and redeclipse's voice and announcer
lines; these are read after the first sources, so the held-out corpus comes out byte for byte
as before.

Held-out family (never trained on): tuxpaint's Romanian readings and all of hedgewars'
voice packs; no Romanian recording of any package is trained on (one reader may have
recorded for several). Music: excerpts of hyperrogue's tracks are trained on, drascula's held out.

Writes into --work: corpus_real-train.npz, corpus_real-heldout.npz, music_train.npz,
music_heldout.npz and realdata.json (per file: source, speaker, seconds, source rate,
bandwidth, background; per source: counts of files kept and left out, and why).
"""

from __future__ import annotations

import argparse
import glob
import hashlib
import json
import os
import re
import subprocess
import sys
from multiprocessing import get_context

import numpy as np

SR = 48000
HELDOUT_TUXPAINT_LANG = "ro"
HEDGEWARS_PROCESSED = {"Robot", "Singer"}     # pitch-shifted or sung: not plain voice
TUX_RE = re.compile(r"_desc(?:_(.+))?\.ogg$")


def sources(root: str) -> list[dict]:
    """Every candidate voice file with its source, speaker (one reader per language or voice
    pack) and whether it belongs to the held-out family."""
    out = []
    for path in sorted(glob.glob(f"{root}/tuxpaint-stamps-default/usr/share/tuxpaint/stamps/**/*.ogg",
                                 recursive=True)):
        m = TUX_RE.search(os.path.basename(path))
        if not m:
            continue                      # the stamps' own sound effects
        lang = m.group(1) or "en"
        out.append({"path": path, "source": "tuxpaint-stamps-default", "speaker": "tuxpaint-" + lang,
                    "heldout": lang == HELDOUT_TUXPAINT_LANG})
    for path in sorted(glob.glob(f"{root}/klettres-data/usr/share/klettres/*/*/*.ogg")):
        lang = path.split("/klettres/")[1].split("/")[0]
        out.append({"path": path, "source": "klettres-data", "speaker": "klettres-" + lang,
                    "heldout": False})
    for path in sorted(glob.glob(f"{root}/ktuberling-data/usr/share/ktuberling/sounds/*/*")):
        if not path.endswith((".ogg", ".wav", ".opus")):
            continue
        lang = path.split("/sounds/")[1].split("/")[0].split("@")[0]
        if lang == HELDOUT_TUXPAINT_LANG:
            continue                      # perhaps the held-out reader: never trained on
        out.append({"path": path, "source": "ktuberling-data", "speaker": "ktuberling-" + lang,
                    "heldout": False})
    for path in sorted(glob.glob(f"{root}/hedgewars-data/usr/share/games/hedgewars/Data/Sounds/voices/*/*.ogg")):
        pack = path.split("/voices/")[1].split("/")[0]
        if pack in HEDGEWARS_PROCESSED:
            continue
        out.append({"path": path, "source": "hedgewars-data", "speaker": "hedgewars-" + pack,
                    "heldout": True})
    for path in sorted(glob.glob(f"{root}/asterisk-core-sounds-en-wav/usr/share/asterisk/sounds/**/*.wav",
                                 recursive=True)):
        if "/silence/" in path:
            continue
        out.append({"path": path, "source": "asterisk-core-sounds-en-wav",
                    "speaker": "asterisk-allison", "heldout": False})
    return out + more_sources(root)


# Added after the first two legs: training voices only, read after every source above, so the
# held-out family (and its corpus) comes out exactly as before.
ASTERISK_VOICES = {"es": "allison", "fr": "june", "it": "carlo", "ru": "ivrvoice"}
# megaglest's unit lines: acknowledgements and selections are spoken; attacks, deaths and hits
# are effects or shouts. These units are animals, monsters or spirits (growls, altered voices).
MEGAGLEST_NOT_VOICE = {"behemoth", "bull", "chicken", "cow", "daemon", "dragon", "evil_dragon",
                       "eagle", "golem", "mummy", "pig", "ghost_armor", "genie", "carpet", "dr"}
MEGAGLEST_RE = re.compile(r"^(.+?)_(?:ack|select)\d*\.(?:wav|ogg)$")
OAD_RE = re.compile(r"/voice/(greek|latin|persian|napatan)/civ/civ_(female|male)_[^/]+\.ogg$")


def more_sources(root: str) -> list[dict]:
    out = []
    for lang, reader in ASTERISK_VOICES.items():
        pkg = f"asterisk-core-sounds-{lang}-wav"
        for path in sorted(glob.glob(f"{root}/{pkg}/usr/share/asterisk/sounds/**/*.wav", recursive=True)):
            if "/silence/" in path:
                continue
            out.append({"path": path, "source": pkg, "speaker": f"asterisk-{lang}-{reader}",
                        "heldout": False})
    mg = f"{root}/megaglest-data/usr/share/games/megaglest/techs/megapack"
    for path in sorted(glob.glob(f"{mg}/**/sounds/*.*", recursive=True)):
        m = MEGAGLEST_RE.match(os.path.basename(path))
        if not m or m.group(1) in MEGAGLEST_NOT_VOICE:
            continue
        out.append({"path": path, "source": "megaglest-data", "speaker": "megaglest-" + m.group(1),
                    "heldout": False})
    # freedroidrpg: Tux's spoken comments; the robots' voice samples are synthesised or processed
    for path in sorted(glob.glob(f"{root}/freedroidrpg-data/usr/share/freedroidrpg/data/sound/"
                                 "effects/tux_ingame_comments/*.ogg")):
        out.append({"path": path, "source": "freedroidrpg-data", "speaker": "freedroidrpg-tux",
                    "heldout": False})
    for kind in ("voice", "announcer"):
        for path in sorted(glob.glob(f"{root}/redeclipse-data/usr/share/games/redeclipse/data/"
                                     f"sounds/{kind}/*.ogg")):
            out.append({"path": path, "source": "redeclipse-data", "speaker": "redeclipse-" + kind,
                        "heldout": False})
    # 0ad keeps its data in a zip: unzip public.zip 'audio/voice/*' beside it (see the README)
    for path in sorted(glob.glob(f"{root}/0ad-data/usr/share/games/0ad/mods/public/audio/voice/"
                                 "*/civ/*.ogg")):
        m = OAD_RE.search(path)
        if m:
            out.append({"path": path, "source": "0ad-data", "speaker": f"0ad-{m.group(1)}-{m.group(2)}",
                        "heldout": False})
    return out


def decode(path: str) -> tuple[np.ndarray, int]:
    rate = int(subprocess.run(["soxi", "-r", path], capture_output=True, text=True,
                              check=True).stdout.strip())
    raw = subprocess.run(["sox", "-V1", path, "-t", "f32", "-c", "1", "-r", str(SR), "-"],
                         capture_output=True, check=True, timeout=120).stdout
    return np.frombuffer(raw, dtype="<f4").astype(np.float32), rate


def measure(x: np.ndarray) -> dict:
    """Bandwidth, background and loud-frame share of a 48 kHz signal."""
    hop = SR // 50
    n = len(x) // hop
    if n < 5:
        return {"frames": n}
    fr = x[: n * hop].reshape(n, hop)
    db = 10 * np.log10((fr ** 2).mean(1) + 1e-12)
    loud = np.percentile(db, 95)
    floor = np.percentile(db, 3)
    active = db > loud - 30
    # long-term spectrum of the loud frames
    size = 2048
    win = np.hanning(size)
    segs = [x[i:i + size] * win for i in range(0, len(x) - size, size // 2)
            if 10 * np.log10((x[i:i + size] ** 2).mean() + 1e-12) > loud - 20]
    if not segs:
        return {"frames": n}
    psd = (np.abs(np.fft.rfft(np.stack(segs), axis=1)) ** 2).mean(0)
    f = np.fft.rfftfreq(size, 1 / SR)
    psd_db = 10 * np.log10(np.convolve(psd, np.ones(5) / 5, mode="same") + 1e-20)
    ref = np.median(psd_db[(f >= 300) & (f <= 3000)])
    above = np.nonzero(psd_db > ref - 45)[0]
    return {"frames": n, "loud_db": float(loud), "background_db": float(floor - loud),
            "active": float(active.mean()), "bandwidth": float(f[above[-1]]) if len(above) else 0.0,
            "clipped": float((np.abs(x) > 0.998).mean())}


TRAIN_BACKGROUND_DB = -35.0
HELDOUT_BACKGROUND_DB = -25.0


def screen(m: dict, seconds: float, max_background: float) -> str | None:
    """Why a file is left out (None: kept). Most of these files are trimmed tightly around the
    voice, so the quiet frames are often the dips between words rather than the room: the
    background limit is a bound, not a measure of the room's noise."""
    if seconds < 0.3 or m.get("frames", 0) < 15:
        return "too short"
    if seconds > 30:
        return "too long"
    if m["clipped"] > 1e-3:
        return "clipped"
    if m["background_db"] > max_background:
        return "background"
    if m["active"] > 0.93 and seconds > 3:
        return "sounds all the time"
    if m["bandwidth"] < 3000:
        return "bandwidth under 3 kHz"
    return None


def trim(x: np.ndarray) -> np.ndarray:
    hop = SR // 100
    n = len(x) // hop
    db = 10 * np.log10((x[: n * hop].reshape(n, hop) ** 2).mean(1) + 1e-12)
    on = np.nonzero(db > db.max() - 45)[0]
    lo = max(0, on[0] - 2) * hop
    hi = min(n, on[-1] + 3) * hop
    return x[lo:hi]


def process_voice(item: dict) -> tuple[dict, np.ndarray | None]:
    try:
        x, rate = decode(item["path"])
    except (OSError, subprocess.SubprocessError, ValueError):
        return dict(item, reason="undecodable"), None
    m = measure(x)
    seconds = len(x) / SR
    limit = HELDOUT_BACKGROUND_DB if item["heldout"] else TRAIN_BACKGROUND_DB
    reason = screen(m, seconds, limit) if m.get("frames", 0) >= 5 else "too short"
    rec = dict(item, rate=rate, seconds=round(seconds, 3), reason=reason,
               **{k: round(v, 2) for k, v in m.items() if k != "frames"})
    if reason is not None:
        return rec, None
    y = trim(x)
    y = y / (np.sqrt((y ** 2).mean()) + 1e-9) * 0.1
    rec["kept_seconds"] = round(len(y) / SR, 3)
    return rec, y.astype(np.float16)


NARROWBAND_CAP_SECONDS = 300.0   # per added telephone voice (8 kHz): the band-limited share stays small


def cap_narrowband(results: list[tuple[dict, np.ndarray | None]]) -> list[tuple[dict, np.ndarray | None]]:
    """Keeps at most NARROWBAND_CAP_SECONDS of each added telephone voice, in an order fixed by
    the files' paths (not by their folders, which group the prompts by kind): 8 kHz speech
    is there for the band-limited share, not as a large part of the real speech."""
    capped = {f"asterisk-{lang}-{reader}" for lang, reader in ASTERISK_VOICES.items()}
    order = sorted(range(len(results)),
                   key=lambda i: hashlib.md5(results[i][0]["path"].encode()).hexdigest())
    used: dict[str, float] = {}
    out = list(results)
    for i in order:
        rec, y = results[i]
        if y is None or rec["speaker"] not in capped:
            continue
        used[rec["speaker"]] = used.get(rec["speaker"], 0.0) + rec["kept_seconds"]
        if used[rec["speaker"]] > NARROWBAND_CAP_SECONDS:
            out[i] = (dict(rec, reason="band-limited share full"), None)
    return out


def music_excerpts(paths: list[str], per_track: int, seconds: float) -> list[np.ndarray]:
    """`per_track` excerpts of `seconds` from each track, evenly spread, quiet ones skipped."""
    out = []
    for path in paths:
        try:
            x, _ = decode(path)
        except (OSError, subprocess.SubprocessError):
            continue
        n = int(seconds * SR)
        if len(x) < n:
            continue
        for k in range(per_track):
            start = (len(x) - n) * (k + 1) // (per_track + 1)
            seg = x[start:start + n]
            r = np.sqrt((seg ** 2).mean())
            if r > 1e-3:
                out.append((seg / r * 0.1).astype(np.float16))
    return out


def save(path: str, arrays: list[np.ndarray]) -> None:
    np.savez(path, **{f"u{i}": x for i, x in enumerate(arrays)})


def load(path: str) -> list[np.ndarray]:
    with np.load(path) as z:
        return [z[k] for k in sorted(z.files, key=lambda s: int(s[1:]))]


def summary(records: list[dict]) -> list[str]:
    lines = ["| source | family | files kept / found | minutes | speakers | bandwidth (median, 10 %) "
             "| background (median) | left out |", "|---|---|---|---|---|---|---|---|"]
    keys = sorted({(r["source"], r["heldout"]) for r in records})
    for src, held in keys:
        rs = [r for r in records if r["source"] == src and r["heldout"] == held]
        kept = [r for r in rs if r["reason"] is None]
        why: dict[str, int] = {}
        for r in rs:
            if r["reason"] is not None:
                why[r["reason"]] = why.get(r["reason"], 0) + 1
        bw = np.array([r["bandwidth"] for r in kept]) / 1000 if kept else np.zeros(1)
        bg = np.array([r["background_db"] for r in kept]) if kept else np.zeros(1)
        lines.append(f"| {src} | {'held out' if held else 'train'} | {len(kept)} / {len(rs)} | "
                     f"{sum(r['kept_seconds'] for r in kept) / 60:.1f} | "
                     f"{len({r['speaker'] for r in kept})} | {np.median(bw):.1f} kHz, "
                     f"{np.percentile(bw, 10):.1f} kHz | {np.median(bg):.0f} dB | "
                     + ", ".join(f"{k} {v}" for k, v in sorted(why.items())) + " |")
    return lines


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--root", default=os.path.expanduser("~/.cache/sorvex-data/x"))
    ap.add_argument("--work", default="build/train")
    ap.add_argument("--procs", type=int, default=4)
    args = ap.parse_args(argv)
    os.makedirs(args.work, exist_ok=True)
    items = sources(args.root)
    seen, unique = set(), []
    for it in items:                       # some languages ship the same recordings twice
        with open(it["path"], "rb") as f:
            h = hashlib.md5(f.read()).hexdigest()
        if h not in seen:
            seen.add(h)
            unique.append(it)
    print(f"{len(unique)} voice files ({len(items) - len(unique)} duplicates left out)", flush=True)
    with get_context("spawn").Pool(args.procs) as pool:
        results = pool.map(process_voice, unique, chunksize=16)
    results = cap_narrowband(results)
    records = [r for r, _ in results]
    train = [y for (r, y) in results if y is not None and not r["heldout"]]
    held = [y for (r, y) in results if y is not None and r["heldout"]]
    save(os.path.join(args.work, "corpus_real-train.npz"), train)
    save(os.path.join(args.work, "corpus_real-heldout.npz"), held)
    music_train = music_excerpts(sorted(glob.glob(f"{args.root}/hyperrogue-music/usr/share/hyperrogue/music/*.ogg")), 4, 15.0)
    music_held = music_excerpts(sorted(glob.glob(f"{args.root}/drascula-music/usr/share/scummvm/drascula/audio/*.ogg")), 2, 15.0)
    save(os.path.join(args.work, "music_train.npz"), music_train)
    save(os.path.join(args.work, "music_heldout.npz"), music_held)
    lines = summary(records)
    lines.append(f"music: {len(music_train)} training excerpts of 15 s (hyperrogue-music), "
                 f"{len(music_held)} held out (drascula-music)")
    with open(os.path.join(args.work, "realdata.json"), "w") as f:
        json.dump({"files": records, "summary": lines}, f, indent=1)
    print("\n".join(lines))


if __name__ == "__main__":
    sys.exit(main())
