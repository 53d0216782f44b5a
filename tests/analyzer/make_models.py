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


if __name__ == "__main__":
    main(sys.argv[1])
