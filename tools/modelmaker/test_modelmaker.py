"""Checks of the training material and of the legs' saved state (a few seconds, no corpora):

    /usr/bin/python3 -m unittest discover -s tools/modelmaker -p 'test_*.py'

Not part of the build's tests (CI has no PyTorch); run them after changing these scripts.
"""

from __future__ import annotations

import os
import sys
import tempfile
import unittest

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import average  # noqa: E402
import realdata  # noqa: E402
import speechdata as sd  # noqa: E402
import train  # noqa: E402
from sievenet import TINY, ModelConfig, SieveNet  # noqa: E402


class LegStateTest(unittest.TestCase):
    def _model_and_steps(self, steps: int):
        torch.manual_seed(5)
        model = SieveNet(ModelConfig(**TINY))
        opt = torch.optim.AdamW(model.parameters(), lr=1e-3, weight_decay=1e-4)
        for _ in range(steps):
            out = sum(p.sum() ** 2 * 1e-3 for p in model.parameters())
            opt.zero_grad()
            out.backward()
            opt.step()
        return model, opt

    def _step(self, model, opt):
        out = sum(p.sum() ** 2 * 1e-3 for p in model.parameters())
        opt.zero_grad()
        out.backward()
        opt.step()

    def test_a_resumed_leg_continues_where_the_last_stopped(self):
        model, opt = self._model_and_steps(3)
        sched = {"lr_max": 2e-4, "lr_min": 1e-5, "warmup_start": 0, "warmup_end": 2,
                 "total_steps": 10}
        legs = [{"seed": 7, "start_step": 0, "end_step": 3}]
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "state.pt")
            train.save_leg_state(path, model, ModelConfig(**TINY), opt, sched, 3, legs)
            raw = torch.load(path)
            moments = [t for v in raw["optimizer"]["state"].values() for t in v.values()
                       if torch.is_tensor(t) and t.dim() > 0]
            self.assertTrue(moments and all(t.dtype == torch.bfloat16 for t in moments))
            model2 = SieveNet(ModelConfig(**TINY))
            opt2 = torch.optim.AdamW(model2.parameters(), lr=1e-3, weight_decay=1e-4)
            step, sched2, legs2 = train.load_leg_state(path, model2, opt2)
        self.assertEqual((step, sched2, legs2), (3, sched, legs))
        # Adam's step count survives (no new bias correction), and one more step from the
        # restored state lands where the uninterrupted run does, within the 16-bit storage
        for a, b in zip(opt.state.values(), opt2.state.values()):
            self.assertEqual(float(a["step"]), float(b["step"]))
        self._step(model, opt)
        self._step(model2, opt2)
        for (name, a), b in zip(model.state_dict().items(), model2.state_dict().values()):
            if a.is_floating_point():
                self.assertLess(float((a - b).abs().max()), 2e-3 * (1 + float(a.abs().max())), name)
        # the schedule runs on from the saved step: no second warm-up
        self.assertGreater(train.schedule_lr(sched2, step), train.schedule_lr(sched2, step + 1))
        self.assertLess(train.schedule_lr(sched2, 0), train.schedule_lr(sched2, 1))
        self.assertAlmostEqual(train.schedule_lr(sched2, 10), 1e-5)


class AverageTest(unittest.TestCase):
    def test_mean_of_checkpoints_and_refusal_of_another_model(self):
        cfg = train.cfg_dict(ModelConfig(**TINY))
        a = {"x": torch.tensor([1.0, 2.0]), "n": torch.tensor(3)}
        b = {"x": torch.tensor([3.0, 6.0]), "n": torch.tensor(3)}
        with tempfile.TemporaryDirectory() as tmp:
            paths = [os.path.join(tmp, f"{i}.pt") for i in range(3)]
            torch.save({"config": cfg, "state": a, "step": 1}, paths[0])
            torch.save({"config": cfg, "state": b, "step": 2}, paths[1])
            torch.save({"config": dict(cfg, conv_ch=99), "state": b}, paths[2])
            out = average.average(paths[:2])
            self.assertEqual(out["state"]["x"].tolist(), [2.0, 4.0])
            self.assertEqual(out["state"]["x"].dtype, torch.float16)
            self.assertEqual(int(out["state"]["n"]), 3)
            with self.assertRaises(SystemExit):
                average.average([paths[0], paths[2]])


class MixerTest(unittest.TestCase):
    def test_shares_are_of_speech_time_not_of_utterances(self):
        short = [np.full(2400, 0.1, np.float16)] * 5       # 50 ms utterances, positive
        long = [np.full(48000, -0.1, np.float16)] * 5      # 1 s utterances, negative
        mixer = sd.Mixer([(short, 0.6), (long, 0.4)], 48000 * 4, seed=3, clean_share=1.0,
                         band_limit_share=0.0)
        pos = neg = 0
        for _ in range(40):
            _, clean = mixer.pair()
            pos += int((clean > 0).sum())
            neg += int((clean < 0).sum())
        self.assertAlmostEqual(pos / (pos + neg), 0.6, delta=0.06)

    def test_recorded_music_is_mixed_at_its_own_snrs(self):
        corpus = [np.random.default_rng(1).standard_normal(48000).astype(np.float16) * 0.1]
        music = [np.sin(np.arange(48000 * 2) * 2 * np.pi * 440 / 48000).astype(np.float16)]
        mixer = sd.Mixer(corpus, 48000, seed=4, clean_share=0.0, room_share=0.0,
                         band_limit_share=0.0, music=music, music_share=1.0, music_snr=(5, 5))
        for _ in range(4):
            noisy, clean = mixer.pair()
            noise = noisy - clean
            spec = torch.fft.rfft(noise).abs()
            self.assertEqual(int(spec.argmax()), 440)       # 1 s: bin k is k Hz
            active = clean[clean.abs() > 1e-4 * float(clean.abs().max())]
            snr = 10 * torch.log10((active ** 2).mean() / (noise ** 2).mean())
            self.assertAlmostEqual(float(snr), 5.0, delta=0.5)

    def test_held_chords_are_tonal_and_sustained(self):
        # what a pad under dialogue is: the level never drops out between chords, and the
        # power sits in a few partials rather than spread like noise
        for seed in range(4):
            y = sd.chords(48000 * 6, np.random.default_rng(seed))
            self.assertTrue(bool(torch.isfinite(y).all()))
            frames = y.reshape(-1, 12000)                      # 250 ms windows
            level = frames.pow(2).mean(dim=1).sqrt()
            self.assertGreater(float(level.min()), 0.2 * sd.rms(y), f"seed {seed}")
            power = torch.fft.rfft(y).abs() ** 2
            top = torch.topk(power, power.numel() // 100).values.sum()
            self.assertGreater(float(top / power.sum()), 0.5, f"seed {seed}")


class ScreenTest(unittest.TestCase):
    def test_screen_reasons(self):
        good = {"frames": 100, "clipped": 0.0, "background_db": -50.0, "active": 0.7,
                "bandwidth": 16000.0}
        cases = [({}, 2.0, None), ({}, 0.2, "too short"), ({}, 40.0, "too long"),
                 ({"clipped": 0.01}, 2.0, "clipped"), ({"background_db": -30.0}, 2.0, "background"),
                 ({"active": 0.99}, 5.0, "sounds all the time"), ({"active": 0.99}, 2.0, None),
                 ({"bandwidth": 2500.0}, 2.0, "bandwidth under 3 kHz")]
        for change, seconds, reason in cases:
            with self.subTest(change=change, seconds=seconds):
                self.assertEqual(realdata.screen(dict(good, **change), seconds, -35.0), reason)

    def test_added_sources_are_training_voices_only(self):
        # spoken unit lines are read, effects and animals are not; nothing added is held out,
        # and the held-out family is read exactly as before
        files = ["megaglest-data/usr/share/games/megaglest/techs/megapack/factions/norsemen/units/"
                 f"swordman/sounds/{n}" for n in ("swordman_ack1.wav", "swordman_select2.wav",
                                                  "swordman_attack1.wav", "golem_ack1.wav")]
        files += [f"0ad-data/usr/share/games/0ad/mods/public/audio/voice/{c}" for c in
                  ("greek/civ/civ_female_build_1.ogg", "global/civ_dog_bark.ogg")]
        files += ["asterisk-core-sounds-fr-wav/usr/share/asterisk/sounds/fr_CA_f_June/fr/1.wav",
                  "asterisk-core-sounds-fr-wav/usr/share/asterisk/sounds/fr_CA_f_June/fr/silence/1.wav",
                  "hedgewars-data/usr/share/games/hedgewars/Data/Sounds/voices/Default/Hello.ogg"]
        with tempfile.TemporaryDirectory() as root:
            for f in files:
                os.makedirs(os.path.dirname(os.path.join(root, f)), exist_ok=True)
                open(os.path.join(root, f), "wb").close()
            got = {os.path.basename(it["path"]): (it["speaker"], it["heldout"])
                   for it in realdata.sources(root)}
        self.assertEqual(got, {"swordman_ack1.wav": ("megaglest-swordman", False),
                               "swordman_select2.wav": ("megaglest-swordman", False),
                               "civ_female_build_1.ogg": ("0ad-greek-female", False),
                               "1.wav": ("asterisk-fr-june", False),
                               "Hello.ogg": ("hedgewars-Default", True)})

    def test_added_telephone_voices_are_capped_in_a_fixed_order(self):
        def rec(i, speaker):
            return ({"path": f"/p/{speaker}/{i}.wav", "speaker": speaker, "reason": None,
                     "kept_seconds": 100.0}, np.zeros(4, np.float16))
        results = [rec(i, "asterisk-fr-june") for i in range(5)] + [rec(i, "asterisk-allison")
                                                                    for i in range(5)]
        out = realdata.cap_narrowband(results)
        kept = [r["path"] for r, y in out if y is not None]
        self.assertEqual(sum("june" in p for p in kept), 3)      # 300 s of 500
        self.assertEqual(sum("allison" in p for p in kept), 5)   # the first leg's voice: all
        self.assertTrue(all(r["reason"] == "band-limited share full" for r, y in out if y is None))
        again = realdata.cap_narrowband(results[::-1])
        self.assertEqual(sorted(kept), sorted(r["path"] for r, y in again if y is not None))

    def test_measure_finds_bandwidth_and_background(self):
        rng = np.random.default_rng(2)
        n = 48000 * 2
        # a band-limited "voice" (order-8 low-pass at 4 kHz: 45 dB down at 7.6 kHz) in smooth
        # bursts, with pauses, over a floor 60 dB down
        voice = sd.low_pass(torch.from_numpy(rng.standard_normal(n).astype(np.float32)), 4000).numpy()
        env = (np.sin(np.arange(n) * np.pi / 19200) ** 8).astype(np.float32)
        x = voice * env * 0.1 + rng.standard_normal(n).astype(np.float32) * 1e-4
        m = realdata.measure(x)
        self.assertTrue(6500 < m["bandwidth"] < 8500, m["bandwidth"])
        self.assertTrue(-65 < m["background_db"] < -50, m["background_db"])


if __name__ == "__main__":
    unittest.main()
