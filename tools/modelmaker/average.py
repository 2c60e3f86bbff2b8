"""Averages the weights of several checkpoints of one training run (leg states, weights files
or checkpoints of train.py) into one weights file (float16), as export.py and train.py read it.

    /usr/bin/python3 tools/modelmaker/average.py build/snap/step-*.pt --out build/train/average16.pt

At a high learning rate the weights wander around a good point from step to step; the mean of
snapshots taken along the way sits nearer to it than any one of them. Only checkpoints of one
run average well (the same batch normalisations, frozen, and nearby weights).
"""

from __future__ import annotations

import argparse
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


def average(paths: list[str]) -> dict:
    total, config, steps = None, None, []
    for path in paths:
        ckpt = torch.load(path, map_location="cpu")
        state = ckpt["state"]
        if config is None:
            config, total = ckpt["config"], {k: v.double() if v.is_floating_point() else v
                                             for k, v in state.items()}
        else:
            if ckpt["config"] != config or state.keys() != total.keys():
                raise SystemExit(f"{path}: another model than {paths[0]}")
            for k, v in state.items():
                if v.is_floating_point():
                    total[k] += v.double()
        steps.append(ckpt.get("step"))
    mean = {k: (v / len(paths)).half() if v.is_floating_point() else v for k, v in total.items()}
    return {"config": config, "state": mean, "averaged_steps": steps}


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("checkpoints", nargs="+")
    ap.add_argument("--out", required=True)
    args = ap.parse_args(argv)
    out = average(args.checkpoints)
    torch.save(out, args.out)
    print(f"{args.out}: mean of {len(args.checkpoints)} checkpoints (steps {out['averaged_steps']})")


if __name__ == "__main__":
    main()
