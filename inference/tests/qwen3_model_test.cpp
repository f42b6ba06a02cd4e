/*
 * Runs the whole embedding model on tiny random weights written to a temporary directory. Tests
 * write a model directory, load it and embed short texts, then compare the vectors with a
 * double-precision reference or with those of another loaded model. Since a model remembers
 * vectors by token sequence, tests that need a real computation load a fresh one. Other tests
 * cover the memo and its files, sharded checkpoints, load errors, sequence limits and concurrent
 * use. Log lines show which path a load took, so the capture has to exist before the load starts.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>

#include "qwen3_test_model.hpp"
#include "vantu/inference/qwen3.hpp"
#include "vantu/types/log.hpp"

namespace vantu {
namespace {

using namespace qwen_test;
using weights_test::write_bytes;

// The filter is lowered to debug because the tests look for DEBUG and INFO lines. The destructor
// sets "warn" outright and doesn't restore whatever filter was active before.
struct QwenModelLogCapture {
    std::string lines;
    QwenModelLogCapture() {
        set_log_filter("quarvel_inference::model::qwen=debug");
        set_log_sink([this](std::string_view line) { lines += line; });
    }
    ~QwenModelLogCapture() {
        set_log_sink({});
        set_log_filter("warn");
    }
    bool has(std::string_view text) const { return lines.find(text) != std::string::npos; }
};

QwenModel load_ok(const std::filesystem::path& dir) {
    auto model = QwenModel::load(dir);
    if (!model) ADD_FAILURE() << model.error().to_string();
    return std::move(*model);
}

// Success comes back as the text "loaded", so a load that should have failed shows up as an
// ordinary string mismatch.
std::string qwen_load_error(const std::filesystem::path& dir) {
    auto model = QwenModel::load(dir);
    return model ? std::string("loaded") : model.error().to_string();
}

// ADD_FAILURE is used because the ASSERT macros need a function returning void. A failed pass
// yields an empty vector, and the test carries on.
std::vector<float> embed(const QwenModel& model, std::string_view text) {
    auto out = qwen_forward(model, text);
    if (!out) ADD_FAILURE() << out.error().to_string();
    return out ? *out : std::vector<float>{};
}

// The size check must be fatal, since the loop indexes want by the length of got. It leaves this
// helper but not the calling test. The tolerance is absolute and covers float arithmetic measured
// against a double reference.
void expect_close(const std::vector<float>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 2e-5) << "at " << i;
}

double norm(const std::vector<float>& v) {
    double s = 0;
    for (const float x : v) s += static_cast<double>(x) * x;
    return std::sqrt(s);
}

// GoogleTest builds a new fixture for each test, so changes to shape or weights don't leak into
// the next one. Members initialise in declaration order, so shape has to stay above weights. A
// test that alters shape must also generate the weights again.
class QwenModelTest : public ::testing::Test {
protected:
    TempDir root;
    TinyShape shape;
    TinyWeights weights = random_weights(shape);
};

TEST_F(QwenModelTest, LoadsConfigFusedWeightsAndRopeTables) {
    QwenModelLogCapture log;
    const QwenModel model = load_ok(write_model(root.path(), shape, weights));
    EXPECT_EQ(model.config().hidden_size, 16u);
    EXPECT_EQ(model.config().head_dim, 8u);
    EXPECT_EQ(model.config().rope_theta, 10000.0);
    EXPECT_EQ(model.inference().eos_token_id, kEos);
    EXPECT_FALSE(model.output_dimension());
    EXPECT_FALSE(model.gpu_active());
    EXPECT_EQ(model.memo_size(), 0u);
    EXPECT_TRUE(
        log.has("DEBUG quarvel_inference::model::qwen: Metal GPU not available, using CPU: Metal GPU not "
                "available (requires macOS + metal-gpu feature)"));

    const QwenWeights& w = model.weights();
    EXPECT_EQ(w.embed_rows, shape.vocab);
    ASSERT_EQ(w.layers.size(), 2u);
    // Appends the named tensors one after another, giving the flat layout that a fused matrix
    // should have.
    const auto joined = [&](std::initializer_list<std::string> names) {
        std::vector<float> out;
        for (const auto& n : names) out.insert(out.end(), weights[n].begin(), weights[n].end());
        return out;
    };
    for (std::size_t i = 0; i < 2; ++i) {
        const QwenLayerWeights& l = w.layers[i];
        // The order q, k, v is part of the check, as is gate before up below: swapping two parts
        // would keep the size and still fail.
        EXPECT_EQ(l.qkv, joined({layer(i, ".self_attn.q_proj.weight"), layer(i, ".self_attn.k_proj.weight"),
                                 layer(i, ".self_attn.v_proj.weight")}));
        EXPECT_EQ(l.gate_up, joined({layer(i, ".mlp.gate_proj.weight"), layer(i, ".mlp.up_proj.weight")}));
        EXPECT_TRUE(std::ranges::equal(l.down_proj, weights[layer(i, ".mlp.down_proj.weight")]));
        EXPECT_TRUE(std::ranges::equal(l.k_norm, weights[layer(i, ".self_attn.k_norm.weight")]));
    }
    // min(8192, 64) positions of 4 frequencies.
    EXPECT_EQ(model.rope().positions, 64u);
    EXPECT_EQ(model.rope().cos.size(), 64u * 4);
    // Position 3, frequency 1, at 4 frequencies per position: index 13.
    EXPECT_EQ(model.rope().sin[3 * 4 + 1], static_cast<float>(std::sin(3.0 / std::pow(10000.0, 2.0 / 8.0))));
}

// A batch stacks its texts into one pass (in groups when they hold more rows
// than a pass takes); each text gets exactly its single-text vector, and the
// memo answers repeats.
TEST_F(QwenModelTest, BatchGivesEachTextItsOwnVector) {
    const auto dir = write_model(root.path(), shape, weights);
    // Two models from the same files keep separate memos, so the single-text results can't be
    // answered from what the batch stored.
    QwenModel single = load_ok(dir);
    QwenModel batched = load_ok(dir);
    std::vector<std::string> texts;
    // Lengths cycle through 5, 11, 17 and so on up to 41, which puts texts of unequal length into
    // one batch. Where the letter comes round again the length differs: i = 0 gives 5 times 'a', i
    // = 26 gives 35.
    for (int i = 0; i < 40; ++i) texts.push_back(std::string(static_cast<std::size_t>(5 + i % 7 * 6), 'a' + i % 26));
    texts.push_back("");
    texts.push_back(texts[3]);
    const auto out = qwen_forward_batch(batched, texts);
    ASSERT_TRUE(out) << out.error().to_string();
    ASSERT_EQ(out->size(), texts.size());
    // The comparison is exact, with no tolerance: stacking texts must not change a single bit of a
    // vector.
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ((*out)[i], embed(single, texts[i])) << i;
}

TEST_F(QwenModelTest, ForwardMatchesDoubleReference) {
    const auto dir = write_model(root.path(), shape, weights);
    QwenModel model = load_ok(dir);
    for (const std::string text : {"hi", "a longer line of text!"}) {
        const auto got = embed(model, text);
        expect_close(got, unit_prefix(reference_pooled(shape, weights, ascii_ids(text)), shape.hidden));
        EXPECT_NEAR(norm(got), 1.0, 1e-6);
    }
    // A single token: attention gives back its value vector.
    expect_close(embed(model, ""), unit_prefix(reference_pooled(shape, weights, {kEos}), shape.hidden));

    // A separate load keeps the full-length "hi" vector from the earlier passes out of this
    // model's memo.
    QwenModel truncated = load_ok(dir);
    truncated.set_output_dimension(5);
    EXPECT_EQ(truncated.embedding_length(), 5u);
    const auto short_vec = embed(truncated, "hi");
    expect_close(short_vec, unit_prefix(reference_pooled(shape, weights, ascii_ids("hi")), 5));
    QwenModel full = load_ok(dir);
    // Asking for more values than the model has is no error: 64 requested, 16 returned.
    full.set_output_dimension(64);
    EXPECT_EQ(embed(full, "hi").size(), shape.hidden);
}

TEST_F(QwenModelTest, HeadsWithoutKeyValueGroupAndSingleKvHead) {
    // 3 query heads over 2 key/value heads: the third gets no attention output.
    shape.heads = 3;
    shape.kv_heads = 2;
    weights = random_weights(shape, 11);
    QwenModel model = load_ok(write_model(root.path(), shape, weights));
    // The longer text goes first on purpose. If the head without a key/value group kept old buffer
    // contents instead of zeros, the "abc" result below would drift from the reference.
    embed(model, "a first pass leaves values in the buffers");
    expect_close(embed(model, "abc"), unit_prefix(reference_pooled(shape, weights, ascii_ids("abc")), 16));
    shape.heads = 2;
    shape.kv_heads = 1;
    // Here both query heads read the same key/value head. The weights are drawn again because the
    // key and value tensors change size with kv_heads.
    weights = random_weights(shape, 12);
    QwenModel shared_kv = load_ok(write_model(root.path(), shape, weights, "one-kv-head"));
    expect_close(embed(shared_kv, "abc"), unit_prefix(reference_pooled(shape, weights, ascii_ids("abc")), 16));
}

TEST_F(QwenModelTest, EndTokenRuleAndMemo) {
    QwenModel model = load_ok(write_model(root.path(), shape, weights));
    // Already ending with the end token: not extended.
    const auto a = embed(model, "hi<|endoftext|>");
    EXPECT_EQ(model.memo_size(), 1u);
    // Plain "hi" gets the end token appended and so becomes the same sequence as before. It hits
    // the same entry, and the count stays at 1.
    EXPECT_EQ(embed(model, "hi"), a);
    EXPECT_EQ(model.memo_size(), 1u);
    // Filling max_seq_len (64 here): the last token becomes the end token.
    const auto full = embed(model, std::string(70, 'x'));
    EXPECT_EQ(model.memo_size(), 2u);
    // 63 letters plus the end token are exactly 64 tokens, the sequence that the 70 letters are
    // cut down to. Equal vectors and an unchanged count show that both texts share one key.
    EXPECT_EQ(embed(model, std::string(63, 'x') + "<|endoftext|>"), full);
    EXPECT_EQ(model.memo_size(), 2u);

    // A repeated sequence is answered from the memo: plant a marker value.
    const auto key = memo_key(ascii_ids("zz"));
    std::vector<float> marker(16, 0.0f);
    marker[3] = 1.0f;
    model.memo_insert(key, marker);
    // Getting the planted vector back proves that the lookup comes before any computation.
    EXPECT_EQ(embed(model, "zz"), marker);

    // Fills the memo to capacity with made-up keys. The next new sequence empties it entirely
    // before being stored, so one entry remains, not the capacity.
    for (std::uint64_t k = 0; model.memo_size() < kMemoCapacity; ++k) model.memo_insert(1000000 + k, {});
    embed(model, "new text");
    EXPECT_EQ(model.memo_size(), 1u);
}

TEST_F(QwenModelTest, MemoKeyIsFnv1aOfLittleEndianIds) {
    EXPECT_EQ(memo_key({}), 0xcbf29ce484222325ull);
    const std::vector<std::uint32_t> ids{1, 0x01020304};
    // The expected hash is worked out byte by byte, xor first and then multiply. Each id adds four
    // bytes, lowest first, so 0x01020304 enters as 4, 3, 2, 1. An empty sequence leaves the
    // starting value untouched.
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const unsigned char b : {1, 0, 0, 0, 4, 3, 2, 1}) h = (h ^ b) * 0x100000001b3ull;
    EXPECT_EQ(memo_key(ids), h);
}

// Builds one record of the memo file: 8 bytes of key, 4 bytes of value count, both little-endian,
// then the floats. Four values make 8 + 4 + 16 = 28 bytes.
std::string memo_record(std::uint64_t key, const std::vector<float>& values) {
    std::string out = weights_test::u64_le(key).substr(0, 8);
    const auto n = static_cast<std::uint32_t>(values.size());
    for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
    return out + weights_test::f32_bytes(values);
}

TEST_F(QwenModelTest, MemoFiles) {
    QwenModel model = load_ok(write_model(root.path(), shape, weights));
    // The loader accepts records whose length equals the output dimension, so this must be set
    // before the file is read.
    model.set_output_dimension(4);
    const auto key = memo_key(ascii_ids("hi"));
    const std::vector<float> stored{0.5f, 0.5f, 0.5f, 0.5f};
    const auto file = root / "embed_tiny_4d.bin";

    // Two records for one key (the later wins, both counted), one of another
    // length (skipped), then 5 stray bytes.
    write_bytes(file, memo_record(key, {1, 0, 0, 0}) + memo_record(key, stored) + memo_record(7, {1, 2, 3}) +
                          std::string(5, '\x01'));
    QwenModelLogCapture log;
    auto count = load_memo_file(model, file);
    ASSERT_TRUE(count) << count.error().to_string();
    // The result counts accepted records, not distinct keys: two records share one key, hence 2
    // read but 1 entry held.
    EXPECT_EQ(*count, 2u);
    EXPECT_EQ(model.memo_size(), 1u);
    EXPECT_TRUE(log.has("skipped embedding memo records of another length"));
    // The stored numbers come back as they are, which shows that entries loaded from a file answer
    // later passes.
    EXPECT_EQ(embed(model, "hi"), stored);

    // A record whose values run past the end stops the reading.
    write_bytes(file, memo_record(9, {1, 2, 3, 4}) + memo_record(10, {1, 2, 3, 4}).substr(0, 20));
    // The second record is cut at 20 of its 28 bytes, after the 12-byte header and two values. The
    // complete record before it still counts.
    EXPECT_EQ(load_memo_file(model, file), 1u);
    write_bytes(file, "");
    EXPECT_EQ(load_memo_file(model, file), 0u);
    // A missing file counts as an empty memo, while a path that exists but can't be read as a file
    // is an error.
    EXPECT_EQ(load_memo_file(model, root / "missing" / "embed.bin"), 0u);
    auto dir_error = load_memo_file(model, root.path());
    ASSERT_FALSE(dir_error);
    EXPECT_EQ(dir_error.error().to_string(), "Inference error: cache load: Is a directory");
}

TEST_F(QwenModelTest, ShardedCheckpointAndSingleFilePrecedence) {
    const auto dir = write_model(root.path(), shape, weights);
    // Runs at once, so the reference vector is taken while the single weights file is still there.
    const auto single_result = [&] {
        QwenModel model = load_ok(dir);
        return embed(model, "shards");
    }();
    // The single file takes precedence over an index, so it has to go before the sharded path can
    // be reached.
    std::filesystem::remove(dir / "model.safetensors");
    std::vector<std::string> first, second;
    nlohmann::json map = nlohmann::json::object();
    for (const auto& [name, values] : weights.values) {
        // Everything of layer 1 goes to the second shard and all other tensors to the first, so
        // the load has to draw on both.
        const bool in_first = name.find("layers.1.") == std::string::npos;
        (in_first ? first : second).push_back(name);
        map[name] = in_first ? "model-00001-of-00002.safetensors" : "model-00002-of-00002.safetensors";
    }
    write_bytes(dir / "model-00001-of-00002.safetensors", safetensors_bytes(weights, first));
    write_bytes(dir / "model-00002-of-00002.safetensors", safetensors_bytes(weights, second));
    write_bytes(dir / "model.safetensors.index.json", nlohmann::json{{"weight_map", map}}.dump());
    {
        QwenModelLogCapture log;
        QwenModel model = load_ok(dir);
        EXPECT_TRUE(log.has("INFO quarvel_inference::model::qwen: Loading sharded safetensors checkpoint index="));
        EXPECT_EQ(embed(model, "shards"), single_result);
    }
    // With both present, the single file is read and the index is not.
    write_bytes(dir / "model.safetensors", safetensors_bytes(weights));
    // The index is made unparsable, so the load below would fail if it were read at all.
    write_bytes(dir / "model.safetensors.index.json", "not json");
    QwenModelLogCapture log;
    QwenModel model = load_ok(dir);
    EXPECT_FALSE(log.has("sharded"));

    // A shard with a wrong shape is refused.
    std::filesystem::remove(dir / "model.safetensors");
    // The index was overwritten with junk above and has to be valid again for the load to get as
    // far as the shards.
    write_bytes(dir / "model.safetensors.index.json", nlohmann::json{{"weight_map", map}}.dump());
    auto bad = weights;
    // Swapping the two dimensions keeps the element count, 16 * 32 either way, so a check on data
    // size alone would miss it.
    bad.shapes[layer(1, ".self_attn.o_proj.weight")] = {shape.heads * shape.head_dim, shape.hidden};
    write_bytes(dir / "model-00002-of-00002.safetensors", safetensors_bytes(bad, second));
    EXPECT_EQ(qwen_load_error(dir),
              "Shape mismatch for tensor layers.1.self_attn.o_proj.weight: expected [16, 32], got [32, 16]");
}

TEST_F(QwenModelTest, LoadFailures) {
    // No config.json: only a directory named for the 0.6B model gets the
    // built-in values (and then needs weights).
    for (const std::string name : {"qwen3-embedding-0.6b", "Qwen3-Embedding-0.6B", "model_0_6b"}) {
        const auto dir = root / name;
        std::filesystem::create_directories(dir);
        write_tokenizer(dir);
        // The match on the directory name is case-sensitive: the capitalised spelling gets no
        // built-in values and stops at the missing config.json. The other two pass that step and
        // fail later, at the weights.
        const std::string expected =
            name == "Qwen3-Embedding-0.6B"
                ? "Inference error: config.json not found in " + dir.string() + " \u2014 required for non-0.6B models"
                : "Model not found: missing model.safetensors or model.safetensors.index.json in " + dir.string();
        EXPECT_EQ(qwen_load_error(dir), expected);
    }
    // The last component of a path with a trailing separator is still the name.
    const std::string with_slash = (root / "qwen3-embedding-0.6b").string() + "/";
    EXPECT_EQ(qwen_load_error(with_slash),
              "Model not found: missing model.safetensors or model.safetensors.index.json in " + with_slash);
    {}
    // With nothing there at all, the tokenizer is what gets reported, so it is looked for before
    // the config and the weights.
    EXPECT_EQ(qwen_load_error(root / "nothing"),
              "Model not found: no supported tokenizer files found in " + (root / "nothing").string());

    const auto dir = write_model(root.path(), shape, weights);
    auto missing = weights;
    missing.values.erase(layer(1, ".mlp.up_proj.weight"));
    write_bytes(dir / "model.safetensors", safetensors_bytes(missing));
    EXPECT_EQ(qwen_load_error(dir), "Missing tensor: layers.1.mlp.up_proj.weight");

    auto wide = random_weights(shape);
    // Data and shape grow together to 17 columns, so the file agrees with itself and disagrees
    // only with the 16 in config.json.
    wide.values["embed_tokens.weight"].resize(shape.vocab * 17);
    wide.shapes["embed_tokens.weight"] = {shape.vocab, 17};
    write_bytes(dir / "model.safetensors", safetensors_bytes(wide));
    EXPECT_EQ(qwen_load_error(dir), "Shape mismatch for tensor embed_tokens.weight: expected [260, 16], got [260, 17]");

    // Good weights go back first, so the errors that follow can come only from config.json.
    write_bytes(dir / "model.safetensors", safetensors_bytes(weights));
    write_bytes(dir / "config.json", "{\"hidden_size\": 16}");
    EXPECT_EQ(qwen_load_error(dir), "Inference error: config.json missing key num_attention_heads");
    // These two bytes are not valid UTF-8, and the load reports that as an IO error before it
    // looks for any key.
    write_bytes(dir / "config.json", "\xff\xfe");
    EXPECT_EQ(qwen_load_error(dir), "IO error: " + std::make_error_code(std::errc::illegal_byte_sequence).message());
}

TEST_F(QwenModelTest, SequencesTheModelCannotHold) {
    const auto dir = write_model(root.path(), shape, weights);
    write_bytes(dir / "inference_config.json", R"({"eos_token_id": 256, "rope_table_max_seq_len": 4})");
    QwenModel short_tables = load_ok(dir);
    EXPECT_EQ(short_tables.rope().positions, 4u);
    // The end token takes a position too: "abc" makes 4 tokens and just fits, "abcd" makes 5 and
    // is refused.
    EXPECT_TRUE(qwen_forward(short_tables, "abc"));
    EXPECT_EQ(qwen_forward(short_tables, "abcd").error().to_string(),
              "Inference error: sequence of 5 tokens exceeds the 4 positions of the RoPE tables");

    write_bytes(dir / "inference_config.json", R"({"eos_token_id": 260})");
    // The embedding matrix has 260 rows, so valid ids end at 259. The load accepts the setting;
    // the error appears once a pass adds the end token.
    QwenModel far_eos = load_ok(dir);
    EXPECT_EQ(qwen_forward(far_eos, "a").error().to_string(),
              "Inference error: token id 260 is outside the embedding matrix of 260 rows");
}

TEST_F(QwenModelTest, NoGpuSettingAndConcurrentPasses) {
    const auto dir = write_model(root.path(), shape, weights);
    {
        ::setenv("QUARVEL_NO_GPU", "", 1);
        // The variable is set to an empty string, and being present is enough to turn the GPU off.
        // It is needed only during the load and is removed right after, so that later loads don't
        // see it.
        QwenModelLogCapture log;
        QwenModel model = load_ok(dir);
        ::unsetenv("QUARVEL_NO_GPU");
        EXPECT_TRUE(log.has("INFO quarvel_inference::model::qwen: Metal GPU disabled by QUARVEL_NO_GPU env var"));
        EXPECT_FALSE(log.has("Metal GPU not available"));
    }
    QwenModel model = load_ok(dir);
    const std::vector<std::string> texts{"one", "two words", "three little words", "four", "a b c d e f"};
    std::vector<std::vector<float>> expected;
    for (const auto& t : texts) {
        expected.push_back(embed(model, t));
    }
    // The threads share a model whose memo is still empty, so they compute and insert at the same
    // time instead of just reading finished entries.
    QwenModel fresh = load_ok(dir);
    std::vector<std::thread> threads;
    // One slot per thread, so the counters need no lock.
    std::vector<int> mismatches(4, 0);
    for (int th = 0; th < 4; ++th) {
        threads.emplace_back([&, th] {
            for (int round = 0; round < 3; ++round) {
                for (std::size_t i = 0; i < texts.size(); ++i) {
                    // Each thread starts at a different text: thread 3 begins with "four" and
                    // wraps round to "one" two steps later. Different sequences are thus in
                    // progress together, and later rounds can meet entries that another thread
                    // stored.
                    auto got = qwen_forward(fresh, texts[(i + th) % texts.size()]);
                    if (!got || *got != expected[(i + th) % texts.size()]) ++mismatches[th];
                }
            }
        });
    }
    // All threads must have ended before the counters are read, and before the locals they hold by
    // reference go away.
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace vantu
