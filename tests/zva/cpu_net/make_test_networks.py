#!/usr/bin/python3
"""Writes small detection networks with fixed weights, for the tests of the
simulator's CPU networks and of the tools that make their model images.

usage: make_test_networks.py KIND OUT_BASE WIDTH HEIGHT CLASSES

Every head looks at the input through an average over its stride (Darknet: a
maximum), so each cell sees the colour of its patch (x per channel, RGB):
  objectness logit = 4 * (x0 + x1 + x2) - 6 - 0.5 * anchor - 1.5 * head
                     (bright: yes; no two anchors or heads score the same)
  class k logit    = 8 * x(k mod 3) - 4 - 0.25 * head            (by colour)
  box values       = fixed biases (0 for offsets, a size per head)
KIND:
  yolov5      per-head outputs (1, 3, rows, cols, 5 + C), sigmoid applied
  yolov5-concat  one decoded output (1, boxes, 5 + C), as detection exports have it
  yolov6      per-head outputs (1, rows, cols, 4 + C): l t r b in strides, class scores
  yolov3      per-head raw outputs (1, 3 (5 + C), rows, cols), strides 32, 16, 8
  darknet     a YOLOv3 cfg and weights (OUT_BASE.cfg, OUT_BASE.weights) of the same heads
  darknet-std:CFG  a standard cfg (Debian's darknet ships them) at WIDTH x HEIGHT with weights
              of small fixed values, as many as its layers take (CLASSES is the cfg's)
  yolov5-sized  the yolov5 heads over a backbone of 3x3 convolutions (about 1 G multiply-adds
              at 512 x 512) with fixed pseudo-random weights: a forward of a real network's cost
  unsupported a yolov5 network with one node of an operator nobody implements
  two-heads   yolov5 with its last head missing
  passthrough  one output that is the input tensor itself (1, 3, HEIGHT, WIDTH), times 1
  passthrough-nhwc  the same over an interleaved input (1, HEIGHT, WIDTH, 3)
  yolov5-nhwc  yolov5 over an interleaved input, transposed to planar first
"""
import struct
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OBJ_GAIN, OBJ_BIAS = 12.0, -6.0
CLS_GAIN, CLS_BIAS = 8.0, -4.0


def head_weights(classes, anchors, per_anchor_box, head=0):
    """1x1 convolution over the three channel means: (anchors * (5 + C), 3)."""
    per = len(per_anchor_box) + 1 + classes
    w = np.zeros((anchors * per, 3), np.float32)
    b = np.zeros(anchors * per, np.float32)
    for a in range(anchors):
        base = a * per
        b[base:base + len(per_anchor_box)] = per_anchor_box
        o = base + len(per_anchor_box)
        w[o, :] = OBJ_GAIN / 3
        b[o] = OBJ_BIAS - 0.5 * a - 1.5 * head
        for k in range(classes):
            w[o + 1 + k, k % 3] = CLS_GAIN
            b[o + 1 + k] = CLS_BIAS - 0.25 * head
    return w, b


def conv_head(nodes, inits, name, stride, w, b):
    """avg-pool by the stride, then the 1x1 convolution: (1, filters, rows, cols)."""
    nodes.append(helper.make_node("AveragePool", ["images"], [name + "_pool"], kernel_shape=[stride, stride],
                                  strides=[stride, stride]))
    inits.append(numpy_helper.from_array(w.reshape(w.shape[0], 3, 1, 1), name + "_w"))
    inits.append(numpy_helper.from_array(b, name + "_b"))
    nodes.append(helper.make_node("Conv", [name + "_pool", name + "_w", name + "_b"], [name + "_conv"],
                                  kernel_shape=[1, 1]))
    return name + "_conv"


def yolov5(width, height, classes, heads=3, unsupported=False, interleaved=False):
    nodes, inits, outputs = [], [], []
    if interleaved:
        nodes.append(helper.make_node("Transpose", ["images_nhwc"], ["images"], perm=[0, 3, 1, 2]))
    per = 5 + classes
    for i, stride in enumerate([8, 16, 32][:heads]):
        rows, cols = height // stride, width // stride
        # tx ty = 0.5 after the sigmoid: the cell's centre; tw th: a box of 2 anchors' size
        w, b = head_weights(classes, 3, [0.0, 0.0, 0.5 + 0.25 * i, 0.5 + 0.25 * i], i)
        x = conv_head(nodes, inits, f"h{i}", stride, w, b)
        inits.append(numpy_helper.from_array(np.array([1, 3, per, rows, cols], np.int64), f"h{i}_shape"))
        nodes.append(helper.make_node("Reshape", [x, f"h{i}_shape"], [f"h{i}_r"]))
        nodes.append(helper.make_node("Transpose", [f"h{i}_r"], [f"h{i}_t"], perm=[0, 1, 3, 4, 2]))
        op = "NoSuchOperator" if unsupported and i == 0 else "Sigmoid"
        nodes.append(helper.make_node(op, [f"h{i}_t"], [f"out{i}"]))
        outputs.append(helper.make_tensor_value_info(f"out{i}", TensorProto.FLOAT, [1, 3, rows, cols, per]))
    return nodes, inits, outputs


def passthrough(width, height, interleaved):
    """The input, times a constant 1: what the simulator made of the frame."""
    shape = [1, height, width, 3] if interleaved else [1, 3, height, width]
    src = "images_nhwc" if interleaved else "images"
    inits = [numpy_helper.from_array(np.array(1.0, np.float32), "one")]
    nodes = [helper.make_node("Mul", [src, "one"], ["out"])]
    return nodes, inits, [helper.make_tensor_value_info("out", TensorProto.FLOAT, shape)]


def yolov5_sized(width, height, classes):
    """Two 3x3 convolutions per stage, the first of stride 2, with ReLU;
    heads after the stages of strides 8, 16 and 32."""
    rng = np.random.default_rng(5)
    nodes, inits, outputs = [], [], []
    per = 5 + classes
    x, channels, stage_out = "images", 3, {}
    for stage, width_out in enumerate([16, 32, 64, 128, 256]):
        for k in range(2):
            name = f"s{stage}c{k}"
            w = (rng.standard_normal((width_out, channels, 3, 3)) * (2.0 / (channels * 9)) ** 0.5).astype(np.float32)
            inits.append(numpy_helper.from_array(w, name + "_w"))
            inits.append(numpy_helper.from_array(np.zeros(width_out, np.float32), name + "_b"))
            nodes.append(helper.make_node("Conv", [x, name + "_w", name + "_b"], [name], kernel_shape=[3, 3],
                                          strides=[2 - k, 2 - k], pads=[1, 1, 1, 1]))
            nodes.append(helper.make_node("Relu", [name], [name + "_r"]))
            x, channels = name + "_r", width_out
        stage_out[2 << stage] = (x, channels)
    for i, stride in enumerate([8, 16, 32]):
        feature, channels = stage_out[stride]
        rows, cols = height // stride, width // stride
        w = (rng.standard_normal((3 * per, channels, 1, 1)) * 0.05).astype(np.float32)
        inits.append(numpy_helper.from_array(w, f"h{i}_w"))
        inits.append(numpy_helper.from_array(np.full(3 * per, -3.0, np.float32), f"h{i}_b"))
        nodes.append(helper.make_node("Conv", [feature, f"h{i}_w", f"h{i}_b"], [f"h{i}_conv"], kernel_shape=[1, 1]))
        inits.append(numpy_helper.from_array(np.array([1, 3, per, rows, cols], np.int64), f"h{i}_shape"))
        nodes.append(helper.make_node("Reshape", [f"h{i}_conv", f"h{i}_shape"], [f"h{i}_r"]))
        nodes.append(helper.make_node("Transpose", [f"h{i}_r"], [f"h{i}_t"], perm=[0, 1, 3, 4, 2]))
        nodes.append(helper.make_node("Sigmoid", [f"h{i}_t"], [f"out{i}"]))
        outputs.append(helper.make_tensor_value_info(f"out{i}", TensorProto.FLOAT, [1, 3, rows, cols, per]))
    return nodes, inits, outputs


def yolov5_concat(width, height, classes):
    nodes, inits, heads = [], [], []
    per = 5 + classes
    total = 0
    for i, stride in enumerate([8, 16, 32]):
        rows, cols = height // stride, width // stride
        w, b = head_weights(classes, 3, [0.0, 0.0, 0.5, 0.5])
        x = conv_head(nodes, inits, f"h{i}", stride, w, b)
        inits.append(numpy_helper.from_array(np.array([1, 3 * rows * cols, per], np.int64), f"h{i}_shape"))
        nodes.append(helper.make_node("Reshape", [x, f"h{i}_shape"], [f"h{i}_r"]))
        heads.append(f"h{i}_r")
        total += 3 * rows * cols
    nodes.append(helper.make_node("Concat", heads, ["cat"], axis=1))
    nodes.append(helper.make_node("Sigmoid", ["cat"], ["output"]))
    return nodes, inits, [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, total, per])]


def yolov6(width, height, classes):
    nodes, inits, outputs = [], [], []
    per = 4 + classes
    for i, stride in enumerate([8, 16, 32]):
        rows, cols = height // stride, width // stride
        w, b = head_weights(classes, 1, [1.0, 1.0, 1.5, 1.5], i)
        # No objectness in YOLOv6: drop that row, sigmoid the class scores only.
        keep = [r for r in range(w.shape[0]) if r != 4]
        w, b = w[keep], b[keep]
        x = conv_head(nodes, inits, f"h{i}", stride, w, b)
        for part, (lo, hi) in (("box", (0, 4)), ("cls", (4, per))):
            for what, v in (("lo", lo), ("hi", hi), ("axis", 1)):
                inits.append(numpy_helper.from_array(np.array([v], np.int64), f"h{i}_{part}_{what}"))
            nodes.append(helper.make_node("Slice", [x, f"h{i}_{part}_lo", f"h{i}_{part}_hi", f"h{i}_{part}_axis"],
                                          [f"h{i}_{part}"]))
        nodes.append(helper.make_node("Sigmoid", [f"h{i}_cls"], [f"h{i}_clsp"]))
        nodes.append(helper.make_node("Concat", [f"h{i}_box", f"h{i}_clsp"], [f"h{i}_cat"], axis=1))
        nodes.append(helper.make_node("Transpose", [f"h{i}_cat"], [f"out{i}"], perm=[0, 2, 3, 1]))
        outputs.append(helper.make_tensor_value_info(f"out{i}", TensorProto.FLOAT, [1, rows, cols, per]))
    return nodes, inits, outputs


def yolov3_heads(classes):
    # tx ty = 0 (sigmoid 0.5: the cell's centre), tw th = 0 (the anchor's size).
    # Listed coarsest first; the finest head (stride 8) scores highest.
    return [head_weights(classes, 3, [0.0, 0.0, 0.0, 0.0], 2 - i) for i in range(3)]


def yolov3(width, height, classes):
    nodes, inits, outputs = [], [], []
    for i, (stride, (w, b)) in enumerate(zip([32, 16, 8], yolov3_heads(classes))):
        x = conv_head(nodes, inits, f"h{i}", stride, w, b)
        nodes.append(helper.make_node("Identity", [x], [f"out{i}"]))
        outputs.append(helper.make_tensor_value_info(f"out{i}", TensorProto.FLOAT,
                                                     [1, w.shape[0], height // stride, width // stride]))
    return nodes, inits, outputs


def darknet(base, width, height, classes):
    """Darknet reaches back only to earlier layers, not to the picture, so the
    heads share one [maxpool] by 8 and pool further from it; [maxpool] is
    darknet's only strided window: on a frame of one flat colour per patch it
    equals the average, which is what the tests draw."""
    lines = [f"[net]\nwidth={width}\nheight={height}\nchannels=3\n", "[maxpool]\nsize=8\nstride=8\npadding=0\n"]
    weights = bytearray(struct.pack("<iiiq", 0, 2, 0, 0))
    for i, (w, b) in enumerate(yolov3_heads(classes)):
        if i > 0:
            lines.append("[route]\nlayers=0\n")
        more = [4, 2, 1][i]
        if more > 1:
            lines.append(f"[maxpool]\nsize={more}\nstride={more}\npadding=0\n")
        lines.append(f"[convolutional]\nfilters={w.shape[0]}\nsize=1\nstride=1\npad=0\nactivation=linear\n")
        mask = ",".join(str(m) for m in [[6, 7, 8], [3, 4, 5], [0, 1, 2]][i])
        lines.append(f"[yolo]\nmask={mask}\nanchors=10,13, 16,30, 33,23, 30,61, 62,45, 59,119, 116,90, 156,198, 373,326\n"
                     f"classes={classes}\nnum=9\n")
        weights += b.astype("<f4").tobytes() + w.astype("<f4").tobytes()
    with open(base + ".cfg", "w") as f:
        f.write("\n".join(lines))
    with open(base + ".weights", "wb") as f:
        f.write(weights)


def darknet_standard(cfg, base, width, height):
    """The cfg with the input size set, and weights for every parameter of its
    layers: a convolution takes its biases (with batch normalisation: biases,
    scales, means and variances) and filters x channels x size^2 weights."""
    sections = []
    for line in open(cfg):
        line = line.split("#")[0].strip()
        if line.startswith("["):
            sections.append([line.strip("[]"), {}])
        elif "=" in line and sections:
            key, value = (part.strip() for part in line.split("=", 1))
            sections[-1][1][key] = value
    net = sections[0][1]
    net["width"], net["height"] = str(width), str(height)
    channels, outputs, count = int(net.get("channels", 3)), [], 0
    for kind, p in sections[1:]:
        if kind == "convolutional":
            filters, size = int(p["filters"]), int(p["size"])
            count += (4 if int(p.get("batch_normalize", 0)) else 1) * filters + filters * channels * size * size
            channels = filters
        elif kind == "route":
            index = [int(v) for v in p["layers"].split(",")]
            channels = sum(outputs[i if i >= 0 else len(outputs) + i] for i in index)
        outputs.append(channels)
    with open(base + ".cfg", "w") as f:
        for kind, p in sections:
            f.write(f"[{kind}]\n" + "".join(f"{k}={v}\n" for k, v in p.items()) + "\n")
    values = (np.arange(count) % 7 + 1).astype("<f4") * 0.002  # positive: batch variances among them
    with open(base + ".weights", "wb") as f:
        f.write(struct.pack("<iiiq", 0, 2, 0, 0) + values.tobytes())


def main():
    kind, base, width, height, classes = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:6])
    if kind == "darknet":
        darknet(base, width, height, classes)
        return
    if kind.startswith("darknet-std:"):
        darknet_standard(kind.split(":", 1)[1], base, width, height)
        return
    build = {
        "yolov5": lambda: yolov5(width, height, classes),
        "yolov5-concat": lambda: yolov5_concat(width, height, classes),
        "yolov5-sized": lambda: yolov5_sized(width, height, classes),
        "yolov6": lambda: yolov6(width, height, classes),
        "yolov3": lambda: yolov3(width, height, classes),
        "unsupported": lambda: yolov5(width, height, classes, unsupported=True),
        "two-heads": lambda: yolov5(width, height, classes, heads=2),
        "passthrough": lambda: passthrough(width, height, False),
        "passthrough-nhwc": lambda: passthrough(width, height, True),
        "yolov5-nhwc": lambda: yolov5(width, height, classes, interleaved=True),
    }[kind]
    nodes, inits, outputs = build()
    if kind.endswith("-nhwc"):
        graph_input = helper.make_tensor_value_info("images_nhwc", TensorProto.FLOAT, [1, height, width, 3])
    else:
        graph_input = helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, height, width])
    graph = helper.make_graph(nodes, kind, [graph_input], outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    onnx.save(model, base + ".onnx")


if __name__ == "__main__":
    main()
