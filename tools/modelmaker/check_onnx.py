"""Checks exported networks against golden data with a small NumPy evaluator of the ONNX
operators that the model maker emits (independent of PyTorch's own kernels).

    /usr/bin/python3 tools/modelmaker/check_onnx.py platform/nn/tests/fixtures/sievenet

Runs each network full-sequence on the golden inputs (in float64) and reports the largest
deviation of every output from its golden values (PyTorch, float32); exits non-zero when one
exceeds |deviation| <= 1e-4 |golden| + 1e-5.
"""

from __future__ import annotations

import json
import os
import sys

import numpy as np
import onnx
from onnx import numpy_helper


def _attrs(node) -> dict:
    return {a.name: onnx.helper.get_attribute_value(a) for a in node.attribute}


def _sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def _conv(x, w, b, strides, pads, group, dilations):
    # x [N,C,H,W], w [M,C/g,kh,kw]; pads [top,left,bottom,right]
    x = np.pad(x, ((0, 0), (0, 0), (pads[0], pads[2]), (pads[1], pads[3])))
    n, c, h, wd = x.shape
    m, cg, kh, kw = w.shape
    sh, sw = strides
    dh, dw = dilations
    oh = (h - dh * (kh - 1) - 1) // sh + 1
    ow = (wd - dw * (kw - 1) - 1) // sw + 1
    out = np.zeros((n, m, oh, ow), dtype=np.float64)
    mg = m // group
    for g in range(group):
        xs = x[:, g * cg:(g + 1) * cg]
        ws = w[g * mg:(g + 1) * mg]
        for i in range(kh):
            for j in range(kw):
                patch = xs[:, :, i * dh: i * dh + sh * (oh - 1) + 1: sh,
                           j * dw: j * dw + sw * (ow - 1) + 1: sw]
                out[:, g * mg:(g + 1) * mg] += np.einsum("nchw,mc->nmhw", patch, ws[:, :, i, j])
    if b is not None:
        out += b.reshape(1, -1, 1, 1)
    return out


def _conv_transpose(x, w, b, strides, pads, group):
    # x [N,C,H,W], w [C, M/g, kh, kw]
    n, c, h, wd = x.shape
    _, mg, kh, kw = w.shape
    sh, sw = strides
    full_h = (h - 1) * sh + kh
    full_w = (wd - 1) * sw + kw
    out = np.zeros((n, mg * group, full_h, full_w), dtype=np.float64)
    cg = c // group
    for g in range(group):
        xs = x[:, g * cg:(g + 1) * cg]
        ws = w[g * cg:(g + 1) * cg]
        for i in range(kh):
            for j in range(kw):
                out[:, g * mg:(g + 1) * mg, i:i + sh * (h - 1) + 1:sh, j:j + sw * (wd - 1) + 1:sw] += \
                    np.einsum("nchw,cm->nmhw", xs, ws[:, :, i, j])
    out = out[:, :, pads[0]:full_h - pads[2], pads[1]:full_w - pads[3]]
    if b is not None:
        out += b.reshape(1, -1, 1, 1)
    return out


def _gru(x, w, r, b, h0, hidden, lbr):
    # x [S,N,I]; w [1,3H,I]; r [1,3H,H]; b [1,6H]; gates in z, r, h order
    s, n, _ = x.shape
    h = np.zeros((n, hidden)) if h0 is None else h0[0].astype(np.float64)
    wz, wr, wh = np.split(w[0], 3)
    rz, rr, rh = np.split(r[0], 3)
    bwz, bwr, bwh, brz, brr, brh = np.split(b[0], 6) if b is not None else [0] * 6
    ys = []
    for t in range(s):
        xt = x[t]
        z = _sigmoid(xt @ wz.T + h @ rz.T + bwz + brz)
        rg = _sigmoid(xt @ wr.T + h @ rr.T + bwr + brr)
        if lbr:
            hh = np.tanh(xt @ wh.T + rg * (h @ rh.T + brh) + bwh)
        else:
            hh = np.tanh(xt @ wh.T + (rg * h) @ rh.T + brh + bwh)
        h = (1 - z) * hh + z * h
        ys.append(h)
    y = np.stack(ys)[:, None]          # [S,1,N,H]
    return y, h[None]


def run(model_path: str, inputs: dict[str, np.ndarray]) -> dict[str, np.ndarray]:
    m = onnx.load(model_path)
    env = {i.name: numpy_helper.to_array(i).astype(np.float64)
           if numpy_helper.to_array(i).dtype.kind == "f" else numpy_helper.to_array(i)
           for i in m.graph.initializer}
    env.update({k: v.astype(np.float64) for k, v in inputs.items()})
    env[""] = None
    for node in m.graph.node:
        a = _attrs(node)
        ins = [env[i] for i in node.input]
        op = node.op_type
        if op == "Constant":
            v = numpy_helper.to_array(a["value"])
            out = [v.astype(np.float64) if v.dtype.kind == "f" else v]
        elif op == "Pad":
            pads = ins[1].astype(int)
            r = ins[0].ndim
            x = ins[0]
            for ax in range(r):
                lo, hi = pads[ax], pads[ax + r]
                if lo < 0:
                    x = np.take(x, range(-lo, x.shape[ax]), axis=ax)
                    lo = 0
                if hi < 0:
                    x = np.take(x, range(0, x.shape[ax] + hi), axis=ax)
                    hi = 0
                widths = [(0, 0)] * r
                widths[ax] = (lo, hi)
                x = np.pad(x, widths)
            out = [x]
        elif op == "Conv":
            out = [_conv(ins[0], ins[1], ins[2] if len(ins) > 2 else None, a.get("strides", [1, 1]),
                         a.get("pads", [0, 0, 0, 0]), a.get("group", 1), a.get("dilations", [1, 1]))]
        elif op == "ConvTranspose":
            out = [_conv_transpose(ins[0], ins[1], ins[2] if len(ins) > 2 else None,
                                   a.get("strides", [1, 1]), a.get("pads", [0, 0, 0, 0]),
                                   a.get("group", 1))]
        elif op == "Relu":
            out = [np.maximum(ins[0], 0)]
        elif op == "Sigmoid":
            out = [_sigmoid(ins[0])]
        elif op == "Tanh":
            out = [np.tanh(ins[0])]
        elif op == "Add":
            out = [ins[0] + ins[1]]
        elif op == "Mul":
            out = [ins[0] * ins[1]]
        elif op == "MatMul":
            out = [ins[0] @ ins[1]]
        elif op == "Transpose":
            out = [np.transpose(ins[0], a["perm"])]
        elif op == "Reshape":
            shape = [ins[0].shape[i] if s == 0 else int(s) for i, s in enumerate(ins[1])]
            out = [ins[0].reshape(shape)]
        elif op == "Shape":
            out = [np.array(ins[0].shape, dtype=np.int64)]
        elif op == "Gather":
            out = [np.take(ins[0], ins[1], axis=a.get("axis", 0))]
        elif op == "Unsqueeze":
            x = ins[0]
            for ax in sorted(int(v) for v in ins[1]):
                x = np.expand_dims(x, ax)
            out = [x]
        elif op == "Squeeze":
            out = [np.squeeze(ins[0], axis=tuple(int(v) for v in ins[1]))]
        elif op == "Concat":
            out = [np.concatenate([np.atleast_1d(v) for v in ins], axis=a["axis"])]
        elif op == "ConstantOfShape":
            v = numpy_helper.to_array(a["value"]) if "value" in a else np.zeros(1, np.float32)
            out = [np.full(tuple(int(s) for s in ins[0]), v.reshape(-1)[0],
                           dtype=np.float64 if v.dtype.kind == "f" else v.dtype)]
        elif op == "Slice":
            x = ins[0]
            starts, ends = ins[1], ins[2]
            axes = ins[3] if len(ins) > 3 and ins[3] is not None else range(len(starts))
            idx = [slice(None)] * x.ndim
            for s, e, ax in zip(starts, ends, axes):
                idx[int(ax)] = slice(int(s), int(min(e, 2 ** 62)))
            out = [x[tuple(idx)]]
        elif op == "GRU":
            y, h = _gru(ins[0], ins[1], ins[2], ins[3] if len(ins) > 3 else None,
                        ins[5] if len(ins) > 5 else None, a["hidden_size"],
                        a.get("linear_before_reset", 0))
            out = [y, h]
        else:
            raise SystemExit(f"unsupported operator {op} in node {node.name}")
        for name, v in zip(node.output, out):
            env[name] = v
    return {o.name: env[o.name] for o in m.graph.output}


def main(folder: str, rtol: float = 1e-4, atol: float = 1e-5) -> int:
    gdir = os.path.join(folder, "golden")
    with open(os.path.join(gdir, "manifest.json")) as f:
        manifest = json.load(f)
    golden = {name: np.fromfile(os.path.join(gdir, e["file"]), dtype="<f4").reshape(e["shape"])
              for name, e in manifest["tensors"].items()}
    worst = 0.0
    for net, spec in manifest["networks"].items():
        outs = run(os.path.join(folder, net), {n: golden[n] for n in spec["inputs"]})
        for name in spec["outputs"]:
            got, want = outs[name], golden[name].astype(np.float64)
            # |got - want| <= rtol * |want| + atol, reported as the worst fraction of the bound
            dev = np.abs(got - want)
            err = float(np.max(dev / (rtol * np.abs(want) + atol)))
            worst = max(worst, err)
            print(f"{net} {name} {list(got.shape)}: max |deviation| {dev.max():.2e}, "
                  f"{err:.3f} of the bound")
    print(f"bound |d| <= {rtol:g} |golden| + {atol:g}: " + ("ok" if worst <= 1 else "FAILED"))
    return 0 if worst <= 1 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "platform/nn/tests/fixtures/sievenet"))
