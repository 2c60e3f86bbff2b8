"""Reads a SieveNet3 model archive (the three ONNX networks and config.ini) back into the
PyTorch model, so that training can continue from any shipped archive.

    /usr/bin/python3 tools/modelmaker/import_archive.py plugin/resources/SieveNet3_onnx.tar.gz \
        --checkpoint build/train/from-archive.pt

The exporter folds every batch normalisation into the convolution before it; the imported
model carries the folded weights in the convolutions and batch normalisations that are plain
identities (weight 1, mean 0, variance 1 - eps) holding the folded biases. Training keeps those
layers in evaluation mode (see train.py), so the model computes the same function and exports
to the same graphs. GRU gates are reordered from ONNX's (z, r, h) to PyTorch's (r, z, n); the
two bias halves stay apart.
"""

from __future__ import annotations

import argparse
import configparser
import os
import sys
import tarfile

import numpy as np
import onnx
import torch
from onnx import numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sievenet import ModelConfig, SieveNet, count_params  # noqa: E402

NETWORKS = {"enc.onnx": "enc", "erb_dec.onnx": "erb_dec", "sv_dec.onnx": "sv_dec"}


def read_members(path: str) -> dict[str, bytes]:
    with tarfile.open(path, "r:gz") as tar:
        return {m.name: tar.extractfile(m).read() for m in tar.getmembers() if m.isfile()}


def config_from_ini(text: str) -> ModelConfig:
    cp = configparser.ConfigParser()
    cp.read_string(text)
    sv, net = cp["sv"], cp["sievenet"]
    ints = ("sr", "fft_size", "hop_size", "nb_erb", "nb_sv", "min_nb_erb_freqs", "sv_order",
            "sv_lookahead")
    kw = {k: int(sv[k]) for k in ints}
    kw.update({k: float(sv[k]) for k in ("norm_tau", "lsnr_min", "lsnr_max")})
    for k in ("conv_lookahead", "conv_ch", "conv_kernel_t", "emb_hidden_dim", "emb_num_layers",
              "erb_hidden_dim", "erb_num_layers", "sv_hidden_dim", "sv_num_layers",
              "sv_pathway_kernel_t"):
        kw[k] = int(net[k])
    kw["sv_residual"] = net.get("sv_residual", "0") == "1"
    return ModelConfig(**kw)


def _gates(t: np.ndarray, hidden: int) -> np.ndarray:
    z, r, h = t[:hidden], t[hidden:2 * hidden], t[2 * hidden:]
    return np.concatenate([r, z, h])


def _set(param: torch.Tensor, value: np.ndarray) -> None:
    value = torch.from_numpy(np.array(value, dtype=np.float32))
    if tuple(param.shape) != tuple(value.shape):
        raise ValueError(f"shape {tuple(value.shape)} for a parameter of {tuple(param.shape)}")
    param.copy_(value)


def load_network(module: torch.nn.Module, onnx_bytes: bytes) -> int:
    """Copies one network's weights into `module`; returns the number of values copied."""
    graph = onnx.load_from_string(onnx_bytes).graph
    init = {i.name: numpy_helper.to_array(i) for i in graph.initializer}
    mods = dict(module.named_modules())
    params = dict(module.named_parameters())
    buffers = dict(module.named_buffers())
    done: set[str] = set()
    copied = 0

    def put(name: str, value: np.ndarray) -> None:
        nonlocal copied
        target = params.get(name)
        if target is None:
            target = buffers[name]
        _set(target, value)
        done.add(name)
        copied += value.size

    for node in graph.node:
        scope = node.output[0].lstrip("/").rsplit("/", 1)[0].replace("/", ".")
        if node.op_type in ("Conv", "ConvTranspose"):
            w = init[node.input[1]]
            b = init[node.input[2]] if len(node.input) > 2 and node.input[2] else None
            put(scope + ".weight", w)
            owner = scope.rsplit(".", 1)[0]
            bn = getattr(mods.get(owner), "bn", None)
            if (isinstance(bn, torch.nn.BatchNorm2d) and b is not None
                    and (scope + ".bias") not in params):
                # folded batch normalisation: an identity carrying the folded bias
                put(owner + ".bn.weight", np.ones(bn.num_features, np.float32))
                put(owner + ".bn.bias", b)
                put(owner + ".bn.running_mean", np.zeros(bn.num_features, np.float32))
                put(owner + ".bn.running_var", np.full(bn.num_features, 1 - bn.eps, np.float32))
            elif b is not None:
                put(scope + ".bias", b)
        elif node.op_type == "MatMul" and node.input[1] in init:
            put(scope + ".weight", init[node.input[1]].T)
            bias = scope + ".bias"
            if bias in init:
                put(bias, init[bias])
        elif node.op_type == "GRU":
            w, r, b = (init[node.input[i]] for i in (1, 2, 3))
            hidden = r.shape[-1]
            layers = [k for k in params if k.startswith(scope + ".weight_ih_l")]
            if len(layers) != 1 or w.shape[0] != 1:
                raise ValueError("only single-layer GRUs are stored one node each")
            put(scope + ".weight_ih_l0", _gates(w[0], hidden))
            put(scope + ".weight_hh_l0", _gates(r[0], hidden))
            put(scope + ".bias_ih_l0", _gates(b[0, :3 * hidden], hidden))
            put(scope + ".bias_hh_l0", _gates(b[0, 3 * hidden:], hidden))
    missing = [k for k in params if k not in done]
    if missing:
        raise ValueError(f"parameters not in the graph: {missing}")
    return copied


def load_archive(path: str) -> SieveNet:
    members = read_members(path)
    cfg = config_from_ini(members["config.ini"].decode())
    model = SieveNet(cfg)
    with torch.no_grad():
        for fname, attr in NETWORKS.items():
            load_network(getattr(model, attr), members[fname])
    return model.eval()


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("archive")
    ap.add_argument("--checkpoint", required=True, help="train.py checkpoint to write")
    args = ap.parse_args(argv)
    from dataclasses import asdict
    model = load_archive(args.archive)
    os.makedirs(os.path.dirname(os.path.abspath(args.checkpoint)), exist_ok=True)
    torch.save({"config": asdict(model.cfg), "state": model.state_dict(), "step": 0},
               args.checkpoint)
    print(f"{count_params(model)} weights from {args.archive} -> {args.checkpoint}")


if __name__ == "__main__":
    main()
