"""Writes the tiny ONNX models the analyzer tests run: make_models.py FOLDER."""
import sys

import onnx
from onnx import TensorProto, helper


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.save(model, path)


def main(folder):
    f = TensorProto.FLOAT
    dyn = ["n", "m"]
    # Two named inputs, two named outputs.
    save(helper.make_graph(
        [helper.make_node("Add", ["a", "b"], ["sum"]), helper.make_node("Neg", ["a"], ["neg"])],
        "named",
        [helper.make_tensor_value_info("a", f, dyn), helper.make_tensor_value_info("b", f, dyn)],
        [helper.make_tensor_value_info("sum", f, dyn), helper.make_tensor_value_info("neg", f, dyn)],
    ), f"{folder}/named.onnx")
    # One output without a name.
    save(helper.make_graph(
        [helper.make_node("Identity", ["x"], ["y"]), helper.make_node("Neg", ["x"], [""])],
        "unnamed",
        [helper.make_tensor_value_info("x", f, dyn)],
        [helper.make_tensor_value_info("y", f, dyn), helper.make_tensor_value_info("", f, dyn)],
    ), f"{folder}/unnamed.onnx")
    # A float output and an integer output.
    save(helper.make_graph(
        [helper.make_node("Identity", ["x"], ["y"]), helper.make_node("Shape", ["x"], ["shape"])],
        "shape",
        [helper.make_tensor_value_info("x", f, dyn)],
        [helper.make_tensor_value_info("y", f, dyn), helper.make_tensor_value_info("shape", TensorProto.INT64, [2])],
    ), f"{folder}/shape.onnx")
    # y = 2x, with the factor stored in the model.
    save(helper.make_graph(
        [helper.make_node("Mul", ["x", "two"], ["y"])],
        "scale",
        [helper.make_tensor_value_info("x", f, dyn)],
        [helper.make_tensor_value_info("y", f, dyn)],
        [helper.make_tensor("two", f, [], [2.0])],
    ), f"{folder}/scale.onnx")

    # The beat model's stand-ins, in a folder of their own each.
    import os
    for sub, bins in (("beat", 128), ("beat64", 64)):
        os.makedirs(f"{folder}/{sub}", exist_ok=True)
        mel(f"{folder}/{sub}/mel_spectrogram.onnx", bins)
        beat_network(f"{folder}/{sub}/beat_this_small.onnx")
    os.makedirs(f"{folder}/beat_no_mel", exist_ok=True)
    beat_network(f"{folder}/beat_no_mel/beat_this_small.onnx")


def mel(path, bins):
    """"audio_pcm" [1, N] -> "mel_spectrogram" [1, floor(N / 441) + 1, bins]:
    the largest |sample| around each frame, in every bin."""
    f = TensorProto.FLOAT
    save(helper.make_graph(
        [
            helper.make_node("Unsqueeze", ["audio_pcm", "axis1"], ["x3"]),
            helper.make_node("Abs", ["x3"], ["a"]),
            helper.make_node("MaxPool", ["a"], ["p"], kernel_shape=[441], strides=[441], pads=[220, 221]),
            helper.make_node("Transpose", ["p"], ["t"], perm=[0, 2, 1]),
            helper.make_node("Tile", ["t", "reps"], ["mel_spectrogram"]),
        ],
        "mel",
        [helper.make_tensor_value_info("audio_pcm", f, [1, "n"])],
        [helper.make_tensor_value_info("mel_spectrogram", f, [1, "t", bins])],
        [helper.make_tensor("axis1", TensorProto.INT64, [1], [1]),
         helper.make_tensor("reps", TensorProto.INT64, [3], [1, 1, bins])],
    ), path)


def beat_network(path):
    """"spectrogram" [1, 1500, 128] -> "beat_logits" = 20 x channel 0 - 5 and
    "downbeat_logits" = 20 x channel 1 - 12, each [1, 1500]."""
    f = TensorProto.FLOAT
    i64 = TensorProto.INT64
    nodes = []
    for ch, out, bias in ((0, "beat_logits", "five"), (1, "downbeat_logits", "twelve")):
        nodes += [
            helper.make_node("Slice", ["spectrogram", f"s{ch}", f"e{ch}", "axis2"], [f"c{ch}"]),
            helper.make_node("Squeeze", [f"c{ch}", "axis2"], [f"q{ch}"]),
            helper.make_node("Mul", [f"q{ch}", "twenty"], [f"m{ch}"]),
            helper.make_node("Sub", [f"m{ch}", bias], [out]),
        ]
    save(helper.make_graph(
        nodes,
        "beat",
        [helper.make_tensor_value_info("spectrogram", f, [1, 1500, 128])],
        [helper.make_tensor_value_info("beat_logits", f, [1, 1500]),
         helper.make_tensor_value_info("downbeat_logits", f, [1, 1500])],
        [helper.make_tensor("s0", i64, [1], [0]), helper.make_tensor("e0", i64, [1], [1]),
         helper.make_tensor("s1", i64, [1], [1]), helper.make_tensor("e1", i64, [1], [2]),
         helper.make_tensor("axis2", i64, [1], [2]),
         helper.make_tensor("twenty", f, [], [20.0]), helper.make_tensor("five", f, [], [5.0]),
         helper.make_tensor("twelve", f, [], [12.0])],
    ), path)


if __name__ == "__main__":
    main(sys.argv[1])
