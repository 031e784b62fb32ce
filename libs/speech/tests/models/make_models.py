#!/usr/bin/python3
"""Makes tiny, deterministic speech models for the tests.

The recognizers emit the token "甲" for every loud stretch of audio (mean
log-mel energy above a threshold) and nothing for silence, so a recording's
transcript is known in advance. The punctuation model puts "，" after every
token. A spoken recording with pauses is made with espeak-ng and sox, and a
speaker-embedding model with the turns of two voices that it tells apart.
Usage: make_models.py OUTPUT_FOLDER
"""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper

OPSET = 13
# Log-mel energies of speech sit well above this; silence is near log(eps).
THRESHOLD = -8.0
SHARPNESS = 4.0


def const(name, values, dtype=np.float32):
    arr = np.array(values, dtype=dtype)
    return helper.make_node("Constant", [], [name], value=helper.make_tensor(
        name + "_v", onnx.mapping.NP_TYPE_TO_TENSOR_TYPE[arr.dtype], arr.shape, arr.flatten().tolist()))


def loudness_logprobs(mean_axis, features):
    """Nodes turning features into (N, T, 2) log-probabilities [blank, 甲]."""
    return [
        helper.make_node("ReduceMean", [features], ["m"], axes=[mean_axis], keepdims=1),
        const("thr", [THRESHOLD]),
        const("k", [SHARPNESS]),
        helper.make_node("Sub", ["m", "thr"], ["d"]),
        helper.make_node("Mul", ["d", "k"], ["s"]),
        helper.make_node("Neg", ["s"], ["ns"]),
    ]


def save(model, path, metadata=None):
    for key, value in (metadata or {}).items():
        entry = model.metadata_props.add()
        entry.key = key
        entry.value = str(value)
    onnx.checker.check_model(model)
    onnx.save(model, path)


def write_tokens(folder):
    with open(os.path.join(folder, "tokens.txt"), "w", encoding="utf-8") as f:
        f.write("<blk> 0\n甲 1\n")


# The benchmark's stand-in for a real recognizer's cost ("heavy"): the same
# output, plus per 10 ms frame a stack of dense layers whose result is
# multiplied by zero. The weights are made by the graph itself (one value
# each), so the file stays small.
HEAVY_WIDTH = 2048
HEAVY_LAYERS = 10


def busy_nodes():
    """Nodes computing "zero" (N, T, 1) the long way from audio_signal."""
    nodes = [
        helper.make_node("Transpose", ["audio_signal"], ["frames"], perm=[0, 2, 1]),
        const("shape_in", [80, HEAVY_WIDTH], np.int64),
        const("shape_w", [HEAVY_WIDTH, HEAVY_WIDTH], np.int64),
        helper.make_node("ConstantOfShape", ["shape_in"], ["w_in"],
                         value=helper.make_tensor("v_in", TensorProto.FLOAT, [1], [0.01])),
        helper.make_node("ConstantOfShape", ["shape_w"], ["w"],
                         value=helper.make_tensor("v_w", TensorProto.FLOAT, [1], [0.001])),
        helper.make_node("MatMul", ["frames", "w_in"], ["h0"]),
        helper.make_node("Tanh", ["h0"], ["a0"]),
    ]
    for i in range(HEAVY_LAYERS):
        nodes += [helper.make_node("MatMul", [f"a{i}", "w"], [f"h{i + 1}"]),
                  helper.make_node("Tanh", [f"h{i + 1}"], [f"a{i + 1}"])]
    return nodes + [
        helper.make_node("ReduceMean", [f"a{HEAVY_LAYERS}"], ["busy"], axes=[2], keepdims=1),
        const("nothing", [0.0]),
        helper.make_node("Mul", ["busy", "nothing"], ["zero"]),
    ]


def nemo_ctc(folder, heavy=False):
    # audio_signal (N, 80, T), length (N) -> logprobs (N, T, 2)
    nodes = loudness_logprobs(1, "audio_signal") + [
        # m, s: (N, 1, T) -> (N, T, 1)
        helper.make_node("Transpose", ["ns"], ["ns_t"], perm=[0, 2, 1]),
        helper.make_node("Transpose", ["s"], ["s_t"], perm=[0, 2, 1]),
    ]
    token = "s_t"
    if heavy:
        nodes += busy_nodes() + [helper.make_node("Add", ["s_t", "zero"], ["s_z"])]
        token = "s_z"
    nodes += [
        helper.make_node("Concat", ["ns_t", token], ["logits"], axis=2),
        helper.make_node("LogSoftmax", ["logits"], ["logprobs"], axis=2),
    ]
    graph = helper.make_graph(
        nodes, "nemo_ctc",
        [helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, ["N", 80, "T"]),
         helper.make_tensor_value_info("length", TensorProto.INT64, ["N"])],
        [helper.make_tensor_value_info("logprobs", TensorProto.FLOAT, ["N", "T", 2])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    # The length input is part of the interface but unused by the graph.
    save(model, os.path.join(folder, "model.onnx"),
         {"vocab_size": 2, "subsampling_factor": 1, "normalize_type": ""})
    write_tokens(folder)


def zipformer_ctc(folder):
    # x (N, T, 80), x_lens (N) -> log_probs (N, T, 2), log_probs_len (N)
    nodes = loudness_logprobs(2, "x") + [
        helper.make_node("Concat", ["ns", "s"], ["logits"], axis=2),
        helper.make_node("LogSoftmax", ["logits"], ["log_probs"], axis=2),
        helper.make_node("Identity", ["x_lens"], ["log_probs_len"]),
    ]
    graph = helper.make_graph(
        nodes, "zipformer_ctc",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", "T", 80]),
         helper.make_tensor_value_info("x_lens", TensorProto.INT64, ["N"])],
        [helper.make_tensor_value_info("log_probs", TensorProto.FLOAT, ["N", "T", 2]),
         helper.make_tensor_value_info("log_probs_len", TensorProto.INT64, ["N"])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    save(model, os.path.join(folder, "model.onnx"))
    write_tokens(folder)


def punctuation(path):
    # inputs (N, T) int32, text_lengths (N) int32 -> logits (N, T, P):
    # always the comma.
    punctuations = ["<unk>", "_", "，", "。", "？", "、"]
    tokens = ["<unk>", "甲", "乙", "<s>", "</s>"]
    comma = punctuations.index("，")
    bias = [0.0] * len(punctuations)
    bias[comma] = 10.0
    nodes = [
        helper.make_node("Cast", ["inputs"], ["f"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["f", "axis2"], ["f3"]),
        const("axis2", [2], np.int64),
        const("zero", [0.0]),
        helper.make_node("Mul", ["f3", "zero"], ["z"]),
        const("bias", bias),
        helper.make_node("Add", ["z", "bias"], ["logits"]),
    ]
    # Constant nodes must come before their use.
    nodes = [nodes[2], nodes[0], nodes[1], nodes[3], nodes[4], nodes[5], nodes[6]]
    graph = helper.make_graph(
        nodes, "ct_transformer",
        [helper.make_tensor_value_info("inputs", TensorProto.INT32, ["N", "T"]),
         helper.make_tensor_value_info("text_lengths", TensorProto.INT32, ["N"])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["N", "T", len(punctuations)])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    save(model, path, {
        "model_type": "ct_transformer", "version": "1", "vocab_size": len(tokens),
        "tokens": "|".join(tokens), "punctuations": "|".join(punctuations),
        "unk_symbol": "<unk>", "dot": punctuations.index("。"), "comma": comma,
        "quest": punctuations.index("？"), "pause": punctuations.index("、"),
        "underline": punctuations.index("_"),
    })


# Two espeak-ng voices for the speaker tests: the first says REFERENCE_TEXTS
# to calibrate the speaker model, and both say TURN_TEXTS as the turns of a
# conversation.
VOICES = {"a": "en", "b": "en+f3"}
REFERENCE_TEXTS = ["one two three four five six seven eight nine ten",
                   "the quick brown fox jumps over the lazy dog near the river bank",
                   "my phone number is five five five one two three four",
                   "the meeting starts at nine in the morning on monday",
                   "she sells sea shells by the sea shore every summer",
                   "we have to ship the new version before the end of the month"]
TURN_TEXTS = ["the budget for the next quarter is ready and we can talk about it today",
              "we should review the design before friday so that nobody is surprised",
              "please send me the numbers from the last meeting when you have a moment",
              "i think the schedule is too tight for the team and we need more time",
              "let us meet again next week and decide who writes the summary"]
EMBEDDING_DIM = 192
# Weight of the direction that tells the two voices apart: a trained model
# suppresses what is said in favour of who says it; this one is "trained" on
# REFERENCE_TEXTS.
VOICE_WEIGHT = 50.0
# Frames within this many log units of a window's loudest frame carry it.
LOUD_WITHIN = 3.0
LOUD_SHARPNESS = 2.0


def spoken(voice, text, path):
    """Speech by one espeak-ng voice as a 16 kHz mono 16-bit WAV file; its samples."""
    import subprocess
    import wave
    raw = path + ".raw.wav"
    subprocess.run(["espeak-ng", "-v", voice, "-w", raw, text], check=True)
    subprocess.run(["sox", raw, "-r", "16000", "-c", "1", "-b", "16", path], check=True)
    os.remove(raw)
    with wave.open(path) as w:
        return np.frombuffer(w.readframes(w.getnframes()), np.int16).astype(np.float32) / 32768


def log_mel(x):
    """An 80-band log-mel filterbank close to the one the extractor computes."""
    n, hop, nfft = 400, 160, 512
    window = (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n) / (n - 1))) ** 0.85
    frames = []
    for i in range(0, len(x) - n + 1, hop):
        f = x[i:i + n].astype(np.float64)
        f = f - f.mean()
        f = np.append(f[0] - 0.97 * f[0], f[1:] - 0.97 * f[:-1])
        frames.append(f * window)
    power = np.abs(np.fft.rfft(frames, nfft)) ** 2

    def mel(f):
        return 1127 * np.log(1 + f / 700)
    low, high = mel(20), mel(8000)
    step = (high - low) / 81
    bins = mel(np.arange(nfft // 2 + 1) * 16000 / nfft)
    bank = np.zeros((80, nfft // 2 + 1))
    for m in range(80):
        left, centre, right = low + m * step, low + (m + 1) * step, low + (m + 2) * step
        bank[m] = np.maximum(0, np.minimum((bins - left) / (centre - left), (right - bins) / (right - centre)))
    return np.log(np.maximum(power @ bank.T, 1.19e-7))


def pooled(features):
    """What the speaker model computes before its projection (see below)."""
    energy = features.mean(axis=1)
    weight = 1 / (1 + np.exp(-LOUD_SHARPNESS * (energy - energy.max() + LOUD_WITHIN)))
    mean = (features * weight[:, None]).sum(axis=0) / (weight.sum() + 1e-6)
    return mean - mean.mean()


def windows(x):
    """1.5 s windows every 0.75 s, the last ending at the end."""
    out, j = [], 0
    while True:
        end = min(len(x), 24000 + 12000 * j)
        out.append(x[max(0, end - 24000):end])
        if end == len(x):
            return out
        j += 1


def speaker_model(folder):
    """A speaker-embedding model and the spoken turns of two voices.

    x (N, T, 80) -> embedding (N, D): the log-mel mean over the loud frames of
    the input, centred over the bands, less the mean of both voices, through a
    fixed random projection plus a heavier one along the direction (Fisher's)
    that separates the voices. Windows of one voice come out close in angle,
    windows of the two voices far apart."""
    reference = {}
    for key, voice in VOICES.items():
        reference[key] = []
        for i, text in enumerate(REFERENCE_TEXTS):
            path = os.path.join(folder, f"reference-{key}{i}.wav")
            reference[key] += [pooled(log_mel(w)) for w in windows(spoken(voice, text, path))]
            os.remove(path)
        for i, text in enumerate(TURN_TEXTS):
            spoken(voice, text, os.path.join(folder, f"{key}{i}.wav"))
    a, b = np.array(reference["a"]), np.array(reference["b"])
    centre = np.concatenate([a, b]).mean(axis=0)
    within = (np.cov(a.T) + np.cov(b.T)) / 2
    within += 0.1 * np.trace(within) / 80 * np.eye(80)
    voice = np.linalg.solve(within, a.mean(axis=0) - b.mean(axis=0))
    voice /= np.linalg.norm(voice)
    random = np.random.default_rng(7)
    projection = random.standard_normal((80, EMBEDDING_DIM))
    towards = random.standard_normal(EMBEDDING_DIM)
    projection += VOICE_WEIGHT * np.outer(voice, towards / np.linalg.norm(towards))
    centre = centre.astype(np.float32)
    projection = projection.astype(np.float32)

    nodes = [
        const("axis1", [1], np.int64),
        const("within", [LOUD_WITHIN]),
        const("sharpness", [LOUD_SHARPNESS]),
        const("tiny", [1e-6]),
        const("centre", centre),
        const("projection", projection),
        helper.make_node("ReduceMean", ["x"], ["energy"], axes=[2], keepdims=1),
        helper.make_node("ReduceMax", ["energy"], ["loudest"], axes=[1], keepdims=1),
        helper.make_node("Sub", ["energy", "loudest"], ["below"]),
        helper.make_node("Add", ["below", "within"], ["margin"]),
        helper.make_node("Mul", ["margin", "sharpness"], ["z"]),
        helper.make_node("Sigmoid", ["z"], ["weight"]),
        helper.make_node("Mul", ["x", "weight"], ["weighted"]),
        helper.make_node("ReduceSum", ["weighted", "axis1"], ["total"], keepdims=0),
        helper.make_node("ReduceSum", ["weight", "axis1"], ["mass"], keepdims=0),
        helper.make_node("Add", ["mass", "tiny"], ["mass1"]),
        helper.make_node("Div", ["total", "mass1"], ["mean"]),
        helper.make_node("ReduceMean", ["mean"], ["level"], axes=[1], keepdims=1),
        helper.make_node("Sub", ["mean", "level"], ["shape"]),
        helper.make_node("Sub", ["shape", "centre"], ["voice"]),
        helper.make_node("MatMul", ["voice", "projection"], ["embedding"]),
    ]
    graph = helper.make_graph(
        nodes, "speaker",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", "T", 80])],
        [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, ["N", EMBEDDING_DIM])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    save(model, os.path.join(folder, "campplus_zh.onnx"), {
        "framework": "3d-speaker", "output_dim": EMBEDDING_DIM, "sample_rate": 16000,
        "normalize_samples": 1, "language": "English", "feature_normalize_type": "",
    })


def speech_recording(path):
    """Two spoken phrases with 1.5 s of silence before, between and after."""
    import subprocess
    import tempfile
    with tempfile.TemporaryDirectory() as tmp:
        parts = []
        for i, text in enumerate(["hello there, this is the weekly meeting", "the budget is ready for review"]):
            spoken = os.path.join(tmp, f"p{i}.wav")
            subprocess.run(["espeak-ng", "-w", spoken, text], check=True)
            parts.append(spoken)
        silence = os.path.join(tmp, "silence.wav")
        subprocess.run(["sox", "-n", "-r", "22050", "-c", "1", silence, "trim", "0", "1.5"], check=True)
        subprocess.run(["sox", silence, parts[0], silence, parts[1], silence,
                        "-r", "16000", "-c", "1", "-b", "16", path], check=True)


# A two-track meeting: remote voices "a" and "b" on the system track, a
# local voice on the microphone track with the remote side's echo 20 dB down
# and 40 ms late, a faint noise floor on both, pauses of 1 s between turns and
# one stretch of double talk. "mono.wav" is what a listener in the room hears.
LOCAL_VOICE = "en-us+m3"
LOCAL_TEXTS = ["good morning everyone, i have the slides ready for our review",
               "yes, i agree with that plan and i can write the first draft",
               "sorry to interrupt, but the deadline moved to next tuesday",
               "then let us keep the scope small and ship what works",
               "thank you all, i will send the notes after this call"]
# (track, voice, phrase); "overlap" starts halfway through the turn before.
MEETING = [("system", "b", 0), ("mic", "local", 0), ("system", "a", 0), ("mic", "local", 1),
           ("system", "b", 1), ("system", "a", 1), ("overlap", "local", 2), ("system", "b", 2),
           ("mic", "local", 3), ("system", "a", 2), ("mic", "local", 4)]


def speech_extent(x):
    """First and last sample above a small threshold."""
    loud = np.nonzero(np.abs(x) > 0.01)[0]
    return (int(loud[0]), int(loud[-1]) + 1) if len(loud) else (0, 0)


def write_wav(path, x):
    import wave
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes((np.clip(x, -1, 1) * 32767).round().astype(np.int16).tobytes())


def meeting(folder, speaker_folder):
    import wave
    os.makedirs(folder, exist_ok=True)
    phrases = {}
    for key in ("a", "b"):
        for i in range(3):
            with wave.open(os.path.join(speaker_folder, f"{key}{i}.wav")) as w:
                phrases[(key, i)] = np.frombuffer(w.readframes(w.getnframes()), np.int16).astype(np.float32) / 32768
    for i, text in enumerate(LOCAL_TEXTS):
        path = os.path.join(folder, f"local{i}.wav")
        phrases[("local", i)] = spoken(LOCAL_VOICE, text, path)
        os.remove(path)
    rate, gap = 16000, 16000
    placed, at, previous = [], rate, None
    for track, voice, i in MEETING:
        x = phrases[(voice, i)]
        s, e = speech_extent(x)
        if track == "overlap":
            start = previous[0] + (previous[1] - previous[0]) // 2 - s
            track = "mic"
        else:
            start = at - s
        placed.append((track, voice, start, x, start + s, start + e))
        previous = (start + s, start + e)
        at = max(at, start + e + gap)
    total = at + rate
    system, mic = np.zeros(total, np.float32), np.zeros(total, np.float32)
    for track, voice, start, x, _, _ in placed:
        target = system if track == "system" else mic
        target[start:start + len(x)] += x
    echo = np.zeros(total, np.float32)
    echo[640:] = 0.1 * system[:-640]
    floor = np.random.default_rng(11).standard_normal((2, total)).astype(np.float32) * 0.0006
    write_wav(os.path.join(folder, "system.wav"), system + floor[0])
    write_wav(os.path.join(folder, "mic.wav"), mic + echo + floor[1])
    write_wav(os.path.join(folder, "mono.wav"), system + mic + floor[0])
    with open(os.path.join(folder, "turns.txt"), "w") as f:
        for track, voice, _, _, s, e in placed:
            f.write(f"{track} {voice} {s * 1000 // rate} {e * 1000 // rate}\n")


# A two-voice meeting in Mandarin whose pauses are digital silence, as a
# noise-suppressing call app or a virtual device delivers it: the quieter
# voice must not be taken for background. Variants: "made.wav" as spoken,
# voice "a" 3 and 6 dB softer, a -70 dBFS noise floor under everything, and
# steady hum, clicks and keyboard noise in three of the pauses.
DIALOGUE_VOICES = {"a": ["-v", "cmn", "-p", "35", "-s", "255"], "b": ["-v", "cmn+f3", "-p", "70", "-s", "255"]}
DIALOGUE = ["大家好，今天讨论第三季度的预算和新产品的上线时间。",
            "上个月的推广费用比计划多了百分之十五，主要是线上广告。",
            "这个超支要解释清楚，财务下周要做季度复盘。",
            "我周三之前把每个渠道的投入和新用户数量整理出来。",
            "新产品的测试进度怎么样，上次说的严重问题解决了吗。",
            "三个严重问题修好了两个，剩下一个和支付接口有关。",
            "如果月底之前解决不了，我们就得考虑推迟上线。",
            "可以先上线不带支付的版本，支付功能下个版本再补。",
            "要和销售确认，他们答应过几个客户月底用上完整功能。",
            "我今天下午去找销售负责人，客户能接受就分两步走。",
            "那就这样决定：月底上线基础版本，支付推迟到下个月中旬。",
            "同意，我会通知开发和测试团队调整计划并更新时间表。",
            "下个季度的招聘计划要在下周五之前提交。",
            "市场部计划招两个人，一个做内容运营，一个做数据分析。",
            "请大家会后把材料发到群里，下周一上午十点再确认。",
            "没问题，谢谢大家，今天的会就到这里。"]
# Seconds of digital silence after each turn; the noises go into the pauses
# after turns 2, 6 and 12 (those of 5, 4 and 4.5 s).
DIALOGUE_GAPS = [0.5, 2.0, 5.0, 1.0, 3.0, 0.8, 4.0, 1.5, 2.5, 0.6, 3.5, 1.2, 4.5, 0.7, 2.2, 1.0]
DIALOGUE_NOISES = {2: "hum", 6: "clicks", 12: "keyboard"}


def noise_burst(kind, n, rng):
    """`n` samples of a noise that is no speech."""
    rate = 16000
    t = np.arange(n) / rate
    if kind == "hum":  # mains hum with its harmonics, steady at about -35 dBFS
        return (0.018 * np.sin(2 * np.pi * 50 * t) + 0.009 * np.sin(2 * np.pi * 100 * t)
                + 0.006 * np.sin(2 * np.pi * 150 * t)).astype(np.float32)
    x = np.zeros(n, np.float32)
    at = int(rng.integers(800, 3200))
    while at < n - 2400:
        if kind == "clicks":  # sharp ticks of a few samples
            tick = np.array([0.4, -0.25, 0.12, -0.05], np.float32) * rng.uniform(0.6, 1.0)
            x[at:at + len(tick)] += tick
            at += int(rng.integers(1900, 5600))
        else:  # a key's press and release: short decaying broadband bursts
            for delay, peak in ((0, rng.uniform(0.12, 0.25)), (int(rng.integers(500, 1000)), rng.uniform(0.05, 0.1))):
                m = 320
                burst = rng.standard_normal(m).astype(np.float32) * peak * np.exp(-np.arange(m) / 48.0)
                x[at + delay:at + delay + m] += burst.astype(np.float32)
            at += int(rng.integers(1600, 4800))
    return x


def dialogue(folder):
    import subprocess
    import tempfile
    os.makedirs(folder, exist_ok=True)
    rate = 16000
    turns = []
    with tempfile.TemporaryDirectory() as tmp:
        for i, text in enumerate(DIALOGUE):
            voice = "a" if i % 2 == 0 else "b"
            raw, path = os.path.join(tmp, "raw.wav"), os.path.join(tmp, "turn.wav")
            subprocess.run(["espeak-ng", *DIALOGUE_VOICES[voice], "-w", raw, text], check=True)
            subprocess.run(["sox", "-D", raw, "-r", "16000", "-c", "1", "-b", "16", path], check=True)
            import wave
            with wave.open(path) as w:
                x = np.frombuffer(w.readframes(w.getnframes()), np.int16).astype(np.float32) / 32768
            heard = np.nonzero(x)[0]
            turns.append((voice, x[heard[0]:heard[-1] + 1]))
    rng = np.random.default_rng(23)
    at, placed, noises = rate // 2, [], []
    for i, (voice, x) in enumerate(turns):
        placed.append((voice, at, x))
        at += len(x)
        gap = int(DIALOGUE_GAPS[i] * rate)
        if i in DIALOGUE_NOISES:
            n = gap - rate
            noises.append((DIALOGUE_NOISES[i], at + rate // 2, noise_burst(DIALOGUE_NOISES[i], n, rng)))
        at += gap
    total = at
    floor = rng.standard_normal(total).astype(np.float32) * (10 ** (-70 / 20))

    def mix(a_gain_db=0.0, with_floor=False, with_noises=False):
        out = np.zeros(total, np.float32)
        for voice, start, x in placed:
            out[start:start + len(x)] += x * (10 ** (a_gain_db / 20) if voice == "a" else 1.0)
        if with_noises:
            for _, start, x in noises:
                out[start:start + len(x)] += x
        return out + floor if with_floor else out

    write_wav(os.path.join(folder, "made.wav"), mix())
    write_wav(os.path.join(folder, "softer3.wav"), mix(-3.0))
    write_wav(os.path.join(folder, "softer6.wav"), mix(-6.0))
    write_wav(os.path.join(folder, "floor.wav"), mix(with_floor=True))
    write_wav(os.path.join(folder, "noises.wav"), mix(with_noises=True))
    with open(os.path.join(folder, "turns.txt"), "w") as f:
        for voice, start, x in placed:
            f.write(f"{voice} {start * 1000 // rate} {(start + len(x)) * 1000 // rate}\n")
        for kind, start, x in noises:
            f.write(f"{kind} {start * 1000 // rate} {(start + len(x)) * 1000 // rate}\n")


def main():
    out = sys.argv[1]
    for name, make in (("nemo_ctc", nemo_ctc), ("nemo_ctc_heavy", lambda f: nemo_ctc(f, heavy=True)), ("zipformer_ctc", zipformer_ctc)):
        folder = os.path.join(out, name)
        os.makedirs(folder, exist_ok=True)
        make(folder)
    os.makedirs(os.path.join(out, "punct"), exist_ok=True)
    punctuation(os.path.join(out, "punct", "model.onnx"))
    speech_recording(os.path.join(out, "speech.wav"))
    os.makedirs(os.path.join(out, "speaker"), exist_ok=True)
    speaker_model(os.path.join(out, "speaker"))
    meeting(os.path.join(out, "meeting"), os.path.join(out, "speaker"))
    dialogue(os.path.join(out, "dialogue"))


if __name__ == "__main__":
    main()
