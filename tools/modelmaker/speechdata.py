"""Training material made on this machine: speech synthesised with espeak-ng and festival and
generated noises, mixed in the library's 48 kHz domain.

Speech: many espeak-ng languages and voice variants, random rates, pitches and word gaps;
festival's kal diphone voice at random durations; texts built from word lists (English,
Portuguese) and from random syllables. Many utterances go through sox: speed (vocal-tract
length and pitch together), pitch and tempo. espeak-ng speaks at 22050 Hz, festival at
16 kHz; at 48 kHz most utterances get a mirrored and attenuated copy of their top octave
above the source's Nyquist frequency, so that speech has high-band content (as real voice
recordings do) and the model does not learn to remove everything above it; the rest stay
band-limited. festival's ked voice is the held-out family, never trained on.

Noise: white, pink, brown and other power-law colours, band-limited and slowly modulated
noise, mains hum and buzz with harmonics, fans (resonant noise with a blade tone), steady
tones, music-like notes, held chords, clicks, babble of 3-12 other synthetic voices, and room
reverberation of the speech by synthetic impulse responses. Some items are noise-free (the
model must give them back untouched), some band-limited (random low-pass 4-20 kHz).
"""

from __future__ import annotations

import io
import math
import os
import random
import subprocess
import tempfile
import wave
from multiprocessing import get_context

import numpy as np
import torch

SR = 48000
ESPEAK_SR = 22050

LANGS = ["en-us", "en-gb", "en-gb-scotland", "en-029", "pt-br", "pt", "es", "es-419", "fr-fr",
         "de", "it", "nl", "sv", "da", "nb", "fi", "pl", "cs", "ro", "hu", "id", "ca", "eo",
         "sk", "hr", "tr", "sw", "af", "et", "lv", "lt", "sl", "sq", "ga", "cy", "is"]

EN_WORDS = """the of and to in is you that it he was for on are as with his they at be this
have from or one had by word but not what all were we when your can said there use an each
which she do how their if will up other about out many then them these so some her would make
like him into time has look two more write go see number no way could people my than first
water been call who oil its now find long down day did get come made may part over new sound
take only little work know place year live me back give most very after thing our just name
good sentence man think say great where help through much before line right too mean old any
same tell boy follow came want show also around form three small set put end does another well
large must big even such because turn here why ask went men read need land different home us
move try kind hand picture again change off play spell air away animal house point page letter
mother answer found study still learn should world high every near add food between own below
country plant last school father keep tree never start city earth eye light thought head under
story saw left few while along might close something seem next hard open example begin life
always those both paper together got group often run important until children side feet car
mile night walk white sea began grow took river four carry state once book hear stop without
second later miss idea enough eat face watch far really almost let above girl sometimes
mountain cut young talk soon list song being leave family music voice recording studio quiet
microphone morning evening weather sunny cloudy warm cold coffee window street market""".split()

PT_WORDS = """o a de que e do da em um para com não uma os no se na por mais as dos como mas
ao ele das à seu sua ou quando muito nos já eu também só pelo pela até isso ela entre depois
sem mesmo aos seus quem nas me esse eles você essa num nem suas meu às minha numa pelos elas
qual nós lhe deles essas esses pelas este dele tu te vocês vos lhes meus minhas teu tua teus
tuas nosso nossa nossos nossas dela delas esta estes estas aquele aquela aqueles aquelas isto
aquilo estou está estamos estão estive esteve estivemos estiveram estava estávamos estavam
casa tempo dia vida mundo trabalho cidade coisa homem mulher ano vez lugar parte pessoa caso
semana grupo problema fato governo país criança olho voz música gravação manhã noite água
rua janela amigo bom grande novo primeiro último longo pequeno alto próprio melhor certo
falar fazer dizer ver dar saber querer chegar passar ficar poder deixar parecer levar começar
hoje amanhã sempre nunca agora ainda aqui ali muito pouco bem mal sim obrigado bonito""".split()

SYLL_C = list("bcdfghjklmnprstvz") + ["ch", "sh", "th", "tr", "pl", "br", "st", "nd", "lh", "nh"]
SYLL_V = list("aeiou") + ["ai", "ou", "ei", "ao", "ia", "ue"]


def _pseudo_words(rng: random.Random, n: int) -> list[str]:
    words = []
    for _ in range(n):
        w = "".join(rng.choice(SYLL_C) + rng.choice(SYLL_V) for _ in range(rng.randint(1, 4)))
        if rng.random() < 0.3:
            w += rng.choice("nrsl")
        words.append(w)
    return words


def make_text(rng: random.Random, lang: str) -> str:
    n = rng.randint(3, 14)
    r = rng.random()
    if lang.startswith("en") and r < 0.8:
        words = [rng.choice(EN_WORDS) for _ in range(n)]
    elif lang.startswith("pt") and r < 0.8:
        words = [rng.choice(PT_WORDS) for _ in range(n)]
    else:
        words = _pseudo_words(rng, n)
    # punctuation shapes the prosody: pauses, questions, exclamations
    out = []
    for i, w in enumerate(words):
        out.append(w)
        if i + 1 < len(words) and rng.random() < 0.12:
            out[-1] += rng.choice([",", ",", ";", "."])
    return " ".join(out) + rng.choice([".", ".", ".", "?", "!"])


def list_variants() -> list[str]:
    try:
        txt = subprocess.run(["espeak-ng", "--voices=variant"], capture_output=True, text=True,
                             check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return []
    names = []
    for line in txt.splitlines()[1:]:
        parts = line.split()
        if len(parts) >= 5 and parts[4].startswith("!v/"):
            names.append(parts[4][3:])
    return names


# Voice families. espeak-ng (formant synthesis, many languages and variants) and festival's
# kal diphone voice are trained on; festival's ked diphone voice is never trained on and is the
# held-out family that the model is measured on.
TRAIN_FAMILIES = ("espeak", "espeak", "espeak", "kal")
HELDOUT_FAMILY = "ked"
FESTIVAL_VOICES = {"kal": "voice_kal_diphone", "ked": "voice_ked_diphone"}
FESTIVAL_SR = 16000


def _espeak(rng: random.Random, variants: list[str]) -> tuple[bytes, str]:
    lang = rng.choice(LANGS)
    voice = lang
    if variants and rng.random() < 0.85:
        voice += "+" + rng.choice(variants)
    cmd = ["espeak-ng", "-v", voice, "-s", str(rng.randint(105, 235)),
           "-p", str(rng.randint(10, 90)), "-g", str(rng.randint(0, 8)), "--stdout",
           make_text(rng, lang)]
    return subprocess.run(cmd, capture_output=True, check=True, timeout=30).stdout, voice


def _festival(rng: random.Random, family: str) -> bytes:
    lang = rng.choice(["en-us", "en-us", "en-us", "xx"])      # xx: random syllables
    with tempfile.TemporaryDirectory() as tmp:
        # a file, not a pipe: text2wave writes the wav header's length after the data
        path = os.path.join(tmp, "out.wav")
        cmd = ["text2wave", "-eval", f"({FESTIVAL_VOICES[family]})", "-eval",
               f"(Parameter.set 'Duration_Stretch {rng.uniform(0.8, 1.3):.3f})", "-o", path]
        subprocess.run(cmd, input=make_text(rng, lang).encode(), capture_output=True,
                       check=True, timeout=60)
        with open(path, "rb") as f:
            return f.read()


def _perturb(wav: bytes, rng: random.Random, sr: int) -> np.ndarray:
    """sox: speed (vocal-tract length and pitch together), then pitch and tempo on their own."""
    speed = rng.uniform(0.9, 1.12)
    cents = rng.randint(-400, 400)
    tempo = rng.uniform(0.85, 1.2)
    cmd = ["sox", "-t", "wav", "-", "-t", "raw", "-e", "signed", "-b", "16", "-c", "1", "-",
           "speed", f"{speed:.4f}", "rate", str(sr), "pitch", str(cents), "tempo", f"{tempo:.4f}"]
    raw = subprocess.run(cmd, input=wav, capture_output=True, check=True, timeout=60).stdout
    return np.frombuffer(raw, dtype="<i2")


def synth_one(args) -> np.ndarray | None:
    seed, variants, family = args[0], args[1], args[2] if len(args) > 2 else "espeak"
    rng = random.Random(seed)
    try:
        if family == "espeak":
            wav, _ = _espeak(rng, variants)
            src_sr = ESPEAK_SR
            perturb = rng.random() < 0.4
        else:
            wav = _festival(rng, family)
            src_sr = FESTIVAL_SR
            perturb = rng.random() < 0.85
        if perturb:
            x = _perturb(wav, rng, src_sr)
        else:
            with wave.open(io.BytesIO(wav)) as w:
                if w.getframerate() != src_sr or w.getsampwidth() != 2:
                    return None
                x = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    except (OSError, subprocess.SubprocessError, wave.Error, EOFError):
        return None
    # trim leading/trailing silence, then bring it to 48 kHz (usually with a high band)
    nz = np.nonzero(np.abs(x) > 64)[0]
    if len(nz) < src_sr // 4:
        return None
    pad = src_sr // 50
    x = x[max(0, nz[0] - pad): nz[-1] + pad]
    y = to_48k(x, np.random.default_rng(seed), src_sr, high_band=rng.random() < 0.8)
    return (y / (rms(y) + 1e-9) * 0.1).numpy().astype(np.float16)


def _single_thread() -> None:
    torch.set_num_threads(1)


def synth_corpus(count: int, seed: int, procs: int = 8,
                 families: tuple[str, ...] = TRAIN_FAMILIES) -> list[np.ndarray]:
    """`count` utterances at 48 kHz (float16, rms 0.1), the voice family of each drawn from
    `families`; failures are left out."""
    variants = list_variants()
    jobs = [(seed * 1_000_003 + i, variants, families[(seed * 7 + i * 13) % len(families)])
            for i in range(count)]
    # spawn, not fork: a forked child of a process whose OpenMP pool is running can hang
    with get_context("spawn").Pool(procs, initializer=_single_thread) as pool:
        out = pool.map(synth_one, jobs, chunksize=8)
    return [x for x in out if x is not None]


# --------------------------------------------------------------------------------------------
# low-rate speech -> 48 kHz, optionally with a synthetic high band

def to_48k(x16: np.ndarray, rng: np.random.Generator, src_sr: int = ESPEAK_SR,
           high_band: bool = True) -> torch.Tensor:
    x = torch.from_numpy(x16.astype(np.float32) / 32768.0)
    n = x.numel()
    m = int(round(n * SR / src_sr))
    spec = torch.fft.rfft(x)                                    # bins k * src_sr / n
    out = torch.zeros(m // 2 + 1, dtype=torch.complex64)
    base = min(spec.numel(), out.numel())
    out[:base] = spec[:base]
    # mirrored image of the upper band: bin k (above src_sr / 2) takes conj(X[n - k])
    k_lo = n // 2 + 1
    k_hi = min(int(20000 * m / SR), out.numel() - 1, n - 1)
    if high_band and k_hi > k_lo:
        ks = torch.arange(k_lo, k_hi)
        f = ks.float() * SR / m
        level_db = -float(rng.uniform(8, 20)) - (f - src_sr / 2) / 1000 * float(rng.uniform(1.5, 4))
        out[ks] = torch.conj(spec[n - ks]) * (10 ** (level_db / 20))
    y = torch.fft.irfft(out, n=m) * (m / n)
    return y


# --------------------------------------------------------------------------------------------
# Noises (numpy generator for reproducibility, torch for the FFT work)

def colored_noise(n: int, rng: np.random.Generator, alpha: float | None = None) -> torch.Tensor:
    if alpha is None:
        alpha = float(rng.choice([0.0, 1.0, 2.0, rng.uniform(0, 2.2)]))
    w = torch.from_numpy(rng.standard_normal(n).astype(np.float32))
    spec = torch.fft.rfft(w)
    f = torch.arange(spec.numel(), dtype=torch.float32) * SR / n
    shape = (f.clamp(min=20.0) / 1000.0) ** (-alpha / 2)
    if rng.random() < 0.4:   # band limits
        lo = float(rng.uniform(20, 800))
        hi = float(rng.uniform(2000, 22000))
        shape = shape * (1 / (1 + (lo / f.clamp(min=1)) ** 4)) * (1 / (1 + (f / hi) ** 4))
    return torch.fft.irfft(spec * shape, n=n)


def modulate(x: torch.Tensor, rng: np.random.Generator) -> torch.Tensor:
    n = x.numel()
    rate = float(rng.uniform(0.1, 4.0))
    t = torch.arange(n, dtype=torch.float32) / SR
    depth = float(rng.uniform(0.3, 1.0))
    env = 1 - depth * 0.5 * (1 + torch.sin(2 * math.pi * rate * t + float(rng.uniform(0, 6.3))))
    return x * env


def hum(n: int, rng: np.random.Generator) -> torch.Tensor:
    f0 = float(rng.choice([50.0, 60.0])) * float(rng.uniform(0.995, 1.005))
    t = torch.arange(n, dtype=torch.float64) / SR
    y = torch.zeros(n, dtype=torch.float64)
    harmonics = int(rng.integers(3, 40))
    decay = float(rng.uniform(0.5, 1.5))
    for h in range(1, harmonics + 1):
        if f0 * h > 20000:
            break
        amp = h ** (-decay) * float(rng.uniform(0.3, 1.0))
        y += amp * torch.sin(2 * math.pi * f0 * h * t + float(rng.uniform(0, 6.3)))
    return y.float()


def tones(n: int, rng: np.random.Generator) -> torch.Tensor:
    t = torch.arange(n, dtype=torch.float64) / SR
    y = torch.zeros(n, dtype=torch.float64)
    for _ in range(int(rng.integers(1, 4))):
        f = float(np.exp(rng.uniform(np.log(150), np.log(9000))))
        y += float(rng.uniform(0.2, 1)) * torch.sin(2 * math.pi * f * t + float(rng.uniform(0, 6.3)))
    return y.float()


def fan(n: int, rng: np.random.Generator) -> torch.Tensor:
    """Fan or air-conditioning noise: coloured noise through a few broad resonances, with a
    faint blade-rate tone and its harmonics, slowly wavering."""
    z = colored_noise(n, rng, alpha=float(rng.uniform(0.5, 2.0)))
    spec = torch.fft.rfft(z)
    f = torch.arange(spec.numel(), dtype=torch.float32) * SR / n
    shape = torch.full_like(f, 0.3)
    for _ in range(int(rng.integers(1, 4))):
        fc = float(np.exp(rng.uniform(np.log(80), np.log(3000))))
        q = float(rng.uniform(0.7, 4))
        shape += float(rng.uniform(0.5, 2)) / (1 + (q * (f / fc - fc / f.clamp(min=1))) ** 2)
    z = torch.fft.irfft(spec * shape, n=n)
    t = torch.arange(n, dtype=torch.float64) / SR
    blade = float(rng.uniform(20, 200))
    tone = torch.zeros(n, dtype=torch.float64)
    for h in range(1, int(rng.integers(2, 8))):
        tone += h ** -1.0 * torch.sin(2 * math.pi * blade * h * t + float(rng.uniform(0, 6.3)))
    z = z / (rms(z) + 1e-9) + float(rng.uniform(0, 0.3)) * tone.float() / (rms(tone.float()) + 1e-9)
    wobble = 1 + 0.1 * torch.sin(2 * math.pi * float(rng.uniform(0.05, 0.5)) * t.float())
    return z * wobble


def clicks(n: int, rng: np.random.Generator) -> torch.Tensor:
    """Clicks, crackle and short bursts at random times."""
    y = torch.zeros(n)
    count = int(rng.integers(3, 60)) * n // SR + 1
    for _ in range(count):
        at = int(rng.integers(0, n))
        length = int(rng.integers(1, int(0.004 * SR)))
        burst = torch.from_numpy(rng.standard_normal(length).astype(np.float32))
        burst *= torch.exp(-torch.arange(length, dtype=torch.float32) / max(1, length / 4))
        end = min(n, at + length)
        y[at:end] += burst[:end - at] * float(10 ** rng.uniform(-1.5, 0))
    return y


def music(n: int, rng: np.random.Generator) -> torch.Tensor:
    """Music-like sound: notes of harmonic tones with attack and decay, a few at a time."""
    y = torch.zeros(n, dtype=torch.float64)
    t_note = float(rng.uniform(0.1, 0.6))
    pos = 0
    while pos < n:
        length = int(t_note * SR * float(rng.uniform(0.5, 2)))
        t = torch.arange(length, dtype=torch.float64) / SR
        env = (1 - torch.exp(-t / 0.01)) * torch.exp(-t / float(rng.uniform(0.1, 1.0)))
        for _ in range(int(rng.integers(1, 4))):
            f0 = 110.0 * 2 ** (int(rng.integers(-12, 30)) / 12)
            note = torch.zeros(length, dtype=torch.float64)
            for h in range(1, int(rng.integers(2, 12))):
                if f0 * h > 18000:
                    break
                note += h ** -float(rng.uniform(0.7, 2)) * torch.sin(2 * math.pi * f0 * h * t)
            end = min(n, pos + length)
            y[pos:end] += (note * env)[:end - pos]
        pos += int(t_note * SR)
    return y.float()


def chords(n: int, rng: np.random.Generator) -> torch.Tensor:
    """Held chords, as a pad or an organ under dialogue: two to four harmonic notes sustained for
    1-5 s each with a slow swell, the next chord faded in over 50 ms, sometimes with soft hiss."""
    y = torch.zeros(n, dtype=torch.float64)
    fade = int(0.05 * SR)
    pos = 0
    while pos < n:
        length = min(n - pos, int(float(rng.uniform(1.0, 5.0)) * SR))
        t = torch.arange(length + fade, dtype=torch.float64) / SR
        chord = torch.zeros_like(t)
        root = int(rng.integers(-12, 19))
        for step in rng.choice([0, 3, 4, 7, 10, 12, 16], size=int(rng.integers(2, 5)), replace=False):
            f0 = 110.0 * 2 ** ((root + int(step)) / 12)
            tilt = float(rng.uniform(0.7, 2.5))
            for h in range(1, int(rng.integers(1, 9)) + 1):
                if f0 * h > 16000:
                    break
                chord += h ** -tilt * torch.sin(2 * math.pi * f0 * h * t + float(rng.uniform(0, 6.3)))
        swell = 1 - float(rng.uniform(0, 0.5)) * (
            0.5 + 0.5 * torch.sin(2 * math.pi * float(rng.uniform(0.1, 1.0)) * t))
        edge = torch.clamp(torch.minimum(t * SR / fade, (length + fade - t * SR) / fade), 0, 1)
        end = min(n, pos + length + fade)
        y[pos:end] += (chord * swell * edge)[:end - pos]
        pos += length
    y = y.float()
    if rng.random() < 0.5:
        hiss = low_pass(colored_noise(n, rng, alpha=0.0), float(rng.uniform(2000, 12000)))
        y = y + float(rng.uniform(0.05, 0.4)) * hiss / (rms(hiss) + 1e-9) * rms(y)
    return y


def low_pass(x: torch.Tensor, cutoff: float) -> torch.Tensor:
    """Zero-phase low-pass of order 8 in the frequency domain."""
    spec = torch.fft.rfft(x)
    f = torch.arange(spec.numel(), dtype=torch.float32) * SR / x.numel()
    return torch.fft.irfft(spec / torch.sqrt(1 + (f / cutoff) ** 16), n=x.numel())


NOISE_KINDS = ("white", "pink", "brown", "colored", "modulated", "hum", "fan", "tones", "music",
               "chords", "clicks", "babble")


def room_ir(rng: np.random.Generator) -> tuple[torch.Tensor, torch.Tensor]:
    """A synthetic room impulse response and its early part (direct sound and first 30 ms)."""
    rt60 = float(rng.uniform(0.15, 1.0))
    n = int(min(rt60 * 1.2, 1.0) * SR)
    t = torch.arange(n, dtype=torch.float32) / SR
    tail = torch.from_numpy(rng.standard_normal(n).astype(np.float32))
    tail = tail * torch.exp(-6.9 * t / rt60)
    # darker tail: a one-pole low-pass in the frequency domain
    spec = torch.fft.rfft(tail)
    f = torch.arange(spec.numel(), dtype=torch.float32) * SR / n
    cutoff = float(rng.uniform(2000, 12000))
    tail = torch.fft.irfft(spec / (1 + (f / cutoff) ** 2), n=n)
    predelay = int(rng.uniform(0.002, 0.02) * SR)
    ir = torch.zeros(n + predelay)
    ir[0] = 1.0
    ir[predelay:] += tail * float(rng.uniform(0.05, 0.4))
    early = ir.clone()
    cut = predelay + int(0.03 * SR)
    early[cut:] = 0
    return ir, early


def fft_convolve(x: torch.Tensor, h: torch.Tensor) -> torch.Tensor:
    n = x.numel() + h.numel() - 1
    size = 1 << (n - 1).bit_length()
    y = torch.fft.irfft(torch.fft.rfft(x, size) * torch.fft.rfft(h, size), size)
    return y[: x.numel()]


def rms(x: torch.Tensor) -> float:
    return float(torch.sqrt(torch.mean(x * x) + 1e-20))


class Mixer:
    """Makes (noisy, clean) pairs of `length` samples at 48 kHz from a corpus of 48 kHz
    utterances (float16 arrays of rms 0.1, as synth_corpus returns them).

    `clean_share` of the items carry no noise at all (the input is the target: the model must
    leave it alone) and half as many again are nearly clean (40-60 dB SNR). `kinds` fixes the
    noise to one kind of NOISE_KINDS (for measuring); by default one to three random kinds are
    summed. `steady_share` of the other items carry one steady noise (pink, brown, fan,
    white or held chords) at an SNR drawn from `steady_snr` instead.

    `corpus` is one list of utterances or a list of (utterances, share) pairs: each pair's
    share is the share of speech time it gives (real and synthetic speech mixed in a set
    ratio however long their utterances are). `music` is a list of recorded music excerpts
    (float16, 48 kHz): noise kind "recmusic" crops one of them, and `music_share` of the
    noisy items carry it alone at an SNR drawn from `music_snr`."""

    # Pink and held chords weigh most: pink is where the model sits furthest below its ERB
    # oracle, and a held chord is what De-music's road (mix minus the enhanced mix) must take
    # out; with chords one draw in seven, later states forgot them as they learned the rest.
    STEADY_KINDS = ("pink", "pink", "pink", "brown", "fan", "fan", "white", "chords", "chords")

    def __init__(self, corpus: list[np.ndarray], length: int, seed: int,
                 snr_range=(-5.0, 30.0), clean_share=0.2, kinds: tuple[str, ...] | None = None,
                 room_share=0.3, band_limit_share=0.25, level_range=(-45.0, -3.0),
                 steady_share=0.0, steady_snr=(-5.0, 10.0), music=None, music_share=0.0,
                 music_snr=(-5.0, 15.0)):
        if corpus and isinstance(corpus[0], tuple):
            self.corpora = [c for c, _ in corpus]
            # draw each corpus in proportion to its share of time over its mean length
            w = np.array([share / np.mean([len(u) for u in c]) for c, share in corpus])
            self.corpus_p = w / w.sum()
        else:
            self.corpora, self.corpus_p = [corpus], np.ones(1)
        self.music = music or []
        self.music_share = music_share if self.music else 0.0
        self.music_snr = music_snr
        self.steady_share = steady_share
        self.steady_snr = steady_snr
        self.clean_share = clean_share
        self.length = length
        self.rng = np.random.default_rng(seed)
        self.snr_range = snr_range
        self.kinds = kinds
        self.room_share = room_share
        self.band_limit_share = band_limit_share
        self.level_range = level_range

    def speech(self, n: int) -> torch.Tensor:
        """Utterances with random pauses between them, cropped to n samples."""
        rng = self.rng
        parts, total = [], 0
        if rng.random() < 0.5:   # sometimes start in a pause
            gap = int(rng.uniform(0.0, 0.5) * SR)
            parts.append(torch.zeros(gap))
            total += gap
        while total < n:
            corpus = (self.corpora[0] if len(self.corpora) == 1 else
                      self.corpora[int(rng.choice(len(self.corpora), p=self.corpus_p))])
            x = torch.from_numpy(corpus[int(rng.integers(len(corpus)))].astype(np.float32))
            x = x * float(10 ** (rng.uniform(-6, 0) / 20))
            parts.append(x)
            gap = int(rng.uniform(0.05, 0.8) * SR)
            parts.append(torch.zeros(gap))
            total += x.numel() + gap
        y = torch.cat(parts)
        start = int(rng.integers(0, max(1, y.numel() - n + 1))) if rng.random() < 0.3 else 0
        return y[start:start + n]

    def one_noise(self, kind: str, n: int) -> torch.Tensor:
        rng = self.rng
        if kind == "white":
            return colored_noise(n, rng, alpha=0.0)
        if kind == "pink":
            return colored_noise(n, rng, alpha=1.0)
        if kind == "brown":
            return colored_noise(n, rng, alpha=2.0)
        if kind == "colored":
            return colored_noise(n, rng)
        if kind == "modulated":
            return modulate(colored_noise(n, rng), rng)
        if kind == "hum":
            z = hum(n, rng)
            if rng.random() < 0.3:
                z = z + 0.2 * colored_noise(n, rng) * rms(z)
            return z
        if kind == "fan":
            return fan(n, rng)
        if kind == "tones":
            return tones(n, rng)
        if kind == "music":
            return music(n, rng)
        if kind == "chords":
            return chords(n, rng)
        if kind == "clicks":
            return clicks(n, rng)
        if kind == "recmusic":
            return self.recorded_music(n)
        z = torch.zeros(n)                                  # babble
        for _ in range(int(rng.integers(3, 13))):
            z = z + self.speech(n) * float(rng.uniform(0.3, 1.0))
        if rng.random() < 0.5:
            ir, _ = room_ir(rng)
            z = fft_convolve(z, ir)
        return z

    def recorded_music(self, n: int) -> torch.Tensor:
        """A random stretch of a recorded music excerpt (looped where it is shorter)."""
        rng = self.rng
        x = self.music[int(rng.integers(len(self.music)))]
        reps = -(-n // len(x)) + 1
        start = int(rng.integers(0, len(x)))
        return torch.from_numpy(np.tile(x, reps)[start:start + n].astype(np.float32))

    def noise(self, n: int, kinds: tuple[str, ...] | None = None) -> torch.Tensor:
        rng = self.rng
        kinds = kinds or self.kinds
        if kinds is not None:
            kinds = list(kinds)
        else:
            # Held chords come in among the steady kinds only: every item draws from this list
            # (a noise-free one too), so a longer list would change the held-out items measured.
            kinds = rng.choice(["white", "pink", "brown", "colored", "colored", "modulated",
                                "hum", "fan", "fan", "tones", "music", "clicks", "babble",
                                "babble"], size=int(rng.integers(1, 4)))
        y = torch.zeros(n)
        for kind in kinds:
            z = self.one_noise(str(kind), n)
            gain = 1.0 if len(kinds) == 1 else float(10 ** (rng.uniform(-10, 0) / 20))
            y = y + z / (rms(z) + 1e-9) * gain
        return y

    def pair(self) -> tuple[torch.Tensor, torch.Tensor]:
        rng = self.rng
        n = self.length
        clean = self.speech(n)
        if rng.random() < self.band_limit_share:
            # telephone and low-rate recordings brought up to 48 kHz
            clean = low_pass(clean, float(np.exp(rng.uniform(np.log(4000), np.log(20000)))))
        draw = rng.random()
        silent = draw < self.clean_share
        nearly = not silent and draw < self.clean_share * 1.5
        target = clean
        steady = (not silent and not nearly and self.steady_share > 0
                  and rng.random() < self.steady_share)
        recorded = (not silent and not nearly and not steady and self.music_share > 0
                    and rng.random() < self.music_share)
        if not silent and rng.random() < self.room_share:
            ir, early = room_ir(rng)
            target = fft_convolve(clean, early)
            clean = fft_convolve(clean, ir)
        if steady:
            noise = self.noise(n, (str(rng.choice(self.STEADY_KINDS)),))
            snr = float(rng.uniform(*self.steady_snr))
        elif recorded:
            noise = self.recorded_music(n)
            snr = float(rng.uniform(*self.music_snr))
        else:
            noise = self.noise(n)
            snr = float(rng.uniform(40, 60)) if nearly else float(rng.uniform(*self.snr_range))
        active = clean[clean.abs() > 1e-4]
        p_speech = rms(active if active.numel() > SR // 10 else clean)
        noise = noise / (rms(noise) + 1e-9) * p_speech * 10 ** (-snr / 20)
        noisy = clean if silent else clean + noise
        # overall level of the speech (rms), no clipping
        gain = 10 ** (float(rng.uniform(*self.level_range)) / 20) / (p_speech + 1e-9)
        peak = float(noisy.abs().max()) * gain
        if peak > 0.99:
            gain *= 0.99 / peak
        return noisy * gain, target * gain
