"""Exports a SieveNet3 model: the three ONNX networks, config.ini, version.txt, the model
archive and, optionally, golden data.

    /usr/bin/python3 tools/modelmaker/export.py --size small --seed 1 \
        --out-dir DIR --archive FILE.tar.gz [--golden DIR] [--lsnr-const DB]
    /usr/bin/python3 tools/modelmaker/export.py --checkpoint model.pt --archive FILE.tar.gz

See tools/modelmaker/README.md.
"""

from __future__ import annotations

import argparse
import io
import json
import math
import os
import sys
import tarfile
import tempfile
import warnings

import numpy as np
import onnx
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sievenet import SieveNet, ModelConfig, SMALL, TINY, SHIPPED, count_params  # noqa: E402

SIZES = {"small": SMALL, "tiny": TINY, "shipped": SHIPPED}
OPSET = 14
ENC_OUTPUTS = ["e0", "e1", "e2", "e3", "emb", "c0", "lsnr"]
ERB_INPUTS = ["emb", "e3", "e2", "e1", "e0"]
SV_INPUTS = ["emb", "c0"]


def randomise(model: SieveNet, seed: int) -> None:
    """Gives an untrained model weights that make every path matter: default initialisation
    plus non-trivial batch-norm statistics and GRU biases."""
    g = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for mod in model.modules():
            if isinstance(mod, (torch.nn.Conv2d, torch.nn.ConvTranspose2d, torch.nn.Linear)):
                # Normal weights of variance 1/fan_in keep activations near unit scale without
                # saturating the sigmoid and tanh heads.
                fan_in, _ = torch.nn.init._calculate_fan_in_and_fan_out(mod.weight)
                mod.weight.copy_(torch.randn(mod.weight.shape, generator=g)
                                 * math.sqrt(1.0 / fan_in))
                if mod.bias is not None:
                    mod.bias.copy_(torch.randn(mod.bias.shape, generator=g) * 0.1)
            elif isinstance(mod, torch.nn.BatchNorm2d):
                n = mod.num_features
                mod.running_mean.copy_(torch.randn(n, generator=g) * 0.1)
                mod.running_var.copy_(torch.rand(n, generator=g) * 0.5 + 0.75)
                mod.weight.copy_(torch.rand(n, generator=g) * 0.5 + 0.75)
                mod.bias.copy_(torch.randn(n, generator=g) * 0.1)
            elif isinstance(mod, torch.nn.GRU):
                for name, p in mod.named_parameters():
                    if name.startswith("bias"):
                        p.copy_(torch.randn(p.shape, generator=g) * 0.1)


# A pre-activation of +-30 saturates sigmoid and tanh to exactly 1 or 0 after rounding to
# float32 (1 - 9e-14 rounds to 1; 9e-14 times the lsnr range vanishes against the offset), and
# no exp() of it overflows in float32.
SATURATE = 30.0


def set_constant_lsnr(model: SieveNet, value: float) -> None:
    """Makes the lsnr head give `value` dB exactly on every frame: the head's weights are zero,
    its bias saturates the sigmoid (or is zero for the middle of the range), and the head's
    bounds are moved so that the saturated end is `value`."""
    enc = model.enc
    lo, hi = model.cfg.lsnr_min, model.cfg.lsnr_max
    mid = (lo + hi) / 2
    with torch.no_grad():
        enc.lsnr_fc.weight.zero_()
        if value == mid:
            enc.lsnr_fc.bias.fill_(0.0)
        elif value >= hi:
            enc.lsnr_fc.bias.fill_(SATURATE)        # sigmoid -> 1: lsnr = offset + scale
            hi = value
        elif value <= lo:
            enc.lsnr_fc.bias.fill_(-SATURATE)       # sigmoid -> 0: lsnr = offset
            lo = value
        else:
            raise ValueError("constant lsnr must be the middle of the range or outside it")
    enc.lsnr_scale = hi - lo
    enc.lsnr_offset = lo
    model.cfg.lsnr_min, model.cfg.lsnr_max = lo, hi


def set_identity_decoders(model: SieveNet, tap: int, coef=(1.0, 0.0)) -> None:
    """Makes the ERB decoder's mask exactly 1 and the deep filter a single tap: coefficient `tap`
    (0 = oldest frame of the filter's window) is `coef` (each part 1, -1 or 0) in every bin, the
    other taps are 0."""
    with torch.no_grad():
        out = model.erb_dec.out.conv
        out.weight.zero_()
        out.bias.fill_(SATURATE)
        dec = model.sv_dec
        dec.fc.weight.zero_()
        bias = torch.zeros(model.cfg.nb_sv, model.cfg.sv_order, 2)
        bias[:, tap, 0] = SATURATE * coef[0]
        bias[:, tap, 1] = SATURATE * coef[1]
        dec.fc.bias.copy_(bias.reshape(-1))
        path = dec.path
        path.conv.weight.zero_()
        path.bn.running_mean.zero_()
        path.bn.bias.zero_()


def _export(module, args, input_names, output_names, dynamic, path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.onnx.export(module, args, path, input_names=input_names, output_names=output_names,
                          dynamic_axes=dynamic, opset_version=OPSET, do_constant_folding=True)
    m = onnx.load(path)
    onnx.checker.check_model(m)
    return m


def export_networks(model: SieveNet, out_dir: str) -> dict[str, bytes]:
    """Writes enc.onnx, erb_dec.onnx and sv_dec.onnx with K and S dynamic."""
    cfg = model.cfg
    model.eval()
    k, s = 1, 10
    feat_erb = torch.zeros(k, 1, s, cfg.nb_erb)
    feat_spec = torch.zeros(k, 2, s, cfg.nb_sv)
    with torch.no_grad():
        e0, e1, e2, e3, emb, c0, lsnr = model.enc(feat_erb, feat_spec)
    ks4 = {0: "K", 2: "S"}
    ks3 = {0: "K", 1: "S"}
    axes = {"feat_erb": ks4, "feat_spec": ks4, "e0": ks4, "e1": ks4, "e2": ks4, "e3": ks4,
            "emb": ks3, "c0": ks4, "lsnr": ks3, "m": ks4, "coefs": ks3}
    os.makedirs(out_dir, exist_ok=True)
    files = {}
    for name, mod, args, ins, outs in (
            ("enc.onnx", model.enc, (feat_erb, feat_spec), ["feat_erb", "feat_spec"], ENC_OUTPUTS),
            ("erb_dec.onnx", model.erb_dec, (emb, e3, e2, e1, e0), ERB_INPUTS, ["m"]),
            ("sv_dec.onnx", model.sv_dec, (emb, c0), SV_INPUTS, ["coefs"])):
        path = os.path.join(out_dir, name)
        _export(mod, args, ins, outs, {n: axes[n] for n in ins + outs}, path)
        with open(path, "rb") as f:
            files[name] = f.read()
    return files


def op_summary(onnx_bytes: bytes) -> dict[str, int]:
    m = onnx.load_from_string(onnx_bytes)
    ops: dict[str, int] = {}
    for n in m.graph.node:
        ops[n.op_type] = ops.get(n.op_type, 0) + 1
    return ops


def write_archive(path: str, members: dict[str, bytes]) -> None:
    """gzip-compressed tar with the members in the given order, fixed times and owners, so the
    same model always packs to the same bytes."""
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        for name, data in members.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mtime = 0
            info.mode = 0o644
            info.uname = info.gname = ""
            tar.addfile(info, io.BytesIO(data))
    import gzip
    with open(path, "wb") as f:
        with gzip.GzipFile(filename="", mode="wb", fileobj=f, mtime=0, compresslevel=9) as gz:
            gz.write(raw.getvalue())


def model_members(model: SieveNet, out_dir: str, version: str | None) -> dict[str, bytes]:
    files = export_networks(model, out_dir)
    ini = model.cfg.to_ini().encode()
    with open(os.path.join(out_dir, "config.ini"), "wb") as f:
        f.write(ini)
    members = dict(files)
    members["config.ini"] = ini
    if version is not None:
        v = (version + "\n").encode()
        with open(os.path.join(out_dir, "version.txt"), "wb") as f:
            f.write(v)
        members["version.txt"] = v
    return members


# --------------------------------------------------------------------------------------------
# Golden data

def write_golden(model: SieveNet, golden_dir: str, frames: int, seed: int) -> dict:
    """Full-sequence outputs of every network for one fixed random input sequence.

    Inputs are drawn in the range of the library's features: feat_erb about N(0, 0.5), feat_spec
    about N(0, 1); the decoders are fed the encoder's full-sequence outputs."""
    cfg = model.cfg
    model.eval()
    g = torch.Generator().manual_seed(seed)
    feat_erb = torch.randn(1, 1, frames, cfg.nb_erb, generator=g) * 0.5
    feat_spec = torch.randn(1, 2, frames, cfg.nb_sv, generator=g)
    with torch.no_grad():
        enc_out = model.enc(feat_erb, feat_spec)
        named = dict(zip(ENC_OUTPUTS, enc_out))
        m = model.erb_dec(*[named[n] for n in ERB_INPUTS])
        coefs = model.sv_dec(*[named[n] for n in SV_INPUTS])
    tensors = {"feat_erb": feat_erb, "feat_spec": feat_spec, **named, "m": m, "coefs": coefs}
    os.makedirs(golden_dir, exist_ok=True)
    entries = {}
    for index, (name, t) in enumerate(tensors.items()):
        arr = t.detach().numpy().astype("<f4")
        fname = f"tensor{index:02d}.f32"
        arr.tofile(os.path.join(golden_dir, fname))
        entries[name] = {"file": fname, "shape": list(arr.shape)}
    la = cfg.conv_lookahead
    manifest = {
        "format": "raw little-endian float32, row-major, one file per tensor",
        "frames": frames,
        "seed": seed,
        "streaming_axis": {"feat_erb": 2, "feat_spec": 2, "e0": 2, "e1": 2, "e2": 2, "e3": 2,
                           "emb": 1, "c0": 2, "lsnr": 1, "m": 2, "coefs": 1},
        "tensors": entries,
        "networks": {
            "enc.onnx": {"inputs": ["feat_erb", "feat_spec"], "outputs": ENC_OUTPUTS,
                         "delay": {n: la for n in ENC_OUTPUTS}},
            "erb_dec.onnx": {"inputs": ERB_INPUTS, "outputs": ["m"], "delay": {"m": 0}},
            "sv_dec.onnx": {"inputs": SV_INPUTS, "outputs": ["coefs"], "delay": {"coefs": 0}},
        },
    }
    with open(os.path.join(golden_dir, "manifest.json"), "w") as f:
        f.write(dump_manifest(manifest))
    return manifest


def dump_manifest(manifest: dict) -> str:
    """JSON with one line per tensor and per network, easy to read and to diff."""
    lines = ["{"]
    top = list(manifest.items())
    for i, (key, value) in enumerate(top):
        comma = "," if i + 1 < len(top) else ""
        if isinstance(value, dict) and key in ("tensors", "networks"):
            lines.append(f'  "{key}": {{')
            items = list(value.items())
            for j, (name, entry) in enumerate(items):
                c = "," if j + 1 < len(items) else ""
                lines.append(f'    "{name}": {json.dumps(entry)}{c}')
            lines.append(f"  }}{comma}")
        else:
            lines.append(f'  "{key}": {json.dumps(value)}{comma}')
    lines.append("}")
    text = "\n".join(lines) + "\n"
    assert json.loads(text) == manifest
    return text


# --------------------------------------------------------------------------------------------

def build_model(size: str, seed: int, overrides: dict | None = None) -> SieveNet:
    torch.manual_seed(seed)
    cfg = ModelConfig(**SIZES[size], **(overrides or {}))
    model = SieveNet(cfg)
    randomise(model, seed)
    return model.eval()


def load_checkpoint(path: str) -> SieveNet:
    ckpt = torch.load(path, map_location="cpu")
    cfg = ModelConfig(**ckpt["config"])
    model = SieveNet(cfg)
    model.load_state_dict(ckpt["state"])
    return model.eval()


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--size", choices=SIZES, default="small")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--checkpoint", help="export a trained model (from train.py) instead")
    ap.add_argument("--out-dir", help="where the three ONNX files and config.ini go")
    ap.add_argument("--archive", help="the tar.gz to write")
    ap.add_argument("--version", default=None, help="text of version.txt (omitted when unset)")
    ap.add_argument("--golden", help="folder for golden data")
    ap.add_argument("--frames", type=int, default=100)
    ap.add_argument("--golden-seed", type=int, default=7)
    ap.add_argument("--lsnr-const", type=float, default=None,
                    help="make the lsnr head give this value (dB) on every frame")
    args = ap.parse_args(argv)
    torch.set_num_threads(min(8, torch.get_num_threads()))

    model = load_checkpoint(args.checkpoint) if args.checkpoint else build_model(args.size, args.seed)
    if args.lsnr_const is not None:
        set_constant_lsnr(model, args.lsnr_const)
    out_dir = args.out_dir or tempfile.mkdtemp(prefix="sievenet-")
    members = model_members(model, out_dir, args.version)
    if args.archive:
        write_archive(args.archive, members)
    print(f"weights: {count_params(model)}")
    for name in ("enc.onnx", "erb_dec.onnx", "sv_dec.onnx"):
        print(f"{name}: {len(members[name])} bytes, ops {op_summary(members[name])}")
    if args.golden:
        write_golden(model, args.golden, args.frames, args.golden_seed)


if __name__ == "__main__":
    main()
