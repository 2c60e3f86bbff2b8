"""Training material of the De-music separator: recorded music from Debian's game music
packages, and items of dialogue under it.

    /usr/bin/python3 tools/modelmaker/separator_data.py --root ~/.cache/sorvex-data/x \
        --work build/separator

writes separator-music-train.npz and separator-music-heldout.npz (excerpts of 20 s, mono,
48 kHz, float16 at rms 0.1) and separator-music.json (tracks and minutes per package) into
--work. One package (`HELDOUT_PACKAGE`, the speech model's held-out music too) is never
trained on.

Items (`SeparatorMixer.pair`, (mix, speech) of `length` samples): speech from the speech
model's corpora (real recordings and synthetic voices, drawn by share of time, as
speechdata.Mixer draws them) under a stretch of recorded music at a music-to-speech ratio
uniform in `music_db` (-15..+10 dB), or for `low_music` of the items with music in `low_db`
(-25..-10 dB: music under the voice, where the separator must not bend the speech); `speech_alone` of the items are speech with no music
(the separator must leave them untouched), `music_alone` are music with no speech (the target
is silence), and `synthetic` carry synthetic music-like noise (chords of harmonic tones, notes,
tones, with some hiss) in place of the recorded music, over the voices of `synthetic_voices`
when it is given (the synthetic corpus: the sample voice under a steady chord that a user tries
first). The target is the speech as it was
recorded, room and band limit included: the separator takes out the music and nothing else.
With `lead` > 0 every item begins as the launcher's script runs the separator: its first
`lead` samples are its own next ones mirrored (mix and target alike), the lead-in whose output
the script drops. `item` also gives the item's teacher share (`teacher_share`): how much of
its target is to be the speech model's own output on the mix rather than the clean speech. It
is all of it for speech alone and under music at `TEACHER_DB[0]` or quieter, none for music
alone and from `TEACHER_DB[1]` up, and goes linearly in dB between: where music is quiet the
separator is held to what the live enhancer does, and the louder the music, the more it may
learn beyond it, with no edge in the range for one ratio to sit on.
"""

from __future__ import annotations

import argparse
import glob
import json
import os
import subprocess
import sys
from concurrent.futures import ProcessPoolExecutor

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import realdata  # noqa: E402
import speechdata as sd  # noqa: E402

EXCERPT_SECONDS = 20.0
EXCERPT_EVERY = 40.0          # one excerpt for each started 40 s of a track
HELDOUT_PACKAGE = "drascula-music"
TEACHER_DB = (-15.0, 0.0)     # music-to-speech from all teacher to all clean target

# package -> track patterns under the unpacked root (songs: the parts of one song summed)
PACKAGES = {
    "hyperrogue-music": ["usr/share/hyperrogue/music/*.ogg"],
    "wesnoth-1.16-music": ["usr/share/games/wesnoth/1.16/data/core/music/*.ogg"],
    "planetblupi-music-ogg": ["usr/share/planetblupi/music/*.ogg"],
    "asc-music": ["usr/share/games/asc/music/*.mp3"],
    "nexuiz-music": ["music/sound/cdtracks/*.ogg"],   # unzipped from data/music.pk3
    "fretsonfire-songs-muldjord": ["usr/share/games/fretsonfire/data/songs/*/*/song.ogg"],
    "fretsonfire-songs-sectoid": ["usr/share/games/fretsonfire/data/songs/*/*/song.ogg"],
    "drascula-music": ["usr/share/scummvm/drascula/audio/*.ogg"],
    "singularity-music": ["usr/share/games/singularity/music/*.ogg",
                          "usr/share/games/singularity/music/*/*.ogg"],
    "colobot-common-sounds": ["usr/share/games/colobot/music/*.ogg"],
    "freedroidrpg-data": ["usr/share/freedroidrpg/data/sound/music/*.ogg"],
    "redeclipse-data": ["usr/share/games/redeclipse/data/sounds/music/*.ogg"],
}
# seconds of track per excerpt where it is not EXCERPT_EVERY: the packages added later give
# fewer excerpts a track, so that the corpus (shared by a leg's processes) stays within memory
EXCERPT_EVERY_OF = {"singularity-music": 120.0, "colobot-common-sounds": 120.0,
                    "freedroidrpg-data": 120.0, "redeclipse-data": 120.0}


def song_parts(path: str) -> list[str]:
    """A Frets on Fire song is its backing track plus its guitar (and rhythm) parts."""
    if os.path.basename(path) != "song.ogg":
        return [path]
    folder = os.path.dirname(path)
    return [path] + [os.path.join(folder, p) for p in ("guitar.ogg", "rhythm.ogg")
                     if os.path.exists(os.path.join(folder, p))]


def decode_track(path: str) -> np.ndarray | None:
    try:
        parts = [realdata.decode(p)[0] for p in song_parts(path)]
    except (OSError, subprocess.SubprocessError):
        return None
    n = max(len(p) for p in parts)
    x = np.zeros(n, dtype=np.float32)
    for p in parts:
        x[:len(p)] += p
    return x


def excerpts_of(x: np.ndarray, seconds: float = EXCERPT_SECONDS,
                every: float = EXCERPT_EVERY) -> list[np.ndarray]:
    """Excerpts spread evenly over a track, one for each started `every` seconds; quiet ones
    (rms under -60 dBFS) are left out, the others brought to rms 0.1."""
    n = int(seconds * sd.SR)
    if len(x) < n:
        return []
    count = max(1, int(np.ceil(len(x) / (every * sd.SR))))
    out = []
    for k in range(count):
        start = (len(x) - n) * k // max(1, count - 1) if count > 1 else (len(x) - n) // 2
        seg = x[start:start + n]
        r = float(np.sqrt(np.mean(seg.astype(np.float64) ** 2)))
        if r > 1e-3:
            out.append((seg / r * 0.1).astype(np.float16))
    return out


def tracks(root: str, package: str) -> list[str]:
    found = []
    for pattern in PACKAGES[package]:
        found += glob.glob(os.path.join(root, package, pattern))
    return sorted(found)


def _one(job: tuple[str, float]) -> tuple[str, float, list[np.ndarray]]:
    path, every = job
    x = decode_track(path)
    if x is None:
        return path, 0.0, []
    return path, len(x) / sd.SR, excerpts_of(x, every=every)


def build(root: str, work: str, procs: int) -> dict:
    os.makedirs(work, exist_ok=True)
    report = {}
    sets = {"train": [], "heldout": []}
    with ProcessPoolExecutor(procs) as pool:
        for package in PACKAGES:
            paths = tracks(root, package)
            every = EXCERPT_EVERY_OF.get(package, EXCERPT_EVERY)
            got = list(pool.map(_one, [(p, every) for p in paths]))
            ex = [e for _, _, es in got for e in es]
            report[package] = {"tracks": sum(1 for _, s, _ in got if s > 0),
                               "minutes": round(sum(s for _, s, _ in got) / 60, 1),
                               "excerpts": len(ex), "heldout": package == HELDOUT_PACKAGE}
            sets["heldout" if package == HELDOUT_PACKAGE else "train"] += ex
            print(package, report[package], flush=True)
    for name, ex in sets.items():
        realdata.save(os.path.join(work, f"separator-music-{name}.npz"), ex)
    with open(os.path.join(work, "separator-music.json"), "w") as f:
        json.dump(report, f, indent=2)
    return report


# --------------------------------------------------------------------------------------------
# Items

def teacher_share(ratio_db: float | None) -> float:
    """The share of the speech model's output in the target of an item with music at
    `ratio_db` music-to-speech (None: speech alone)."""
    if ratio_db is None:
        return 1.0
    full, none = TEACHER_DB
    return float(min(1.0, max(0.0, (none - ratio_db) / (none - full))))

class SeparatorMixer:
    """(mix, speech) pairs of `length` samples at 48 kHz; see the module's text."""

    def __init__(self, corpus, music: list[np.ndarray], length: int, seed: int,
                 music_db=(-15.0, 10.0), speech_alone=0.12, music_alone=0.08, synthetic=0.1,
                 room_share=0.2, level_range=(-40.0, -6.0), low_music=0.0, low_db=(-25.0, -10.0),
                 synthetic_voices=None, lead=0):
        if not 0 <= 2 * lead < length:
            raise ValueError("the lead-in must be shorter than half the item")
        self.lead = lead
        # speechdata's mixers draw the utterances (their speech() only), from one generator
        self.voices = sd.Mixer(corpus, length, seed, room_share=0.0, band_limit_share=0.0)
        self.rng = self.voices.rng
        self.synth_voices = None
        if synthetic_voices:
            self.synth_voices = sd.Mixer(synthetic_voices, length, seed, room_share=0.0,
                                         band_limit_share=0.0)
            self.synth_voices.rng = self.rng
        self.low_music, self.low_db = low_music, low_db
        self.music, self.length = music, length
        self.music_db = music_db
        self.speech_alone, self.music_alone, self.synthetic = speech_alone, music_alone, synthetic
        self.room_share, self.level_range = room_share, level_range

    def recorded_music(self, n: int, fades: bool = True) -> torch.Tensor:
        rng = self.rng
        x = self.music[int(rng.integers(len(self.music)))]
        start = int(rng.integers(0, max(1, len(x) - n)))
        seg = x[start:start + n].astype(np.float32)
        if len(seg) < n:
            seg = np.tile(seg, -(-n // len(seg)))[:n]
        if fades and rng.random() < 0.3:   # fade in or out: music that starts or stops under the voice
            ramp = np.clip(np.linspace(rng.uniform(-2, 1), rng.uniform(0, 3), n), 0, 1)
            seg = seg * (ramp if rng.random() < 0.5 else ramp[::-1]).astype(np.float32)
        return torch.from_numpy(np.ascontiguousarray(seg))

    def synthetic_music(self, n: int) -> torch.Tensor:
        rng = self.rng
        kinds = [str(rng.choice(["music", "music", "tones"]))]
        if rng.random() < 0.5:
            kinds.append(str(rng.choice(["white", "pink"])))
        return self.voices.noise(n, tuple(kinds))

    def speech(self, n: int, synthetic: bool = False) -> torch.Tensor:
        rng = self.rng
        s = (self.synth_voices if synthetic and self.synth_voices else self.voices).speech(n)
        if rng.random() < 0.2:
            s = sd.low_pass(s, float(np.exp(rng.uniform(np.log(4000), np.log(20000)))))
        if rng.random() < self.room_share:
            ir, _ = sd.room_ir(rng)
            s = sd.fft_convolve(s, ir)
        return s

    def pair(self) -> tuple[torch.Tensor, torch.Tensor]:
        return self.item()[:2]

    def item(self) -> tuple[torch.Tensor, torch.Tensor, float]:
        """(mix, speech, teacher share): an item of `length` samples, led in by `lead` mirrored
        ones."""
        mix, target, share = self._body(self.length - self.lead)
        return self._led_in(mix), self._led_in(target), share

    def _led_in(self, x: torch.Tensor) -> torch.Tensor:
        if self.lead == 0:
            return x
        return torch.cat([x[1:self.lead + 1].flip(0), x])

    def _body(self, n: int) -> tuple[torch.Tensor, torch.Tensor, float]:
        rng = self.rng
        draw = rng.random()
        level = 10 ** (float(rng.uniform(*self.level_range)) / 20)
        if draw < self.music_alone:
            m = self.recorded_music(n)
            mix = m / (sd.rms(m) + 1e-9) * level
            return (*self._fit(mix, torch.zeros(n)), 0.0)
        synthetic = self.music_alone + self.speech_alone <= draw < (
            self.music_alone + self.speech_alone + self.synthetic)
        s = self.speech(n, synthetic)
        active = s[s.abs() > 1e-4]
        p_speech = sd.rms(active if active.numel() > sd.SR // 10 else s)
        s = s / (p_speech + 1e-9) * level
        if draw < self.music_alone + self.speech_alone:
            return (*self._fit(s, s), teacher_share(None))
        m = self.synthetic_music(n) if synthetic else self.recorded_music(n)
        ratio = float(rng.uniform(*(self.low_db if rng.random() < self.low_music
                                    else self.music_db)))
        m = m / (sd.rms(m) + 1e-9) * level * 10 ** (ratio / 20)
        return (*self._fit(s + m, s), teacher_share(ratio))

    @staticmethod
    def _fit(mix: torch.Tensor, target: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor]:
        peak = float(mix.abs().max())
        g = 0.99 / peak if peak > 0.99 else 1.0
        return mix * g, target * g


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--root", default=os.path.expanduser("~/.cache/sorvex-data/x"))
    ap.add_argument("--work", default="build/separator")
    ap.add_argument("--procs", type=int, default=4)
    args = ap.parse_args(argv)
    build(args.root, args.work, args.procs)


if __name__ == "__main__":
    main()
