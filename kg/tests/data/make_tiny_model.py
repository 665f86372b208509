#!/usr/bin/python3
"""Writes a tiny BERT-shaped sentence encoder in ONNX form for the embedder's tests.

Inputs input_ids and attention_mask (and token_type_ids with --token-types), int64
[batch, seq]; output last_hidden_state, float [batch, seq, dim]. Every position's state is its
own token embedding (masked) plus the masked sum of all token embeddings, so the [CLS]
position (whose embedding is zero) carries the sum of the sentence's words. Words of one
concept share a direction, so texts with no word in common can still lie close together.

usage: make_tiny_model.py TOKENIZER_JSON OUT_ONNX [--dim N] [--token-types]
"""
import json
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

CONCEPTS = [
    ["car", "automobile", "vehicle", "motor", "##car"],
    ["banana", "fruit", "yellow"],
    ["deploy", "release", "ship", "rollout"],
    ["database", "storage", "postgres", "##ql", "index"],
]
QUIET = ["[PAD]", "[CLS]", "[SEP]", "[MASK]"]
SMALL = ["the", "a", "an", "of", "is", ".", ",", "!", "?", "'", "s"]


def main(argv):
    tokenizer, out = argv[1], argv[2]
    dim = int(argv[argv.index("--dim") + 1]) if "--dim" in argv else 384
    token_types = "--token-types" in argv
    vocab = json.load(open(tokenizer, encoding="utf-8"))["model"]["vocab"]
    rng = np.random.default_rng(7)
    emb = rng.normal(0, 0.3, (len(vocab), dim)).astype(np.float32)
    for words in CONCEPTS:
        direction = rng.normal(0, 1, dim)
        direction /= np.linalg.norm(direction)
        for w in words:
            emb[vocab[w]] = direction + rng.normal(0, 0.01, dim)
    for w in SMALL:
        emb[vocab[w]] *= 0.02
    for w in QUIET:
        emb[vocab[w]] = 0

    nodes = [
        helper.make_node("Gather", ["E", "input_ids"], ["tok"]),
        helper.make_node("Cast", ["attention_mask"], ["maskf"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["maskf", "axis2"], ["mask3"]),
    ]
    inits = [numpy_helper.from_array(emb, "E"),
             numpy_helper.from_array(np.array([2], dtype=np.int64), "axis2"),
             numpy_helper.from_array(np.array([1], dtype=np.int64), "axis1")]
    inputs = [helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch", "seq"]),
              helper.make_tensor_value_info("attention_mask", TensorProto.INT64, ["batch", "seq"])]
    x = "tok"
    if token_types:
        types = np.zeros((2, dim), dtype=np.float32)
        types[1] = rng.normal(0, 1, dim)
        inits.append(numpy_helper.from_array(types, "T"))
        inputs.append(helper.make_tensor_value_info("token_type_ids", TensorProto.INT64,
                                                    ["batch", "seq"]))
        nodes.append(helper.make_node("Gather", ["T", "token_type_ids"], ["typ"]))
        nodes.append(helper.make_node("Add", ["tok", "typ"], ["tok_typ"]))
        x = "tok_typ"
    nodes += [
        helper.make_node("Mul", [x, "mask3"], ["masked"]),
        helper.make_node("ReduceSum", ["masked", "axis1"], ["pooled"], keepdims=1),
        helper.make_node("Add", ["masked", "pooled"], ["last_hidden_state"]),
    ]
    outputs = [helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT,
                                             ["batch", "seq", dim])]
    graph = helper.make_graph(nodes, "tiny_encoder", inputs, outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, out)


if __name__ == "__main__":
    main(sys.argv)
