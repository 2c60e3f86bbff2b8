"""Makes the inference engine's operator and variant test models with golden outputs.

    /usr/bin/python3 tools/nn-testmodels/make_models.py [--out platform/nn/tests/fixtures/ops]

Each model is a small PyTorch module exported to ONNX with the stream axis S dynamic. For a
fixed random input of 100 frames the script stores the full-sequence outputs that PyTorch
computes, in the golden format of the engine's tests: golden/manifest.json lists every tensor
(raw little-endian float32 file, shape, streaming axis) and every network (inputs, outputs and
the delay each output must have in the streaming form). Models under errors/ must be refused.
The output is deterministic: running the script again rewrites the same bytes.
"""

from __future__ import annotations

import argparse
import io
import json
import os
import warnings

import numpy as np
import onnx
import torch
import torch.nn as nn
import torch.nn.functional as F

FRAMES = 100


def randomise(model: nn.Module, seed: int) -> None:
    """Weights of unit-scale activations, and batch-norm statistics that matter."""
    g = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for mod in model.modules():
            if isinstance(mod, (nn.BatchNorm1d, nn.BatchNorm2d)):
                n = mod.num_features
                mod.running_mean.copy_(torch.randn(n, generator=g) * 0.2)
                mod.running_var.copy_(torch.rand(n, generator=g) * 0.5 + 0.75)
                mod.weight.copy_(torch.rand(n, generator=g) * 0.5 + 0.75)
                mod.bias.copy_(torch.randn(n, generator=g) * 0.1)
            elif isinstance(mod, (nn.GRU, nn.LSTM)):
                for name, p in mod.named_parameters():
                    if name.startswith("bias"):
                        p.copy_(torch.randn(p.shape, generator=g) * 0.2)


class ConvVariants(nn.Module):
    """Look-ahead by cropping, causal padding, batch norm, grouped and strided convolutions
    along frequency, a dilated causal convolution along S, a transposed convolution along
    frequency and a skip path with one more frame of look-ahead than the main path."""

    def __init__(self):
        super().__init__()
        self.conv0 = nn.Conv2d(1, 8, (3, 3), padding=(0, 1))
        self.bn0 = nn.BatchNorm2d(8)
        self.grouped = nn.Conv2d(8, 8, (1, 3), stride=(1, 2), padding=(0, 1), groups=4)
        self.dilated = nn.Conv2d(8, 8, (3, 1), dilation=(2, 1), bias=False)
        self.bn1 = nn.BatchNorm2d(8)
        self.up = nn.ConvTranspose2d(8, 4, (1, 3), stride=(1, 2), padding=(0, 1), output_padding=(0, 1))

    def forward(self, x):
        a = F.pad(x, (0, 0, -1, 1))                     # one frame of look-ahead
        a = F.pad(a, (0, 0, 2, 0))                      # causal padding for the kernel of 3
        b = F.relu(self.bn0(self.conv0(a)))             # [1, 8, S, 16]
        c = F.leaky_relu(self.grouped(b), 0.1)          # [1, 8, S, 8]
        d = self.bn1(self.dilated(F.pad(c, (0, 0, 4, 0))))
        out1 = torch.sigmoid(self.up(d))                # [1, 4, S, 16]
        out2 = d + F.pad(c, (0, 0, -1, 1))              # skip path one frame further ahead
        return out1, out2


class TimeTransposed(nn.Module):
    """A transposed convolution along S cropped to be causal, a causal 1-d convolution with
    dilation made by symmetric padding and cropping the end, and a slice that drops the first
    frame."""

    def __init__(self):
        super().__init__()
        self.convt = nn.ConvTranspose2d(4, 3, (3, 2), stride=(1, 2))
        self.conv1d = nn.Conv1d(6, 5, 3, dilation=2, padding=4)
        self.bn = nn.BatchNorm1d(5)

    def forward(self, x, y):
        s = x.shape[2]
        a = torch.tanh(self.convt(x)[:, :, :s])         # [1, 3, S, 16]
        b = self.bn(self.conv1d(y))[..., :-4]           # [1, 5, S]
        c = torch.sigmoid(y[:, :3, 1:] * 2.0)           # drops the first frame: one of delay
        return a, F.relu(b), c


class Recurrent(nn.Module):
    """Linear layers around a two-layer GRU and an LSTM, batch-first, and a second GRU in the
    sequence-first layout."""

    def __init__(self):
        super().__init__()
        self.inp = nn.Linear(12, 16)
        self.gru = nn.GRU(16, 20, num_layers=2, batch_first=True)
        self.lstm = nn.LSTM(20, 10, batch_first=True)
        self.out = nn.Linear(10, 6)
        self.gru2 = nn.GRU(12, 8)

    def forward(self, x):
        h = F.relu(self.inp(x))                          # [1, S, 16]
        h, _ = self.gru(h)
        h, _ = self.lstm(h)
        out1 = torch.sigmoid(self.out(h))               # [1, S, 6]
        y, _ = self.gru2(x.transpose(0, 1))              # [S, 1, 8]
        return out1, y.transpose(0, 1)


class MiscOps(nn.Module):
    """Transpose, Reshape, Split, Concat, Softplus, Clip, Pow, Sqrt, Div, reductions, Gather,
    Expand, Gemm, Sub, a bidirectional GRU that runs along frequency within each frame, and
    reflection padding with a strided slice along frequency, and Flatten."""

    def __init__(self):
        super().__init__()
        self.lin = nn.Linear(24, 8)
        self.fgru = nn.GRU(2, 4, bidirectional=True)

    def forward(self, x):
        y = x.permute(0, 2, 1, 3).reshape(1, -1, 24)    # [1, S, 24]
        a, b = torch.split(y, [10, 14], dim=-1)
        c = torch.cat([F.softplus(a), torch.clamp(b, -0.5, 0.5)], dim=-1)
        d = torch.sqrt(c.pow(2) + 1.0) / 2.0
        e = d.mean(-1, keepdim=True)
        f = d.amax(-1, keepdim=True)
        s = d.sum(-1, keepdim=True)
        g = d[..., [0, 3, 5]]
        h = d[..., 2]
        out1 = torch.cat([e, f, s, g, e.expand(-1, -1, 4)], dim=-1) - h.unsqueeze(-1) * 0.5
        out2 = F.leaky_relu(self.lin(d.squeeze(0)), 0.2)  # [S, 8] through Gemm
        z = x[0].permute(2, 1, 0)                        # [12, S, 2]: frequency as the sequence
        z, _ = self.fgru(z)                              # [12, S, 8]
        out3 = torch.tanh(z.mean(0))                     # [S, 8]
        out4 = F.pad(x, (2, 1, 0, 0), mode="reflect")[..., ::2] * 1.5  # [1, 2, S, 8]
        out5 = torch.flatten(x[0].permute(1, 0, 2), 1) + 0.5  # [S, 24] through Flatten
        return out1, out2, out3, out4, out5


class BidirTime(nn.Module):
    def __init__(self):
        super().__init__()
        self.gru = nn.GRU(4, 4, batch_first=True, bidirectional=True)

    def forward(self, x):
        return self.gru(x)[0]


class CumSum(nn.Module):
    def forward(self, x):
        return torch.cumsum(x, dim=1) * 2.0


class StrideTime(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(1, 2, (3, 1), stride=(2, 1))

    def forward(self, x):
        return self.conv(x)


class MeanTime(nn.Module):
    def forward(self, x):
        return x - x.mean(dim=1, keepdim=True)


def export(model: nn.Module, args, names_in, names_out, dynamic, opset, training=None) -> bytes:
    buf = io.BytesIO()
    kw = {}
    if training is not None:
        kw["training"] = training
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.onnx.export(model, args, buf, input_names=names_in, output_names=names_out,
                          dynamic_axes=dynamic, opset_version=opset, **kw)
    data = buf.getvalue()
    onnx.checker.check_model(onnx.load_from_string(data))
    return data


def main() -> None:
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.normpath(os.path.join(here, "..", ".."))
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", default=os.path.join(root, "platform/nn/tests/fixtures/ops"))
    out = ap.parse_args().out
    os.makedirs(os.path.join(out, "golden"), exist_ok=True)
    os.makedirs(os.path.join(out, "errors"), exist_ok=True)
    torch.manual_seed(0)
    rng = np.random.default_rng(11)

    manifest = {"format": "raw little-endian float32, row-major, one file per tensor",
                "frames": FRAMES, "seed": 11, "streaming_axis": {}, "tensors": {}, "networks": {}}

    def add_tensor(name: str, t: torch.Tensor, axis: int) -> None:
        arr = t.detach().numpy().astype("<f4")
        fname = name + ".f32"
        with open(os.path.join(out, "golden", fname), "wb") as f:
            f.write(arr.tobytes(order="C"))
        manifest["tensors"][name] = {"file": fname, "shape": list(arr.shape)}
        manifest["streaming_axis"][name] = axis

    # name, module, input shapes (with S at frames), input S axes, output names, output S axes,
    # output delays, opset, export training mode. conv_variants' out2 crops its skip path after
    # the input: its last frame depends on padding after the sequence's end.
    tails = {"conv_variants.out2": 1}
    preserve = torch.onnx.TrainingMode.PRESERVE
    models = [
        ("conv_variants", ConvVariants(), [[1, 1, FRAMES, 16]], [2], ["out1", "out2"], [2, 2], [1, 2], 13, preserve),
        ("time_transposed", TimeTransposed(), [[1, 4, FRAMES, 8], [1, 6, FRAMES]], [2, 2], ["out1", "out2", "out3"], [2, 2, 2], [0, 0, 1], 17, preserve),
        ("recurrent", Recurrent(), [[1, FRAMES, 12]], [1], ["out1", "out2"], [1, 1], [0, 0], 14, None),
        ("misc_ops13", MiscOps(), [[1, 2, FRAMES, 12]], [2], ["out1", "out2", "out3", "out4", "out5"], [1, 0, 0, 2, 0], [0, 0, 0, 0, 0], 13, None),
        ("misc_ops17", MiscOps(), [[1, 2, FRAMES, 12]], [2], ["out1", "out2", "out3", "out4", "out5"], [1, 0, 0, 2, 0], [0, 0, 0, 0, 0], 17, None),
    ]
    for k, (name, mod, shapes, axes, outs, out_axes, delays, opset, training) in enumerate(models):
        randomise(mod, 100 + k)
        mod.eval()
        inputs = [torch.from_numpy(rng.standard_normal(s).astype(np.float32)) for s in shapes]
        in_names = [f"x{i}" for i in range(len(inputs))]
        dynamic = {n: {a: "S"} for n, a in zip(in_names, axes)}
        dynamic.update({o: {a: "S"} for o, a in zip(outs, out_axes)})
        data = export(mod, tuple(inputs), in_names, outs, dynamic, opset, training)
        with open(os.path.join(out, name + ".onnx"), "wb") as f:
            f.write(data)
        with torch.no_grad():
            results = mod(*inputs)
        for n, t, a in zip(in_names, inputs, axes):
            add_tensor(f"{name}.{n}", t, a)
        for n, t, a in zip(outs, results, out_axes):
            add_tensor(f"{name}.{n}", t, a)
        manifest["networks"][name + ".onnx"] = {
            "inputs": [f"{name}.{n}" for n in in_names],
            "outputs": [f"{name}.{n}" for n in outs],
            "delay": {f"{name}.{n}": d for n, d in zip(outs, delays)},
            "tail": {f"{name}.{n}": tails[f"{name}.{n}"] for n in outs if f"{name}.{n}" in tails},
        }

    errors = [
        ("bidirectional_time", BidirTime(), [1, 10, 4], 1),
        ("cumsum", CumSum(), [1, 10, 4], 1),
        ("stride_time", StrideTime(), [1, 1, 10, 4], 2),
        ("mean_time", MeanTime(), [1, 10, 4], 1),
    ]
    for name, mod, shape, axis in errors:
        mod.eval()
        x = torch.zeros(shape)
        data = export(mod, (x,), ["x"], ["y"], {"x": {axis: "S"}}, 14)
        with open(os.path.join(out, "errors", name + ".onnx"), "wb") as f:
            f.write(data)

    with open(os.path.join(out, "golden", "manifest.json"), "w") as f:
        json.dump(manifest, f, indent=1, sort_keys=True)
        f.write("\n")


if __name__ == "__main__":
    main()
