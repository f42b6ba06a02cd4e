"""Plain PyTorch forms of the BERT and Qwen3 encoders, read from the same model
directory (config.json and model.safetensors) as the engine, for comparing
embeddings and speed.

  torch_reference.py embed MODEL_DIR REQUEST.json OUTPUT.json
      REQUEST: {"kind": "bert" | "qwen3", "pooling": "cls" | "mean" | "last",
                "texts": [[token id, ...], ...]}
      OUTPUT: one unit-length embedding per text, in order.
  torch_reference.py time MODEL_DIR REQUEST.json SECONDS
      REQUEST as above plus "cells": [{"tokens", "batch", "threads"}, ...].
      For each cell, embeds batches of "batch" texts of "tokens" ids (the
      first ids of each text, which must be long enough) on "threads" threads
      for about SECONDS after one untimed batch, and prints one line "tokens
      batch threads texts_per_second peak_rss_kib faults_per_batch", the peak
      being the process's resident high-water mark since the cell started and
      the faults its minor page faults per timed batch.
  torch_reference.py serve MODEL_DIR REQUEST.json SECONDS
      As "time", with the cells read from standard input one line
      "tokens batch threads" at a time, each answered when timed, until
      the input ends (for benchmarks that interleave their own rounds).
"""

import json
import math
import resource
import struct
import sys
import time

import torch
import torch.nn.functional as F


def read_safetensors(path):
    with open(path, "rb") as f:
        data = f.read()
    (header_len,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8 : 8 + header_len])
    base = 8 + header_len
    out = {}
    for name, entry in header.items():
        if name == "__metadata__":
            continue
        assert entry["dtype"] == "F32", name
        start, end = entry["data_offsets"]
        values = torch.frombuffer(bytearray(data[base + start : base + end]), dtype=torch.float32)
        out[name] = values.reshape(entry["shape"]).clone()
    return out


class Bert:
    def __init__(self, model_dir, pooling):
        self.w = read_safetensors(model_dir + "/model.safetensors")
        with open(model_dir + "/config.json") as f:
            c = json.load(f)
        self.hidden = c["hidden_size"]
        self.heads = c["num_attention_heads"]
        self.layers = c["num_hidden_layers"]
        self.eps = c["layer_norm_eps"]
        act = c.get("hidden_act", "gelu")
        self.approximate = "tanh" if act in ("gelu_new", "gelu_pytorch_tanh") else "none"
        self.pooling = pooling

    def norm(self, x, prefix):
        return F.layer_norm(x, (self.hidden,), self.w[prefix + ".weight"], self.w[prefix + ".bias"], self.eps)

    def linear(self, x, prefix):
        return F.linear(x, self.w[prefix + ".weight"], self.w[prefix + ".bias"])

    def embed_batch(self, batch):
        """Texts padded to the longest; pad keys masked out of the attention."""
        w = self.w
        n = len(batch)
        t = max(len(ids) for ids in batch)
        ids = torch.zeros((n, t), dtype=torch.long)
        mask = torch.zeros((n, t), dtype=torch.bool)
        for i, row in enumerate(batch):
            ids[i, : len(row)] = torch.tensor(row, dtype=torch.long)
            mask[i, : len(row)] = True
        a, d = self.heads, self.hidden // self.heads
        x = w["embeddings.word_embeddings.weight"][ids]
        x = x + w["embeddings.position_embeddings.weight"][:t].unsqueeze(0)
        x = x + w["embeddings.token_type_embeddings.weight"][0]
        x = self.norm(x, "embeddings.LayerNorm")
        bias = torch.zeros((n, 1, 1, t))
        bias.masked_fill_(~mask[:, None, None, :], -10000.0)
        for layer in range(self.layers):
            p = "encoder.layer.%d" % layer
            q = self.linear(x, p + ".attention.self.query").view(n, t, a, d).transpose(1, 2)
            k = self.linear(x, p + ".attention.self.key").view(n, t, a, d).transpose(1, 2)
            v = self.linear(x, p + ".attention.self.value").view(n, t, a, d).transpose(1, 2)
            scores = q @ k.transpose(-1, -2) / math.sqrt(d) + bias
            context = (torch.softmax(scores, dim=-1) @ v).transpose(1, 2).reshape(n, t, self.hidden)
            x = self.norm(self.linear(context, p + ".attention.output.dense") + x, p + ".attention.output.LayerNorm")
            inter = F.gelu(self.linear(x, p + ".intermediate.dense"), approximate=self.approximate)
            x = self.norm(self.linear(inter, p + ".output.dense") + x, p + ".output.LayerNorm")
        if self.pooling == "cls":
            pooled = x[:, 0]
        else:
            m = mask.unsqueeze(-1).to(x.dtype)
            pooled = (x * m).sum(1) / m.sum(1)
        return F.normalize(pooled, dim=-1)


class Qwen3:
    def __init__(self, model_dir):
        self.w = read_safetensors(model_dir + "/model.safetensors")
        with open(model_dir + "/config.json") as f:
            c = json.load(f)
        self.hidden = c["hidden_size"]
        self.heads = c["num_attention_heads"]
        self.kv_heads = c["num_key_value_heads"]
        self.head_dim = c.get("head_dim", self.hidden // self.heads)
        self.layers = c["num_hidden_layers"]
        self.eps = c["rms_norm_eps"]
        self.theta = c["rope_theta"]

    def rms(self, x, g):
        return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + self.eps) * g

    def embed_batch(self, batch):
        """Texts padded at the end; causal attention never looks at the pads."""
        w = self.w
        n = len(batch)
        t = max(len(ids) for ids in batch)
        ids = torch.zeros((n, t), dtype=torch.long)
        for i, row in enumerate(batch):
            ids[i, : len(row)] = torch.tensor(row, dtype=torch.long)
        h, k_heads, d = self.heads, self.kv_heads, self.head_dim
        groups = h // k_heads
        inv_freq = 1.0 / (self.theta ** (torch.arange(0, d, 2, dtype=torch.float64) / d))
        angles = torch.arange(t, dtype=torch.float64)[:, None] * inv_freq[None, :]
        cos = torch.cat([angles.cos(), angles.cos()], -1).float()
        sin = torch.cat([angles.sin(), angles.sin()], -1).float()

        def rope(x):
            half = d // 2
            rotated = torch.cat([-x[..., half:], x[..., :half]], -1)
            return x * cos + rotated * sin

        causal = torch.full((t, t), float("-inf")).triu(1)
        x = w["embed_tokens.weight"][ids]
        for layer in range(self.layers):
            p = "layers.%d" % layer
            y = self.rms(x, w[p + ".input_layernorm.weight"])
            q = F.linear(y, w[p + ".self_attn.q_proj.weight"]).view(n, t, h, d)
            k = F.linear(y, w[p + ".self_attn.k_proj.weight"]).view(n, t, k_heads, d)
            v = F.linear(y, w[p + ".self_attn.v_proj.weight"]).view(n, t, k_heads, d)
            q = rope(self.rms(q, w[p + ".self_attn.q_norm.weight"]).transpose(1, 2))
            k = rope(self.rms(k, w[p + ".self_attn.k_norm.weight"]).transpose(1, 2))
            v = v.transpose(1, 2)
            k = k.repeat_interleave(groups, dim=1)
            v = v.repeat_interleave(groups, dim=1)
            scores = q @ k.transpose(-1, -2) / math.sqrt(d) + causal
            o = (torch.softmax(scores, dim=-1) @ v).transpose(1, 2).reshape(n, t, h * d)
            x = x + F.linear(o, w[p + ".self_attn.o_proj.weight"])
            y = self.rms(x, w[p + ".post_attention_layernorm.weight"])
            gate = F.silu(F.linear(y, w[p + ".mlp.gate_proj.weight"]))
            x = x + F.linear(gate * F.linear(y, w[p + ".mlp.up_proj.weight"]), w[p + ".mlp.down_proj.weight"])
        x = self.rms(x, w["norm.weight"])
        last = torch.tensor([len(row) - 1 for row in batch])
        return F.normalize(x[torch.arange(n), last], dim=-1)


def load(model_dir, request):
    if request["kind"] == "bert":
        return Bert(model_dir, request.get("pooling", "mean"))
    return Qwen3(model_dir)


def main():
    mode, model_dir, request_path = sys.argv[1:4]
    with open(request_path) as f:
        request = json.load(f)
    if "threads" in request:
        torch.set_num_threads(int(request["threads"]))
    model = load(model_dir, request)
    texts = request["texts"]
    with torch.no_grad():
        if mode == "embed":
            # One text at a time: no padding enters the comparison.
            out = [model.embed_batch([ids])[0].tolist() for ids in texts]
            with open(sys.argv[4], "w") as f:
                json.dump(out, f)
            return
        seconds = float(sys.argv[4])
        if mode == "serve":
            for line in sys.stdin:
                tokens, size, threads = (int(v) for v in line.split())
                time_cell(model, texts, tokens, size, threads, seconds)
            return
        for cell in request["cells"]:
            time_cell(model, texts, int(cell["tokens"]), int(cell["batch"]), int(cell["threads"]), seconds)


def time_cell(model, texts, tokens, size, threads, seconds):
    torch.set_num_threads(threads)
    batch = [ids[:tokens] for ids in texts[:size]]
    model.embed_batch(batch)  # warm-up
    reset_peak()
    done = 0
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    start = time.perf_counter()
    while True:
        model.embed_batch(batch)
        done += len(batch)
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            break
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults
    print("%d %d %d %.3f %d %.1f" % (tokens, len(batch), threads, done / elapsed, peak_kib(),
                                     faults * len(batch) / done), flush=True)


def reset_peak():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def peak_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


if __name__ == "__main__":
    main()
