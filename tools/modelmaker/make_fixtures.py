"""Writes every committed model fixture (run from anywhere; paths are relative to the project):

    platform/nn/tests/fixtures/sievenet/      the small test model: ONNX files, config, golden data
    libsieve/tests/fixtures/*.tar.gz          archives for the library's tests

    /usr/bin/python3 tools/modelmaker/make_fixtures.py [--only nn|lib]

The output is deterministic: running it again rewrites the same bytes.
"""

from __future__ import annotations

import argparse
import os
import shutil
import sys

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
import export  # noqa: E402

NN_DIR = os.path.join(ROOT, "platform", "nn", "tests", "fixtures", "sievenet")
LIB_DIR = os.path.join(ROOT, "libsieve", "tests", "fixtures")

SMALL_SEED = 1
TINY_SEED = 2

# Library fixtures built on the tiny model: (archive name, version text, edit of the model).
LIB_VARIANTS = [
    ("lsnr_above.tar.gz", "sievenet3-test-lsnr-above",
     lambda m: export.set_constant_lsnr(m, 40.0)),
    ("lsnr_below.tar.gz", "sievenet3-test-lsnr-below",
     lambda m: export.set_constant_lsnr(m, -20.0)),
    ("lsnr_mid.tar.gz", "sievenet3-test-lsnr-mid",
     lambda m: export.set_constant_lsnr(m, 10.0)),
    ("lsnr_at_max.tar.gz", "sievenet3-test-lsnr-at-max",
     lambda m: export.set_constant_lsnr(m, 35.0)),
    ("lsnr_at_min.tar.gz", "sievenet3-test-lsnr-at-min",
     lambda m: export.set_constant_lsnr(m, -15.0)),
    ("identity.tar.gz", "sievenet3-test-identity",
     lambda m: (export.set_constant_lsnr(m, 10.0), export.set_identity_decoders(m, tap=2))),
    ("tap_oldest.tar.gz", "sievenet3-test-tap-oldest",
     lambda m: (export.set_constant_lsnr(m, 10.0), export.set_identity_decoders(m, tap=0))),
    ("tap_imag.tar.gz", "sievenet3-test-tap-imag",
     lambda m: (export.set_constant_lsnr(m, 10.0),
                export.set_identity_decoders(m, tap=2, coef=(0.0, 1.0)))),
]


def make_nn(tmp: str) -> None:
    model = export.build_model("small", SMALL_SEED)
    if os.path.isdir(NN_DIR):
        for name in os.listdir(NN_DIR):
            if name != "README.md":
                p = os.path.join(NN_DIR, name)
                shutil.rmtree(p) if os.path.isdir(p) else os.remove(p)
    os.makedirs(NN_DIR, exist_ok=True)
    members = export.model_members(model, NN_DIR, "sievenet3-small-test")
    export.write_golden(model, os.path.join(NN_DIR, "golden"), frames=100, seed=7)
    export.write_archive(os.path.join(LIB_DIR, "sievenet_small.tar.gz"), members)
    for name in ("enc.onnx", "erb_dec.onnx", "sv_dec.onnx"):
        print(f"{name}: {len(members[name])} bytes {export.op_summary(members[name])}")


def make_lib(tmp: str) -> None:
    for archive, version, edit in LIB_VARIANTS:
        model = export.build_model("tiny", TINY_SEED)
        edit(model)
        out = os.path.join(tmp, archive)
        members = export.model_members(model, out, version)
        export.write_archive(os.path.join(LIB_DIR, archive), members)
        print(archive, os.path.getsize(os.path.join(LIB_DIR, archive)), "bytes")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--only", choices=["nn", "lib"])
    args = ap.parse_args()
    torch.set_num_threads(4)
    import tempfile
    with tempfile.TemporaryDirectory() as tmp:
        if args.only in (None, "nn"):
            make_nn(tmp)
        if args.only in (None, "lib"):
            make_lib(tmp)


if __name__ == "__main__":
    main()
