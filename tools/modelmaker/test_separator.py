"""Checks of the De-music separator's model mapping, items and loss (a few seconds, no corpora):

    /usr/bin/python3 -m unittest discover -s tools/modelmaker -p 'test_*.py'

Not part of the build's tests (CI has no PyTorch); run them after changing these scripts.
"""

from __future__ import annotations

import json
import os
import sys
import tempfile
import unittest

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import export  # noqa: E402
import realdata  # noqa: E402
import separator_data as sdata  # noqa: E402
import separator_model as smodel  # noqa: E402
import separator_train as strain  # noqa: E402
import speechdata as sd  # noqa: E402
import train  # noqa: E402
from sievenet import TINY, ModelConfig, SieveNet  # noqa: E402


def speech_model(seed=4) -> SieveNet:
    torch.manual_seed(seed)
    model = SieveNet(ModelConfig(**TINY, sv_residual=True))
    export.randomise(model, seed)
    return model.eval()


class MappingTest(unittest.TestCase):
    def setUp(self):
        self.speech = speech_model()
        self.sep = smodel.build(smodel.separator_config(base=dict(TINY, sv_residual=True)))
        smodel.init_from_speech(self.sep, self.speech.state_dict(), self.speech.cfg)
        self.sep.eval()
        g = torch.Generator().manual_seed(1)
        self.feat_erb = torch.randn(2, 1, 40, 32, generator=g)
        self.feat_spec = torch.randn(2, 2, 40, 96, generator=g)

    def test_the_encoder_convolutions_see_the_speech_models_frames_and_the_new_ones_start_at_zero(self):
        la = self.sep.cfg.conv_lookahead
        with torch.no_grad():
            a = self.speech.enc(self.feat_erb, self.feat_spec)
            b = self.sep.enc(self.feat_erb, self.feat_spec)
        # e0, e1, e2, e3 and c0 agree once the separator's first look-ahead frames have passed
        for i in (0, 1, 2, 3, 5):
            torch.testing.assert_close(b[i][:, :, la:-la], a[i][:, :, la:-la])

    def test_the_deep_filter_keeps_the_speech_models_taps_and_passes_through_on_the_new_ones(self):
        cfg = self.sep.cfg
        emb = torch.randn(2, 40, cfg.emb_dim)
        c0 = torch.randn(2, cfg.conv_ch, 40, cfg.nb_sv)
        with torch.no_grad():
            a = self.speech.sv_dec(emb, c0).reshape(2, 40, 96, 5, 2)
            b = self.sep.sv_dec(emb, c0).reshape(2, 40, 96, cfg.sv_order, 2)
        torch.testing.assert_close(b[..., :5, :], a)
        self.assertEqual(float(b[..., 5:, :].abs().max()), 0.0)
        self.assertEqual(smodel.identity_tap(cfg), 2)
        with torch.no_grad():
            torch.testing.assert_close(self.sep.erb_dec(emb, *self._skips()),
                                       self.speech.erb_dec(emb, *self._skips()))

    def _skips(self):
        c = self.sep.cfg.conv_ch
        g = torch.Generator().manual_seed(2)
        return [torch.randn(2, c, 40, f, generator=g) for f in (8, 8, 16, 32)]

    def test_the_librarys_delay_follows_the_look_ahead(self):
        self.assertEqual(smodel.delay_samples(ModelConfig()), 1440)
        self.assertEqual(smodel.delay_samples(self.sep.cfg), 480 + 480 * smodel.LOOKAHEAD)

    def test_a_separator_without_the_speech_models_frames_is_refused(self):
        other = smodel.build(ModelConfig(**TINY, conv_lookahead=6, sv_residual=True))  # 3 taps
        with self.assertRaises(ValueError):
            smodel.init_from_speech(other, self.speech.state_dict(), self.speech.cfg)


class ItemsTest(unittest.TestCase):
    def _mixer(self, **shares):
        rng = np.random.default_rng(3)
        corpus = [(rng.standard_normal(sd.SR // 2) * 0.1).astype(np.float16) for _ in range(4)]
        music = [(rng.standard_normal(3 * sd.SR) * 0.1).astype(np.float16) for _ in range(3)]
        return sdata.SeparatorMixer(corpus, music, sd.SR, seed=5, **shares)


    def test_each_kind_of_item_has_its_target(self):
        cases = [  # shares, what the target is, music-to-speech range, teacher share range
            (dict(music_alone=1.0, speech_alone=0.0, synthetic=0.0), "silence", None, (0, 0)),
            (dict(music_alone=0.0, speech_alone=1.0, synthetic=0.0), "the mix", None, (1, 1)),
            (dict(music_alone=0.0, speech_alone=0.0, synthetic=0.0, room_share=0.0), "music",
             (-16.0, 11.0), (0, 1)),
            (dict(music_alone=0.0, speech_alone=0.0, synthetic=0.0, room_share=0.0,
                  low_music=1.0), "music", (-26.0, -9.0), (2 / 3, 1)),
            (dict(music_alone=0.0, speech_alone=0.0, synthetic=1.0, room_share=0.0,
                  low_music=1.0), "music", (-26.0, -9.0), (2 / 3, 1)),
        ]
        for shares, kind, ratio_range, share_range in cases:
            mixer = self._mixer(**shares)
            for _ in range(5):
                mix, target, share = mixer.item()
                self.assertGreaterEqual(share, share_range[0] - 1e-9, kind)
                self.assertLessEqual(share, share_range[1] + 1e-9, kind)
                self.assertEqual(mix.shape, target.shape)
                self.assertLessEqual(float(mix.abs().max()), 0.99 + 1e-6)
                if kind == "silence":
                    self.assertEqual(float(target.abs().max()), 0.0)
                    self.assertGreater(float(mix.abs().max()), 0.0)
                elif kind == "the mix":
                    torch.testing.assert_close(mix, target)
                else:
                    active = target.abs() > 1e-4
                    ratio = 10 * np.log10(float(((mix - target)[active] ** 2).mean()) /
                                          float((target[active] ** 2).mean()))
                    self.assertGreater(ratio, ratio_range[0])
                    self.assertLess(ratio, ratio_range[1])

    def test_the_teacher_share_falls_linearly_in_db_from_quiet_music_to_0_db(self):
        for ratio, share in ((None, 1.0), (-25.0, 1.0), (-15.0, 1.0), (-10.0, 2 / 3),
                             (-5.0, 1 / 3), (0.0, 0.0), (6.0, 0.0)):
            self.assertAlmostEqual(sdata.teacher_share(ratio), share, msg=str(ratio))

    def test_items_are_led_in_by_their_own_next_samples_mirrored(self):
        lead = 4800
        for shares in (dict(music_alone=1.0), dict(speech_alone=1.0, music_alone=0.0),
                       dict(speech_alone=0.0, music_alone=0.0, synthetic=0.0)):
            mixer = self._mixer(lead=lead, **shares)
            mix, target = mixer.pair()
            self.assertEqual(mix.shape, (sd.SR,))
            for x in (mix, target):
                torch.testing.assert_close(x[:lead], x[lead + 1:2 * lead + 1].flip(0))
        with self.assertRaises(ValueError):
            self._mixer(lead=sd.SR // 2)

    def test_synthetic_music_goes_over_the_synthetic_voices_and_recorded_music_over_the_corpus(self):
        t = np.arange(sd.SR // 2)
        tone = (0.1 * np.sin(2 * np.pi * 1000 * t / sd.SR)).astype(np.float16)
        for synthetic, tonal in ((1.0, True), (0.0, False)):
            mixer = self._mixer(music_alone=0.0, speech_alone=0.0, synthetic=synthetic,
                                room_share=0.0, synthetic_voices=[tone, tone])
            for _ in range(4):
                _, target = mixer.pair()
                spec = np.abs(np.fft.rfft(target.numpy())) ** 2
                near = spec[900:1100].sum() / spec.sum()   # 1 Hz bins: 900-1100 Hz
                self.assertEqual(near > 0.9, tonal, f"synthetic share {synthetic}: {near:.2f}")

    def test_excerpts_are_spread_over_a_track_and_quiet_ones_left_out(self):
        x = np.concatenate([np.zeros(40 * sd.SR), 0.2 * np.ones(60 * sd.SR)]).astype(np.float32)
        ex = sdata.excerpts_of(x, seconds=10.0, every=20.0)
        self.assertEqual(len(ex), 3)   # from 0, 22.5, 45, 67.5 and 90 s: two in the silence
        for e in ex:
            self.assertAlmostEqual(float(np.sqrt(np.mean(e.astype(np.float64) ** 2))), 0.1, 2)


    def test_the_corpus_keeps_each_packages_spacing_and_order_and_the_test_package_apart(self):
        tones = {"dense": 100.0, "sparse": 1000.0, "test": 300.0}   # one 100 s track each
        t = np.arange(100 * sd.SR) / sd.SR
        signal = {k: np.sin(2 * np.pi * f * t).astype(np.float32) for k, f in tones.items()}
        saved = (sdata.PACKAGES, sdata.EXCERPT_EVERY_OF, sdata.HELDOUT_PACKAGE, sdata.decode_track)
        sdata.PACKAGES = {k: ["*.ogg"] for k in ("sparse", "test", "dense")}
        sdata.EXCERPT_EVERY_OF = {"sparse": 120.0}
        sdata.HELDOUT_PACKAGE = "test"
        sdata.decode_track = lambda path: signal[os.path.basename(os.path.dirname(path))]
        try:
            with tempfile.TemporaryDirectory() as tmp:
                for k in tones:
                    os.makedirs(os.path.join(tmp, "x", k))
                    open(os.path.join(tmp, "x", k, "track.ogg"), "w").close()
                report = sdata.build(os.path.join(tmp, "x"), tmp, procs=1)
                train_music = realdata.load(os.path.join(tmp, "separator-music-train.npz"))
                held = realdata.load(os.path.join(tmp, "separator-music-heldout.npz"))
                keep, cut = strain.music_split(tmp, train_music, "sparse")
        finally:
            sdata.PACKAGES, sdata.EXCERPT_EVERY_OF, sdata.HELDOUT_PACKAGE, sdata.decode_track = saved
        self.assertEqual({k: (r["excerpts"], r["heldout"]) for k, r in report.items()},
                         {"sparse": (1, False), "test": (3, True), "dense": (3, False)})
        self.assertEqual((len(train_music), len(held)), (4, 3))

        def tone_of(x):   # the strongest 1 Hz bin of a 20 s excerpt
            return np.argmax(np.abs(np.fft.rfft(x.astype(np.float32)))) / sdata.EXCERPT_SECONDS

        self.assertEqual([tone_of(x) for x in cut], [1000.0])
        self.assertEqual([tone_of(x) for x in keep], [100.0] * 3)
        self.assertEqual([tone_of(x) for x in held], [300.0] * 3)


class HeldOutTest(unittest.TestCase):
    """The voices and music a leg measures itself on are cut out of what it trains on."""

    def test_voices_named_by_source_or_speaker_are_held_out_in_the_corpus_order(self):
        records = [  # realdata.json's files; the held-out test family and refused files are
            # not in the training corpus
            {"source": "tux", "speaker": "tux-ro", "heldout": True, "reason": None},
            {"source": "tux", "speaker": "tux-be", "heldout": False, "reason": None},
            {"source": "kt", "speaker": "kt-ca", "heldout": False, "reason": None},
            {"source": "tux", "speaker": "tux-el", "heldout": False, "reason": "clipped"},
            {"source": "tux", "speaker": "tux-el", "heldout": False, "reason": None},
            {"source": "ast", "speaker": "ast-en", "heldout": False, "reason": None},
        ]
        real = ["be", "ca", "el", "en"]
        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(tmp, "realdata.json"), "w") as f:
                json.dump({"files": records}, f)
            for names, keep, held in (("tux-be", ["ca", "el", "en"], ["be"]),
                                      ("tux-be,kt", ["el", "en"], ["be", "ca"]),
                                      ("tux", ["ca", "en"], ["be", "el"])):
                self.assertEqual(strain.family_split(tmp, real, names), (keep, held), names)
            with self.assertRaises(SystemExit):
                strain.family_split(tmp, real, "tux-be,nobody")
            with self.assertRaises(SystemExit):
                strain.family_split(tmp, real[:3], "tux-be")

    def test_music_packages_are_cut_out_of_the_training_music_by_their_counts(self):
        report = {"a": {"excerpts": 2, "heldout": False}, "test": {"excerpts": 5, "heldout": True},
                  "b": {"excerpts": 3, "heldout": False}, "c": {"excerpts": 1, "heldout": False}}
        music = ["a0", "a1", "b0", "b1", "b2", "c0"]
        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(tmp, "separator-music.json"), "w") as f:
                json.dump(report, f)
            for packages, keep, held in (("b", ["a0", "a1", "c0"], ["b0", "b1", "b2"]),
                                         ("a,c", ["b0", "b1", "b2"], ["a0", "a1", "c0"]),
                                         ("c,a", ["b0", "b1", "b2"], ["a0", "a1", "c0"])):
                self.assertEqual(strain.music_split(tmp, music, packages), (keep, held), packages)
            for package, corpus in (("test", music), ("nothing", music), ("b", music[:5]),
                                    ("a,test", music), ("b,nothing", music)):
                with self.assertRaises(SystemExit):
                    strain.music_split(tmp, corpus, package)


class LossTest(unittest.TestCase):
    def test_the_teacher_is_blended_into_each_target_by_its_share(self):
        n_items, frames, bins = 3, 4, 5
        clean = torch.full((n_items, frames, bins), 2.0 + 0j)
        mix = torch.full((n_items, frames, bins), 10.0 + 0j)
        seen = []

        def teacher(feat_erb, feat_spec):
            seen.append(feat_erb[:, 0, 0, 0].tolist())
            return None, None, None

        class HalfTheMix:
            @staticmethod
            def enhance(x, m, coefs):
                return 0.5 * x

        batch = {"s": clean, "x": mix, "teacher_share": torch.tensor([0.0, 1.0, 0.25]),
                 "feat_erb": torch.arange(3.0).view(3, 1, 1, 1).expand(3, 1, frames, 2),
                 "feat_spec": torch.zeros(3, 2, frames, 2)}
        strain.blend_teacher(teacher, HalfTheMix, batch)
        self.assertEqual(seen, [[1.0, 2.0]])      # the teacher runs on the taught items only
        self.assertEqual(batch["s"][:, 0, 0].real.tolist(), [2.0, 5.0, 0.25 * 5 + 0.75 * 2])
        self.assertEqual(clean[1, 0, 0].real.item(), 2.0)   # the batch's own target kept
        batch["teacher_share"] = torch.zeros(3)
        strain.blend_teacher(None, HalfTheMix, batch)       # nothing to teach: no teacher run


    def test_the_speech_through_the_outputs_filter_and_its_distortion(self):
        torch.manual_seed(1)
        cfg = smodel.separator_config(base=dict(TINY, sv_residual=True))
        model = smodel.build(cfg)
        export.randomise(model, 1)
        model.eval()
        dsp = strain.dsp_for(cfg)
        n = 24 * 480
        speech, music = torch.randn(2, n) * 0.05, torch.randn(2, n) * 0.05
        batch = strain.make_batch(dsp, speech + music, speech)
        batch["s_clean"] = batch["s"]
        with torch.no_grad():
            y, _, ys = strain.forward_with_speech(model, dsp, batch)
            batch["s_clean"] = dsp.stft(music)
            _, _, ym = strain.forward_with_speech(model, dsp, batch)
        # the filter computed from the mix is linear: speech and music through it add up
        self.assertLess(float((y - ys - ym).abs().max()), 1e-5 * float(y.abs().max()))
        s = torch.randn(3, n)
        bent = s + 0.1 * torch.randn(3, n)           # 20 dB under the speech
        for out, both, want in ((s, [True, True, True], -40.0),          # untouched: the floor
                                (0.5 * s, [True, True, True], -40.0),    # a gain is no harm
                                (bent, [True, True, True], -20.0),
                                (torch.cat([bent[:1], s[1:]]), [True, False, False], -20.0),
                                (bent, [False, False, False], 0.0)):     # nothing with both
            got = float(strain.distortion_term(out, s, torch.tensor(both)))
            self.assertAlmostEqual(got, want, delta=0.3, msg=f"{both} {want}")
        # weighed by each item's share: the second item counts half, the third not at all
        got = strain.distortion_term(torch.stack([bent[0], s[1], bent[2]]), s,
                                     torch.tensor([True, True, True]), torch.tensor([1.0, 0.5, 0.0]))
        self.assertAlmostEqual(float(got), (-20.0 - 0.5 * 40.0) / 3, delta=0.3)

    def test_music_alone_and_speech_alone_give_finite_losses_that_training_lowers(self):
        torch.manual_seed(0)
        cfg = smodel.separator_config(base=TINY)
        model = smodel.build(cfg)
        dsp = strain.dsp_for(cfg)
        n = 48 * 480
        speech = torch.randn(3, n) * 0.05
        music = torch.randn(3, n) * 0.05
        mix = torch.stack([music[0], speech[1], speech[2] + music[2]])
        target = torch.stack([torch.zeros(n), speech[1], speech[2]])
        batch = strain.make_batch(dsp, mix, target)
        self.assertEqual(batch["has_speech"].tolist(), [False, True, True])
        opt = torch.optim.Adam(model.parameters(), lr=3e-3)
        losses = []
        for _ in range(6):
            y, lsnr = train.forward(model, dsp, batch)
            loss, _ = strain.loss_fn(y, batch, lsnr, dsp.istft(y), dsp.istft(batch["s"]))
            self.assertTrue(torch.isfinite(loss))
            opt.zero_grad()
            loss.backward()
            opt.step()
            losses.append(loss.item())
        self.assertLess(losses[-1], losses[0])

    def test_leg_state_round_trip_keeps_the_separators_settings(self):
        cfg = smodel.separator_config(base=dict(TINY, sv_residual=True))
        model = smodel.build(cfg)
        opt = torch.optim.AdamW(model.parameters(), lr=1e-3)
        sched = {"lr_max": 1e-3, "lr_min": 1e-5, "warmup_start": 0, "warmup_end": 2,
                 "total_steps": 10}
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "state.pt")
            train.save_leg_state(path, model, cfg, opt, sched, 3, [{"seed": 101}])
            back = smodel.load(path)
            self.assertEqual(back.cfg.conv_lookahead, smodel.LOOKAHEAD)
            self.assertEqual(back.cfg.sv_order, smodel.LOOKAHEAD + 3)
            # the pass-through tap stays on the output frame (not on tap sv_lookahead)
            self.assertEqual(back.sv_dec.identity.reshape(-1, 2)[:, 0].tolist(),
                             [0.0, 0.0, 1.0] + [0.0] * smodel.LOOKAHEAD)


class ScheduleTest(unittest.TestCase):
    def test_a_restart_warms_up_from_the_states_step_and_decays_over_the_new_length(self):
        import argparse
        args = argparse.Namespace(lr=1e-4, lr_min=1e-6, warmup=10, total_steps=100)
        sched = strain.restarted_schedule({"started_from": "w.pt"}, 1244, args)
        self.assertAlmostEqual(train.schedule_lr(sched, 1244), 1e-5)
        self.assertAlmostEqual(train.schedule_lr(sched, 1254), 1e-4)
        self.assertAlmostEqual(train.schedule_lr(sched, 1344), 1e-6)
        self.assertEqual(sched["started_from"], "w.pt")


if __name__ == "__main__":
    unittest.main()
