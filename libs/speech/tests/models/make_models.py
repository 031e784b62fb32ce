#!/usr/bin/python3
"""Makes tiny, deterministic speech models for the tests.

The recognizers emit the token "甲" for every loud stretch of audio (mean
log-mel energy above a threshold) and nothing for silence, so a recording's
transcript is known in advance. The punctuation model puts "，" after every
token. A spoken recording with pauses is made with espeak-ng and sox.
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


def nemo_ctc(folder):
    # audio_signal (N, 80, T), length (N) -> logprobs (N, T, 2)
    nodes = loudness_logprobs(1, "audio_signal") + [
        # m, s: (N, 1, T) -> (N, T, 1)
        helper.make_node("Transpose", ["ns"], ["ns_t"], perm=[0, 2, 1]),
        helper.make_node("Transpose", ["s"], ["s_t"], perm=[0, 2, 1]),
        helper.make_node("Concat", ["ns_t", "s_t"], ["logits"], axis=2),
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


def main():
    out = sys.argv[1]
    for name, make in (("nemo_ctc", nemo_ctc), ("zipformer_ctc", zipformer_ctc)):
        folder = os.path.join(out, name)
        os.makedirs(folder, exist_ok=True)
        make(folder)
    os.makedirs(os.path.join(out, "punct"), exist_ok=True)
    punctuation(os.path.join(out, "punct", "model.onnx"))
    speech_recording(os.path.join(out, "speech.wav"))


if __name__ == "__main__":
    main()
