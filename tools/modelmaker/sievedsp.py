"""The library's frame DSP written in PyTorch, over whole sequences (batch-first).

Matches the library's per-frame operations: the power-complementary window, STFT analysis
with a half-frame memory and the 1/fft_size scale, the ERB band layout, the ERB features with
their running mean normalisation, the complex features with their running unit
normalisation, the band gains, the deep filter over `sv_order` frames around the output frame,
and overlap-add synthesis. Frame t of the analysis covers samples [hop*(t-1), hop*(t+1)).
"""

from __future__ import annotations

import math

import torch


def vorbis_window(fft_size: int) -> torch.Tensor:
    h = fft_size // 2
    i = torch.arange(fft_size, dtype=torch.float64)
    s = torch.sin((i + 0.5) * (math.pi / 2) / h)
    return torch.sin(s * s * math.pi / 2).float()


def erb_band_widths(sr: int, fft_size: int, bands: int, minimum: int) -> list[int]:
    f32 = lambda v: float(torch.tensor(v, dtype=torch.float32))  # noqa: E731
    nyq = sr // 2
    freq_width = f32(sr / fft_size)
    erb_high = f32(9.265 * math.log(1 + nyq / 228.84552))
    step = f32(erb_high / bands)
    prev, over = 0, 0
    widths = []
    for i in range(1, bands + 1):
        f = f32(228.84552 * (math.exp(f32(i * step) / 9.265) - 1))
        edge = max(0, int(math.floor(f / freq_width + 0.5)))
        n = edge - prev - over
        if n < minimum:
            over = minimum - n
            n = minimum
        else:
            over = 0
        widths.append(n)
        prev = edge
    widths[-1] += 1
    excess = sum(widths) - (fft_size // 2 + 1)
    if excess != 0:
        widths[-1] -= excess
    return widths


def norm_alpha_from_tau(sr: int, hop: int, tau: float) -> float:
    a = float(torch.tensor(math.exp(-(hop / sr) / tau), dtype=torch.float32))
    p = 3
    while True:
        r = math.floor(a * 10 ** p + 0.5) / 10 ** p
        if r < 1:
            return r
        p += 1


class FrameDsp:
    def __init__(self, sr=48000, fft_size=960, hop_size=480, nb_erb=32, min_nb_erb_freqs=2,
                 nb_sv=96, sv_order=5, sv_lookahead=2, norm_tau=1.0):
        self.sr, self.n, self.hop = sr, fft_size, hop_size
        self.n_freqs = fft_size // 2 + 1
        self.nb_erb, self.nb_sv = nb_erb, nb_sv
        self.sv_order, self.sv_lookahead = sv_order, sv_lookahead
        self.window = vorbis_window(fft_size)
        self.wnorm = 1.0 / (fft_size ** 2 / (2 * hop_size))
        self.widths = erb_band_widths(sr, fft_size, nb_erb, min_nb_erb_freqs)
        self.band_of_bin = torch.repeat_interleave(torch.arange(nb_erb),
                                                   torch.tensor(self.widths))
        self.alpha = norm_alpha_from_tau(sr, hop_size, norm_tau)

    # analysis / synthesis ------------------------------------------------------------------
    def stft(self, x: torch.Tensor) -> torch.Tensor:
        """x [B, L] with L a multiple of hop -> complex [B, T, n_freqs], T = L / hop."""
        b, length = x.shape
        t = length // self.hop
        xp = torch.cat([x.new_zeros(b, self.n - self.hop), x[:, :t * self.hop]], dim=1)
        frames = xp.unfold(1, self.n, self.hop)                    # [B, T, N]
        return torch.fft.rfft(frames * self.window, dim=-1) * self.wnorm

    def istft(self, spec: torch.Tensor) -> torch.Tensor:
        """complex [B, T, n_freqs] -> [B, T * hop]; output lags the analysed input by N - hop."""
        frames = torch.fft.irfft(spec, n=self.n, dim=-1) * self.n * self.window  # [B,T,N]
        b, t, _ = frames.shape
        out = torch.nn.functional.fold(
            frames.transpose(1, 2), output_size=(1, (t + 1) * self.hop),
            kernel_size=(1, self.n), stride=(1, self.hop))
        return out.reshape(b, -1)[:, :t * self.hop]

    # features ------------------------------------------------------------------------------
    def erb_power(self, spec: torch.Tensor) -> torch.Tensor:
        p = spec.real ** 2 + spec.imag ** 2                       # [B,T,F]
        out = torch.zeros(*p.shape[:-1], self.nb_erb, dtype=p.dtype)
        out.index_add_(-1, self.band_of_bin, p)
        return out / torch.tensor(self.widths, dtype=p.dtype)

    def features(self, spec: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor]:
        """complex [B,T,F] -> feat_erb [B,1,T,nb_erb], feat_spec [B,2,T,nb_sv]."""
        a = self.alpha
        with torch.no_grad():
            e = 10 * torch.log10(self.erb_power(spec) + 1e-10)     # [B,T,E]
            b, t, nb = e.shape
            m = -60 - torch.arange(nb, dtype=torch.float32) * (30 / (nb - 1))
            m = m.expand(b, nb).clone()
            erb = torch.empty_like(e)
            z = spec[..., :self.nb_sv]
            mag = z.abs()
            u = 0.001 - torch.arange(self.nb_sv, dtype=torch.float32) * (0.0009 / (self.nb_sv - 1))
            u = u.expand(b, self.nb_sv).clone()
            us = torch.empty_like(mag)
            for i in range(t):
                m = m * a + e[:, i] * (1 - a)
                erb[:, i] = (e[:, i] - m) / 40
                u = mag[:, i] * (1 - a) + u * a
                us[:, i] = u
            zn = z / torch.sqrt(us)
            feat_spec = torch.stack([zn.real, zn.imag], dim=1)    # [B,2,T,nb_sv]
            return erb.unsqueeze(1), feat_spec

    # enhancement ---------------------------------------------------------------------------
    def enhance(self, spec: torch.Tensor, m: torch.Tensor, coefs: torch.Tensor) -> torch.Tensor:
        """Noisy spectrum [B,T,F], mask [B,1,T,nb_erb], coefficients [B,T,nb_sv,order*2] ->
        enhanced spectrum [B,T,F], frame-aligned with the input."""
        gains = m[:, 0][..., self.band_of_bin]                     # [B,T,F]
        masked = spec * gains
        b, t, _ = spec.shape
        order, la = self.sv_order, self.sv_lookahead
        low = spec[..., :self.nb_sv]                               # [B,T,nb_sv]
        padded = torch.nn.functional.pad(
            torch.view_as_real(low), (0, 0, 0, 0, order - 1 - la, la))
        padded = torch.view_as_complex(padded.contiguous())        # [B,T+order-1,nb_sv]
        win = padded.unfold(1, order, 1)                           # [B,T,nb_sv,order]
        w = coefs.reshape(b, t, self.nb_sv, order, 2)
        w = torch.complex(w[..., 0], w[..., 1])
        y_low = (win * w).sum(-1)
        return torch.cat([y_low, masked[..., self.nb_sv:]], dim=-1)
