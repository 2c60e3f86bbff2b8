"""SieveNet3: the three-network deep-filtering model (encoder, ERB decoder, deep-filter decoder).

The networks work on the library's per-frame features along a streaming time axis S:

    encoder      feat_erb [K,1,S,nb_erb], feat_spec [K,2,S,nb_sv]
                 -> e0 [K,C,S,nb_erb], e1 [K,C,S,nb_erb/2], e2 [K,C,S,nb_erb/4],
                    e3 [K,C,S,nb_erb/4], emb [K,S,C*nb_erb/4], c0 [K,C,S,nb_sv], lsnr [K,S,1]
    erb decoder  emb, e3, e2, e1, e0 -> m [K,1,S,nb_erb]       (sigmoid gains per ERB band)
    sv decoder   emb, c0 -> coefs [K,S,nb_sv,sv_order*2]       (tanh-bounded complex taps)

Every operation along S is causal except one shift at the encoder's input, which gives the
whole model a look-ahead of `conv_lookahead` frames: output frame t is computed from input
frames up to t + conv_lookahead.

Two helpers export to plain ONNX operators with constant attributes and inputs (a Pad with
constant pads, a Reshape with a constant target using 0 for "keep this axis"), so the graphs
carry no Shape/Gather/Concat chains.
"""

from __future__ import annotations

import configparser
from dataclasses import dataclass, field, asdict

import torch
from torch import nn
import torch.nn.functional as F


# --------------------------------------------------------------------------------------------
# Configuration

@dataclass
class ModelConfig:
    # signal settings ([sv])
    sr: int = 48000
    fft_size: int = 960
    hop_size: int = 480
    nb_erb: int = 32
    nb_sv: int = 96
    min_nb_erb_freqs: int = 2
    sv_order: int = 5
    sv_lookahead: int = 2
    norm_tau: float = 1.0
    lsnr_min: float = -15.0
    lsnr_max: float = 35.0
    # network settings ([sievenet])
    conv_lookahead: int = 2
    conv_ch: int = 16
    conv_kernel_t: int = 3       # time taps of the first convolutions (causal)
    emb_hidden_dim: int = 64     # width of the encoder's GRU
    emb_num_layers: int = 1
    erb_hidden_dim: int = 64     # width of the ERB decoder's GRU
    erb_num_layers: int = 1
    sv_hidden_dim: int = 64      # width of the deep-filter decoder's GRU
    sv_num_layers: int = 1
    sv_pathway_kernel_t: int = 3  # time taps of the c0 pathway (causal)
    sv_residual: bool = False    # coefficients = identity tap + tanh(...), pass-through at zero
    # training settings ([train])
    model: str = "sievenet3"
    extra_train: dict = field(default_factory=dict)

    @property
    def emb_dim(self) -> int:
        return self.conv_ch * self.nb_erb // 4

    def to_ini(self) -> str:
        cp = configparser.ConfigParser()
        cp.optionxform = str
        cp["train"] = {"model": self.model, **{k: str(v) for k, v in self.extra_train.items()}}
        cp["sv"] = {
            "sr": str(self.sr),
            "fft_size": str(self.fft_size),
            "hop_size": str(self.hop_size),
            "nb_erb": str(self.nb_erb),
            "nb_sv": str(self.nb_sv),
            "min_nb_erb_freqs": str(self.min_nb_erb_freqs),
            "sv_order": str(self.sv_order),
            "sv_lookahead": str(self.sv_lookahead),
            "norm_tau": fmt_real(self.norm_tau),
            "lsnr_min": fmt_real(self.lsnr_min),
            "lsnr_max": fmt_real(self.lsnr_max),
            "pad_mode": "input_specf",
        }
        cp["sievenet"] = {
            "conv_lookahead": str(self.conv_lookahead),
            "conv_ch": str(self.conv_ch),
            "conv_kernel_t": str(self.conv_kernel_t),
            "emb_hidden_dim": str(self.emb_hidden_dim),
            "emb_num_layers": str(self.emb_num_layers),
            "erb_hidden_dim": str(self.erb_hidden_dim),
            "erb_num_layers": str(self.erb_num_layers),
            "sv_hidden_dim": str(self.sv_hidden_dim),
            "sv_num_layers": str(self.sv_num_layers),
            "sv_pathway_kernel_t": str(self.sv_pathway_kernel_t),
        }
        if self.sv_residual:
            cp["sievenet"]["sv_residual"] = "1"
        import io
        out = io.StringIO()
        cp.write(out)
        return out.getvalue()


def fmt_real(v: float) -> str:
    return repr(float(v)) if float(v) != int(v) else str(int(v))


# --------------------------------------------------------------------------------------------
# Export-friendly helpers

class _ConstPad(torch.autograd.Function):
    @staticmethod
    def forward(ctx, x, pads):  # pads in torch order: last axis first, (begin, end) pairs
        ctx.pads = pads
        return F.pad(x, pads)

    @staticmethod
    def backward(ctx, g):
        # The adjoint of zero padding (or cropping) is the opposite crop (or zero padding).
        return F.pad(g, tuple(-p for p in ctx.pads)), None

    @staticmethod
    def symbolic(g, x, pads):
        rank = 4
        begins = [0] * rank
        ends = [0] * rank
        for i in range(len(pads) // 2):
            axis = rank - 1 - i
            begins[axis] = pads[2 * i]
            ends[axis] = pads[2 * i + 1]
        const = g.op("Constant", value_t=torch.tensor(begins + ends, dtype=torch.int64))
        return g.op("Pad", x, const, mode_s="constant")


def const_pad(x: torch.Tensor, pads: tuple[int, ...]) -> torch.Tensor:
    """Zero padding (negative values crop) of a 4-D tensor, exported as one Pad node."""
    assert x.dim() == 4
    return _ConstPad.apply(x, tuple(int(p) for p in pads))


class _ConstReshape(torch.autograd.Function):
    @staticmethod
    def forward(ctx, x, shape):
        ctx.in_shape = x.shape
        target = [x.shape[i] if s == 0 else s for i, s in enumerate(shape)]
        return x.reshape(target)

    @staticmethod
    def backward(ctx, g):
        return g.reshape(ctx.in_shape), None

    @staticmethod
    def symbolic(g, x, shape):
        const = g.op("Constant", value_t=torch.tensor(list(shape), dtype=torch.int64))
        return g.op("Reshape", x, const)


def const_reshape(x: torch.Tensor, shape: tuple[int, ...]) -> torch.Tensor:
    """Reshape whose target uses 0 for "keep this axis" and -1 for "the rest" (ONNX rules)."""
    return _ConstReshape.apply(x, tuple(int(s) for s in shape))


# --------------------------------------------------------------------------------------------
# Blocks

class CausalConv(nn.Module):
    """Conv2d over [K,C,S,F] that is causal along S (kt-1 past frames padded with zeros),
    padded symmetrically along F, with optional frequency stride and groups, batch
    normalisation and ReLU."""

    def __init__(self, cin, cout, kt, kf, stride_f=1, groups=1, bn=True, act=True, bias=None):
        super().__init__()
        self.kt, self.kf = kt, kf
        self.pad_f = (kf - 1) // 2 if stride_f == 1 else (kf - 1) // 2
        if bias is None:
            bias = not bn
        self.conv = nn.Conv2d(cin, cout, (kt, kf), stride=(1, stride_f), groups=groups, bias=bias)
        self.bn = nn.BatchNorm2d(cout) if bn else None
        self.act = act

    def forward(self, x):
        if self.kt > 1 or self.pad_f > 0:
            x = const_pad(x, (self.pad_f, self.pad_f, self.kt - 1, 0))
        x = self.conv(x)
        if self.bn is not None:
            x = self.bn(x)
        return F.relu(x) if self.act else x


class SeparableConv(nn.Module):
    """Depth-wise frequency convolution (optionally strided) followed by a point-wise mix."""

    def __init__(self, ch, kf=3, stride_f=1, pad_f=1):
        super().__init__()
        self.pad_f = pad_f
        self.depth = nn.Conv2d(ch, ch, (1, kf), stride=(1, stride_f), groups=ch, bias=False)
        self.point = nn.Conv2d(ch, ch, 1, bias=False)
        self.bn = nn.BatchNorm2d(ch)

    def forward(self, x):
        if self.pad_f:
            x = const_pad(x, (self.pad_f, self.pad_f, 0, 0))
        return F.relu(self.bn(self.point(self.depth(x))))


class SeparableUp(nn.Module):
    """Depth-wise transposed convolution that doubles the frequency axis, then a point-wise mix."""

    def __init__(self, ch):
        super().__init__()
        self.depth = nn.ConvTranspose2d(ch, ch, (1, 4), stride=(1, 2), padding=(0, 1), groups=ch,
                                        bias=False)
        self.point = nn.Conv2d(ch, ch, 1, bias=False)
        self.bn = nn.BatchNorm2d(ch)

    def forward(self, x):
        return F.relu(self.bn(self.point(self.depth(x))))


class GruBlock(nn.Module):
    """Linear -> ReLU -> GRU stack over [K,S,in], with a skip of the input projection."""

    def __init__(self, din, hidden, layers):
        super().__init__()
        self.inp = nn.Linear(din, hidden)
        self.gru = nn.GRU(hidden, hidden, num_layers=layers, batch_first=True)

    def forward(self, x):
        x = F.relu(self.inp(x))
        y, _ = self.gru(x)
        return y + x


# --------------------------------------------------------------------------------------------
# The three networks

class Encoder(nn.Module):
    def __init__(self, cfg: ModelConfig):
        super().__init__()
        c = cfg.conv_ch
        self.cfg = cfg
        self.erb_conv0 = CausalConv(1, c, cfg.conv_kernel_t, 3)
        self.erb_conv1 = SeparableConv(c, 3, stride_f=2)
        self.erb_conv2 = SeparableConv(c, 3, stride_f=2)
        self.erb_conv3 = SeparableConv(c, 3, stride_f=1)
        self.sv_conv0 = CausalConv(2, c, cfg.conv_kernel_t, 3)
        self.sv_conv1 = SeparableConv(c, 3, stride_f=2)           # nb_sv -> nb_sv/2
        self.sv_conv2 = SeparableConv(c, 3, stride_f=2)           # -> nb_sv/4
        # -> nb_erb/4 bins, so that the deep-filter path has the shape of e3
        f_in = cfg.nb_sv // 4
        f_out = cfg.nb_erb // 4
        k = f_in - 3 * (f_out - 1) if f_in >= 3 * f_out else 1
        stride = 3 if f_in >= 3 * f_out else max(1, f_in // f_out)
        self.sv_conv3 = SeparableConv(c, kf=k, stride_f=stride, pad_f=0)
        self.emb_gru = GruBlock(cfg.emb_dim, cfg.emb_hidden_dim, cfg.emb_num_layers)
        self.emb_out = nn.Linear(cfg.emb_hidden_dim, cfg.emb_dim)
        self.lsnr_fc = nn.Linear(cfg.emb_dim, 1)
        self.lsnr_scale = cfg.lsnr_max - cfg.lsnr_min
        self.lsnr_offset = cfg.lsnr_min

    def forward(self, feat_erb, feat_spec):
        la = self.cfg.conv_lookahead
        if la > 0:
            # Look-ahead: frame t sees the features of frame t + la.
            feat_erb = const_pad(feat_erb, (0, 0, -la, la))
            feat_spec = const_pad(feat_spec, (0, 0, -la, la))
        e0 = self.erb_conv0(feat_erb)
        e1 = self.erb_conv1(e0)
        e2 = self.erb_conv2(e1)
        e3 = self.erb_conv3(e2)
        c0 = self.sv_conv0(feat_spec)
        c1 = self.sv_conv1(c0)
        c2 = self.sv_conv2(c1)
        c3 = self.sv_conv3(c2)
        x = (e3 + c3).permute(0, 2, 1, 3)                         # [K,S,C,F/4]
        x = const_reshape(x, (0, 0, -1))                          # [K,S,emb_dim]
        x = self.emb_gru(x)
        emb = F.relu(self.emb_out(x))
        lsnr = torch.sigmoid(self.lsnr_fc(emb)) * self.lsnr_scale + self.lsnr_offset
        return e0, e1, e2, e3, emb, c0, lsnr


class ErbDecoder(nn.Module):
    def __init__(self, cfg: ModelConfig):
        super().__init__()
        c = cfg.conv_ch
        self.cfg = cfg
        self.gru = GruBlock(cfg.emb_dim, cfg.erb_hidden_dim, cfg.erb_num_layers)
        self.fc = nn.Linear(cfg.erb_hidden_dim, cfg.emb_dim)
        self.path3 = nn.Conv2d(c, c, 1)
        self.path2 = nn.Conv2d(c, c, 1)
        self.path1 = nn.Conv2d(c, c, 1)
        self.path0 = nn.Conv2d(c, c, 1)
        self.conv3 = SeparableConv(c, 3)
        self.conv2 = SeparableConv(c, 3)
        self.up1 = SeparableUp(c)
        self.up0 = SeparableUp(c)
        self.out = CausalConv(c, 1, 1, 3, bn=False, act=False, bias=True)

    def forward(self, emb, e3, e2, e1, e0):
        c = self.cfg.conv_ch
        x = F.relu(self.fc(self.gru(emb)))                        # [K,S,emb_dim]
        x = const_reshape(x, (0, 0, c, -1)).permute(0, 2, 1, 3)   # [K,C,S,F/4]
        x = self.conv3(x + self.path3(e3))                        # F/4
        x = self.conv2(x + self.path2(e2))                          # F/4
        x = self.up1(x)                                           # F/2
        x = self.up0(x + self.path1(e1))                          # F
        m = torch.sigmoid(self.out(x + self.path0(e0)))           # [K,1,S,F]
        return m


class SvDecoder(nn.Module):
    def __init__(self, cfg: ModelConfig):
        super().__init__()
        c = cfg.conv_ch
        self.cfg = cfg
        self.out_ch = cfg.sv_order * 2
        self.gru = GruBlock(cfg.emb_dim, cfg.sv_hidden_dim, cfg.sv_num_layers)
        self.skip = nn.Linear(cfg.emb_dim, cfg.sv_hidden_dim, bias=False)
        self.fc = nn.Linear(cfg.sv_hidden_dim, cfg.nb_sv * self.out_ch)
        self.path = CausalConv(c, self.out_ch, cfg.sv_pathway_kernel_t, 1, bn=True, act=False)
        if cfg.sv_residual:
            # 1 + 0i on the tap of the output frame itself: the filter starts as pass-through
            # and the tanh head learns the correction.
            ident = torch.zeros(cfg.sv_order, 2)
            ident[cfg.sv_lookahead, 0] = 1.0
            self.register_buffer("identity", ident.reshape(-1))
        else:
            self.identity = None

    def forward(self, emb, c0):
        x = self.gru(emb) + self.skip(emb)                        # [K,S,H]
        x = const_reshape(self.fc(x), (0, 0, self.cfg.nb_sv, -1))  # [K,S,nb_sv,2*order]
        p = self.path(c0).permute(0, 2, 3, 1)                     # [K,S,nb_sv,2*order]
        coefs = torch.tanh(x + p)
        if self.identity is not None:
            coefs = coefs + self.identity
        return coefs


class SieveNet(nn.Module):
    def __init__(self, cfg: ModelConfig):
        super().__init__()
        self.cfg = cfg
        self.enc = Encoder(cfg)
        self.erb_dec = ErbDecoder(cfg)
        self.sv_dec = SvDecoder(cfg)

    def forward(self, feat_erb, feat_spec):
        e0, e1, e2, e3, emb, c0, lsnr = self.enc(feat_erb, feat_spec)
        m = self.erb_dec(emb, e3, e2, e1, e0)
        coefs = self.sv_dec(emb, c0)
        return m, coefs, lsnr


def count_params(model: nn.Module) -> int:
    return sum(p.numel() for p in model.parameters())


# Sizes. SMALL is the test model (two GRU layers in the ERB decoder, so both the one-layer and
# the stacked form are exported); TINY serves the library's behaviour fixtures; SHIPPED is the
# model the plug-in carries (about two million weights).
SMALL = dict(conv_ch=16, emb_hidden_dim=32, erb_hidden_dim=32, erb_num_layers=2, sv_hidden_dim=32)
TINY = dict(conv_ch=8, emb_hidden_dim=16, erb_hidden_dim=16, sv_hidden_dim=16)
SHIPPED = dict(conv_ch=64, emb_hidden_dim=256, emb_num_layers=1, erb_hidden_dim=256,
               erb_num_layers=1, sv_hidden_dim=256, sv_num_layers=1, sv_residual=True)
