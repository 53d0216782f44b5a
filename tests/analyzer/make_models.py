"""Writes the tiny ONNX models the analyzer tests run.

make_models.py FOLDER            the general test models
make_models.py FOLDER separate   stand-ins of the separation model, one folder each
make_models.py FOLDER notes      stand-ins of the note model, one folder each
make_models.py MODEL check       checks a patched stand-in (no all-zero output_padding)
make_models.py FOLDER kokoro     stand-ins of the speech model with voices, one folder each
make_models.py MODEL listed NAME checks that a patched model lists the output NAME
"""
import os
import sys

import numpy as np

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


SEGMENT = 343980
BINS, FRAMES = 2048, 336


def separation_model(folder, symbolic=False, slow=False):
    """x_out = x four times, times the per-stem gains (drums 1, the others 0);
    xt_out = 0. Only the gains live in the ".data" file: the runtime refuses
    shape constants stored outside the model."""
    f = TensorProto.FLOAT
    os.makedirs(folder, exist_ok=True)
    gains = np.zeros((1, 16, 1, 1), dtype=np.float32)
    gains[0, 0:4] = 1.0
    gain_tensor = helper.make_tensor("gains", f, gains.shape, gains.flatten().tolist())
    nodes = [
        helper.make_node("Concat", ["x", "x", "x", "x"], ["x4"], axis=1),
        helper.make_node("Mul", ["x4", "gains"], ["x_out"]),
        helper.make_node("Concat", ["xt", "xt", "xt", "xt"], ["xt4"], axis=1),
        # A ConvTranspose with an all-zero output_padding, feeding a zero.
        helper.make_node("ConvTranspose", ["one", "kernel"], ["up"], output_padding=[0, 0]),
        helper.make_node("ReduceSum", ["up"], ["up_sum"], keepdims=0),
        helper.make_node("Mul", ["up_sum", "zero"], ["nothing"]),
    ]
    tail = "nothing"
    if slow:
        # Real work that depends on the input, so it cannot be folded away.
        nodes += [
            helper.make_node("Transpose", ["x"], ["xT"], perm=[0, 1, 3, 2]),
            helper.make_node("MatMul", ["x", "xT"], ["gram"]),
            helper.make_node("Tanh", ["gram"], ["gram_t"]),
            helper.make_node("MatMul", ["gram_t", "gram_t"], ["gram2"]),
            helper.make_node("Tanh", ["gram2"], ["gram2_t"]),
            helper.make_node("ReduceSum", ["gram2_t"], ["busy"], keepdims=0),
            helper.make_node("Mul", ["busy", "zero"], ["busy_zero"]),
            helper.make_node("Add", ["nothing", "busy_zero"], ["nothing2"]),
        ]
        tail = "nothing2"
    nodes += [
        helper.make_node("Mul", ["xt4", "zero"], ["xt_zero"]),
        helper.make_node("Add", ["xt_zero", tail], ["xt_out"]),
    ]
    xt_shape = [1, 2, "length"] if symbolic else [1, 2, SEGMENT]
    graph = helper.make_graph(
        nodes,
        "separation",
        [helper.make_tensor_value_info("x", f, [1, 4, BINS, FRAMES]), helper.make_tensor_value_info("xt", f, xt_shape)],
        [helper.make_tensor_value_info("x_out", f, [1, 16, BINS, FRAMES]),
         helper.make_tensor_value_info("xt_out", f, [1, 8, SEGMENT])],
        [gain_tensor,
         helper.make_tensor("one", f, [1, 1, 1, 1], [1.0]),
         helper.make_tensor("kernel", f, [1, 1, 1, 1], [1.0]),
         helper.make_tensor("zero", f, [], [0.0])],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    data = "htdemucs_fwd.onnx.data"
    raw = gains.tobytes()
    with open(os.path.join(folder, data), "wb") as out:
        out.write(raw)
    for t in model.graph.initializer:
        if t.name == "gains":
            t.ClearField("float_data")
            t.data_location = TensorProto.EXTERNAL
            for key, value in (("location", data), ("offset", "0"), ("length", str(len(raw)))):
                entry = t.external_data.add()
                entry.key = key
                entry.value = value
    with open(os.path.join(folder, "htdemucs_fwd.onnx"), "wb") as out:
        out.write(model.SerializeToString())


def separate(folder):
    separation_model(f"{folder}/htdemucs")
    separation_model(f"{folder}/htdemucs_symbolic", symbolic=True)
    separation_model(f"{folder}/htdemucs_slow", slow=True)


NOTE_WINDOW = 43844


def note_model(folder, onsets=False, contour_bin=145, contour_gain=0.04, pad=94, outputs=(0, 1, 2)):
    """A = the largest |x| of each 256-sample stretch (172 frames with the
    default padding); notes = A on key 69 only; contour = A x gain on one
    bin; onsets = 0, or the rise Relu(A[t] - A[t-1]) of the notes."""
    f = TensorProto.FLOAT
    os.makedirs(folder, exist_ok=True)
    key_mask = np.zeros(88, dtype=np.float32)
    key_mask[69 - 21] = 1.0
    contour_mask = np.zeros(264, dtype=np.float32)
    contour_mask[contour_bin] = contour_gain
    nodes = [
        helper.make_node("Abs", ["serving_default_input_2:0"], ["ax"]),
        helper.make_node("Transpose", ["ax"], ["axt"], perm=[0, 2, 1]),
        helper.make_node("MaxPool", ["axt"], ["pooled"], kernel_shape=[256], strides=[256], pads=[pad, pad]),
        helper.make_node("Transpose", ["pooled"], ["a"], perm=[0, 2, 1]),
        helper.make_node("Mul", ["a", "key_mask"], ["notes"]),
        helper.make_node("Mul", ["a", "contour_mask"], ["contour"]),
    ]
    if onsets:
        frames = (NOTE_WINDOW + 2 * pad - 256) // 256 + 1
        nodes += [
            helper.make_node("Slice", ["notes", "s_start", "s_end", "s_axis"], ["head"]),
            helper.make_node("Pad", ["head", "pads"], ["prev"]),
            helper.make_node("Sub", ["notes", "prev"], ["rise"]),
            helper.make_node("Relu", ["rise"], ["onsets"]),
        ]
        extra = [helper.make_tensor("s_start", TensorProto.INT64, [1], [0]),
                 helper.make_tensor("s_end", TensorProto.INT64, [1], [frames - 1]),
                 helper.make_tensor("s_axis", TensorProto.INT64, [1], [1]),
                 helper.make_tensor("pads", TensorProto.INT64, [6], [0, 1, 0, 0, 0, 0])]
    else:
        nodes.append(helper.make_node("Mul", ["notes", "zero"], ["onsets"]))
        extra = [helper.make_tensor("zero", f, [], [0.0])]
    names = {0: ("contour", "StatefulPartitionedCall:0", 264),
             1: ("notes", "StatefulPartitionedCall:1", 88),
             2: ("onsets", "StatefulPartitionedCall:2", 88)}
    out_info = []
    for o in outputs:
        inner, outer, bins = names[o]
        nodes.append(helper.make_node("Identity", [inner], [outer]))
        out_info.append(helper.make_tensor_value_info(outer, f, ["b", "frames", bins]))
    graph = helper.make_graph(
        nodes,
        "notes",
        [helper.make_tensor_value_info("serving_default_input_2:0", f, ["b", NOTE_WINDOW, 1])],
        out_info,
        [helper.make_tensor("key_mask", f, [88], key_mask.tolist()),
         helper.make_tensor("contour_mask", f, [264], contour_mask.tolist())] + extra,
    )
    save(graph, os.path.join(folder, "nmp.onnx"))


def notes(folder):
    note_model(f"{folder}/energy")
    note_model(f"{folder}/onsets", onsets=True)
    note_model(f"{folder}/cents", contour_bin=146, contour_gain=1.0)
    note_model(f"{folder}/short", pad=0)
    note_model(f"{folder}/no_notes", outputs=(0, 2))
    # Files no session opens: bytes that are no network, and another network
    # whose weights lie in a file that is not there.
    os.makedirs(f"{folder}/garbage", exist_ok=True)
    with open(f"{folder}/garbage/nmp.onnx", "wb") as out:
        out.write(b"not a network\n" * 16)
    separation_model(f"{folder}/external")
    os.rename(f"{folder}/external/htdemucs_fwd.onnx", f"{folder}/external/nmp.onnx")
    os.remove(f"{folder}/external/htdemucs_fwd.onnx.data")


def speech_model(folder, rounds=1, clip=True, extra_duration=False, speed=True, waveform="waveform"):
    """durations = Clip(Round(input_ids mod 4 + 1), 1, 50) as floats, an
    internal tensor; waveform = 600 samples per duration unit at the mean of
    the style row, with 1000 zeros on each side; speed enters as a multiply
    by 1."""
    f, i64 = TensorProto.FLOAT, TensorProto.INT64
    os.makedirs(folder, exist_ok=True)
    nodes = [
        helper.make_node("Mod", ["input_ids", "four"], ["id_mod"]),
        helper.make_node("Cast", ["id_mod"], ["id_mod_f"], to=f),
        helper.make_node("Add", ["id_mod_f", "one"], ["dur_raw"]),
    ]
    raw = "dur_raw"
    if extra_duration:
        nodes.append(helper.make_node("Concat", ["dur_raw", "one_row"], ["dur_long"], axis=1))
        raw = "dur_long"
    if rounds == 0:
        nodes.append(helper.make_node("Floor", [raw], ["dur_round"]))
    else:
        nodes.append(helper.make_node("Round", [raw], ["dur_round"]))
    for extra in range(1, rounds):
        nodes.append(helper.make_node("Round", ["dur_raw"], [f"dur_round{extra}"]))
    dur = "dur_round"
    if clip:
        nodes.append(helper.make_node("Clip", ["dur_round", "clip_lo", "clip_hi"], ["durations"]))
        dur = "durations"
    speed_in = "speed" if speed else "one_1d"
    nodes += [
        helper.make_node("ReduceSum", [dur], ["dur_total"], keepdims=0),
        helper.make_node("Mul", ["dur_total", "six_hundred"], ["body_len_f"]),
        helper.make_node("Cast", ["body_len_f"], ["body_len"], to=i64),
        helper.make_node("Reshape", ["body_len", "shape_1"], ["body_shape"]),
        helper.make_node("ConstantOfShape", ["body_shape"], ["ones"],
                         value=helper.make_tensor("v", f, [1], [1.0])),
        helper.make_node("ReduceMean", ["style"], ["level"], keepdims=0),
        helper.make_node("Mul", [speed_in, "zero"], ["speed_zero"]),
        helper.make_node("Add", ["speed_zero", "one"], ["speed_one"]),
        helper.make_node("Mul", ["level", "speed_one"], ["level_1"]),
        helper.make_node("Mul", ["ones", "level_1"], ["body"]),
        helper.make_node("Concat", ["pad", "body", "pad"], [waveform], axis=0),
    ]
    inputs = [helper.make_tensor_value_info("input_ids", i64, [1, "n"]),
              helper.make_tensor_value_info("style", f, [1, 256])]
    if speed:
        inputs.append(helper.make_tensor_value_info("speed", f, [1]))
    constants = [helper.make_tensor("four", i64, [], [4]), helper.make_tensor("one", f, [], [1.0])]
    if not speed:
        constants.append(helper.make_tensor("one_1d", f, [1], [1.0]))
    if extra_duration:
        constants.append(helper.make_tensor("one_row", f, [1, 1], [1.0]))
    graph = helper.make_graph(
        nodes, "speech", inputs, [helper.make_tensor_value_info(waveform, f, ["samples"])],
        constants + [
         helper.make_tensor("zero", f, [], [0.0]),
         helper.make_tensor("clip_lo", f, [], [1.0]),
         helper.make_tensor("clip_hi", f, [], [50.0]),
         helper.make_tensor("six_hundred", f, [], [600.0]),
         helper.make_tensor("shape_1", i64, [1], [1]),
         helper.make_tensor("pad", f, [1000], [0.0] * 1000)],
    )
    save(graph, f"{folder}/model.onnx")
    voice(f"{folder}/af_test.bin", [0.1, 0.2, 0.3, 0.4])


def voice(path, rows):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    np.repeat(np.array(rows, dtype="<f4"), 256).tofile(path)


def speech(folder):
    main_dir = f"{folder}/kokoro"
    speech_model(main_dir)
    voice(f"{main_dir}/ef_x.bin", [0.1, 0.2, 0.3, 0.4])
    voice(f"{main_dir}/af_loud.bin", [2.0, 2.0, 2.0, 2.0])
    voice(f"{main_dir}/voices/af_test.bin", [0.7, 0.7, 0.7, 0.7])
    voice(f"{main_dir}/voices/af_other.bin", [0.6, 0.6, 0.6, 0.6])
    gap = [0.5] * 256
    gap[200] = 0.0  # a chunk of 200 tokens is silent
    voice(f"{main_dir}/af_gap.bin", gap)
    with open(f"{main_dir}/af_short.bin", "wb") as out:
        out.write(bytes(1000))
    voice(f"{main_dir}/af_nan.bin", [0.5, float("nan"), 0.5, 0.5])
    voice(f"{main_dir}/af_silent.bin", [0.0, 0.0, 0.0, 0.0])
    speech_model(f"{folder}/two_rounds", rounds=2)
    speech_model(f"{folder}/no_round", rounds=0)
    speech_model(f"{folder}/round_only", clip=False)
    speech_model(f"{folder}/wrong_count", clip=False, extra_duration=True)
    speech_model(f"{folder}/no_speed", speed=False)
    speech_model(f"{folder}/no_waveform", waveform="audio")
    speech_model(f"{folder}/quantized")
    os.rename(f"{folder}/quantized/model.onnx", f"{folder}/quantized/model_quantized.onnx")
    os.makedirs(f"{folder}/quantized/model.onnx")


def listed(path, name):
    # No checker: the appended output carries a type without a shape.
    model = onnx.load(path)
    names = [o.name for o in model.graph.output]
    if name not in names:
        sys.exit(f"{path}: outputs {names} lack {name}")


def check(path):
    model = onnx.load(path)
    for node in model.graph.node:
        if node.op_type != "ConvTranspose":
            continue
        for a in node.attribute:
            if a.name == "output_padding" and all(v == 0 for v in a.ints):
                sys.exit(f"{path}: an all-zero output_padding is left")
    onnx.checker.check_model(model)


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[2] == "separate":
        separate(sys.argv[1])
    elif len(sys.argv) > 2 and sys.argv[2] == "notes":
        notes(sys.argv[1])
    elif len(sys.argv) > 2 and sys.argv[2] == "kokoro":
        speech(sys.argv[1])
    elif len(sys.argv) > 3 and sys.argv[2] == "listed":
        listed(sys.argv[1], sys.argv[3])
    elif len(sys.argv) > 2 and sys.argv[2] == "check":
        check(sys.argv[1])
    else:
        main(sys.argv[1])
