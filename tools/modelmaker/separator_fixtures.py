"""Writes the separation script's test archive (deterministic; run again after changing it):

    /usr/bin/python3 tools/modelmaker/separator_fixtures.py

launcher/tests/fixtures/identity_lookahead6.tar.gz: the tiny model (conv_ch 8, GRU widths 16)
with the separator's look-ahead (separator_model.LOOKAHEAD: conv_lookahead and sv_lookahead 6,
9 deep-filter taps), its lsnr fixed at 10 dB, the ERB mask exactly 1 and the deep filter's tap
of the output frame exactly 1 + 0i: libsieve gives its input back, delayed by 3,360 samples, so
the script's plane B is silence exactly when it takes that delay out.
"""

from __future__ import annotations

import os
import sys
import tempfile

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import export  # noqa: E402
import separator_model as smodel  # noqa: E402
from sievenet import TINY  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(HERE))
OUT = os.path.join(ROOT, "launcher", "tests", "fixtures", "identity_lookahead6.tar.gz")


def identity_separator(seed: int = 3):
    torch.manual_seed(seed)
    cfg = smodel.separator_config(base=TINY)
    model = smodel.build(cfg)
    export.randomise(model, seed)
    export.set_constant_lsnr(model, 10.0)
    export.set_identity_decoders(model, tap=smodel.identity_tap(cfg))
    return model.eval()


def main() -> None:
    model = identity_separator()
    os.makedirs(os.path.dirname(OUT), exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        members = export.model_members(model, tmp, "sievenet3-test-identity-lookahead6")
        export.write_archive(OUT, members)
    print(OUT, os.path.getsize(OUT), "bytes; delay", smodel.delay_samples(model.cfg), "samples")


if __name__ == "__main__":
    main()
