"""The De-music separator: a SieveNet3 model with look-ahead, started from the speech model.

The separator runs once, offline, over a whole music file (the launcher's script), so it can
afford to wait for the future: `LOOKAHEAD` frames of convolution and deep-filter look-ahead
(60 ms at 48 kHz with hop 480), where the live model has 2. The sizes are the speech model's
(the GRU widths that a one-core separation at 10x real time allows), so every weight of the
speech model has a place in the separator and a short leg starts from a working model:

- the first convolutions of both encoder paths get LOOKAHEAD + 1 time taps in place of 3, over
  the input frames t .. t + LOOKAHEAD (the encoder's input shift is LOOKAHEAD frames); the
  speech model's three taps (frames t .. t + 2) go to the first three, the new ones start at 0;
- the deep filter gets LOOKAHEAD + 3 taps, frames t - 2 .. t + LOOKAHEAD; the speech model's
  five (t - 2 .. t + 2) go to the first five, the new ones start at 0, and the pass-through
  1 + 0i sits on the tap of frame t itself (tap 2);

so before any training the separator gives the speech model's output exactly (checked by
test_separator.py). libsieve reads the look-ahead from config.ini (conv_lookahead and
sv_lookahead both LOOKAHEAD): it applies the mask and the filter to frame t - LOOKAHEAD and its
output lags its input by fft_size - hop_size + LOOKAHEAD x hop_size samples (3,360).
"""

from __future__ import annotations

import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sievenet import ModelConfig, SieveNet, SHIPPED  # noqa: E402

LOOKAHEAD = 6
PAST_TAPS = 2   # deep-filter taps before the output frame, as in the speech model


def separator_config(lookahead: int = LOOKAHEAD, base: dict | None = None) -> ModelConfig:
    sizes = dict(SHIPPED if base is None else base)
    return ModelConfig(**sizes, conv_lookahead=lookahead, conv_kernel_t=lookahead + 1,
                       sv_lookahead=lookahead, sv_order=lookahead + 1 + PAST_TAPS)


def identity_tap(cfg: ModelConfig) -> int:
    """Index of the output frame's own tap among the deep filter's (oldest first)."""
    return cfg.sv_order - 1 - cfg.sv_lookahead


def build(cfg: ModelConfig | None = None) -> SieveNet:
    """The separator, with its pass-through tap on the output frame."""
    cfg = cfg or separator_config()
    model = SieveNet(cfg)
    if cfg.sv_residual:
        ident = torch.zeros(cfg.sv_order, 2)
        ident[identity_tap(cfg), 0] = 1.0
        model.sv_dec.identity.copy_(ident.reshape(-1))
    return model


def delay_samples(cfg: ModelConfig) -> int:
    """Samples by which libsieve's output lags its input with this model."""
    return cfg.fft_size - cfg.hop_size + max(cfg.conv_lookahead, cfg.sv_lookahead) * cfg.hop_size


def _copy_time_taps(dst: torch.Tensor, src: torch.Tensor) -> None:
    """Convolution kernel [out, in, kt, kf]: the source's taps on the first time taps."""
    dst.zero_()
    dst[:, :, :src.shape[2]] = src


def _copy_filter_rows(dst: torch.Tensor, src: torch.Tensor, nb_sv: int, src_order: int,
                      dst_order: int) -> None:
    """Rows (or channels) laid out [bin][tap][re, im] (bin omitted when nb_sv is 0)."""
    dst.zero_()
    bins = max(1, nb_sv)
    s = src.reshape(bins, src_order, 2, *src.shape[1:])
    d = dst.view(bins, dst_order, 2, *dst.shape[1:])
    d[:, :src_order] = s


def init_from_speech(model: SieveNet, state: dict, speech_cfg: ModelConfig) -> list[str]:
    """Loads the speech model's weights (a state dict) into the separator where they fit;
    returns the names of the tensors that were mapped rather than copied."""
    cfg = model.cfg
    first = cfg.conv_lookahead - (cfg.conv_kernel_t - 1)
    if (speech_cfg.conv_lookahead - (speech_cfg.conv_kernel_t - 1) != first
            or speech_cfg.conv_kernel_t > cfg.conv_kernel_t or speech_cfg.sv_order > cfg.sv_order):
        raise ValueError("the separator must see the speech model's frames and more")
    if identity_tap(cfg) != speech_cfg.sv_order - 1 - speech_cfg.sv_lookahead:
        raise ValueError("the deep filters' past taps differ")
    own = model.state_dict()
    mapped = []
    order_s, order_d = speech_cfg.sv_order, cfg.sv_order
    with torch.no_grad():
        for name, dst in own.items():
            src = state[name].float() if state[name].is_floating_point() else state[name]
            if name.endswith("identity"):
                continue  # built for the separator's taps
            if src.shape == dst.shape:
                dst.copy_(src)
                continue
            mapped.append(name)
            if name in ("enc.erb_conv0.conv.weight", "enc.sv_conv0.conv.weight"):
                _copy_time_taps(dst, src)
            elif name in ("sv_dec.fc.weight", "sv_dec.fc.bias"):
                _copy_filter_rows(dst, src, cfg.nb_sv, order_s, order_d)
            elif name.startswith("sv_dec.path."):
                # output channels [tap][re, im]; new channels give 0 (zero scale and offset)
                _copy_filter_rows(dst, src, 0, order_s, order_d)
                if name.endswith("running_var"):
                    dst[2 * order_s:] = 1.0
            else:
                raise ValueError(f"{name}: {tuple(src.shape)} has no place in {tuple(dst.shape)}")
    model.load_state_dict(own)
    return mapped


def from_speech_weights(path: str, cfg: ModelConfig | None = None) -> SieveNet:
    """The separator started from a speech model's weights file (train.py / export.py form)."""
    ckpt = torch.load(path, map_location="cpu")
    model = build(cfg)
    init_from_speech(model, ckpt["state"], ModelConfig(**ckpt["config"]))
    return model


def load(path: str) -> SieveNet:
    """A separator from its weights file or leg state ({"config", "state"})."""
    ckpt = torch.load(path, map_location="cpu")
    model = SieveNet(ModelConfig(**ckpt["config"]))
    model.load_state_dict({k: v.float() if v.is_floating_point() else v
                           for k, v in ckpt["state"].items()})
    return model
