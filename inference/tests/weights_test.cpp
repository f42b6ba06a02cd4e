/*
 * Tests loading model weights from safetensors files along two paths: load_bert_weights on one
 * parsed file, and open_sharded_safetensors on an index that maps tensor names to shard files. The
 * fixtures write real files into a temporary directory and read them back. BertFiles holds its
 * tensors in a map that a test changes before load() writes the file, while ShardedTest writes two
 * shards and an index up front, and tests then replace or delete files. Failure cases compare
 * error text, which pins both the wording and which of several problems is reported first.
 */
#include "vantu/inference/weights.hpp"

#include <gtest/gtest.h>

#include <map>

#include "weights_test_files.hpp"

namespace vantu {
namespace {

using weights_test::build_file;
using weights_test::f32_bytes;
using weights_test::f32_tensor;
using weights_test::TempDir;
using weights_test::TensorSpec;
using weights_test::u16_bytes;
using weights_test::write_bytes;

// BERT tensor set with hidden size 4, intermediate size 8, vocabulary 10,
// 6 positions and 2 token types; every tensor is filled with its own number
// so that views can be traced back to names.
class BertFiles {
public:
    // The two sizes differ so that swapped dimensions show up: the intermediate weight is [8, 4]
    // and the output weight [4, 8].
    static constexpr std::size_t H = 4;
    static constexpr std::size_t I = 8;

    BertFiles() {
        add("embeddings.word_embeddings.weight", {10, H});
        add("embeddings.position_embeddings.weight", {6, H});
        add("embeddings.token_type_embeddings.weight", {2, H});
        add("embeddings.LayerNorm.weight", {H});
        add("embeddings.LayerNorm.bias", {H});
        // Two layers are stored, so a test can ask for fewer or for more than the file has.
        for (int i = 0; i < 2; ++i) {
            const std::string p = "encoder.layer." + std::to_string(i);
            for (const char* part : {"query", "key", "value"}) {
                add(p + ".attention.self." + part + ".weight", {H, H});
                add(p + ".attention.self." + part + ".bias", {H});
            }
            add(p + ".attention.output.dense.weight", {H, H});
            add(p + ".attention.output.dense.bias", {H});
            add(p + ".attention.output.LayerNorm.weight", {H});
            add(p + ".attention.output.LayerNorm.bias", {H});
            add(p + ".intermediate.dense.weight", {I, H});
            add(p + ".intermediate.dense.bias", {I});
            add(p + ".output.dense.weight", {H, I});
            add(p + ".output.dense.bias", {H});
            add(p + ".output.LayerNorm.weight", {H});
            add(p + ".output.LayerNorm.bias", {H});
        }
        add("pooler.dense.weight", {H, H});
        add("pooler.dense.bias", {H});
    }

    void add(const std::string& name, std::vector<std::uint64_t> shape) {
        // The right side is evaluated before the map inserts the name, so the first tensor is
        // filled with 1. Adding a name again replaces its tensor and leaves the size alone: with
        // the full set of 39 the new fill is 40, still unlike the others.
        tensors_[name] = f32_tensor(name, std::move(shape), static_cast<float>(tensors_.size() + 1));
    }

    // Reading the first float is enough, since a tensor holds one value throughout. A name that
    // isn't in the map makes at() throw.
    float value_of(const std::string& name) const {
        float v = 0;
        std::memcpy(&v, tensors_.at(name).bytes.data(), 4);
        return v;
    }

    // Writes the current map to disk, parses the file and loads the weights, so changes to
    // tensors_ count from the next call on. Tensors are stored in name order, not in the order
    // they were added.
    std::expected<BertWeights, InferenceError> load(std::size_t layers, std::size_t hidden = H) {
        std::vector<TensorSpec> specs;
        for (const auto& [name, spec] : tensors_) specs.push_back(spec);
        write_bytes(dir_ / "model.safetensors", build_file(specs));
        auto parsed = parse_safetensors(dir_ / "model.safetensors");
        if (!parsed) {
            // Parsing is expected to work for these files, so a failure here is also recorded as a
            // test failure; an error from load_bert_weights is just returned for the test to
            // judge.
            ADD_FAILURE() << parsed.error().to_string();
            return std::unexpected(parsed.error());
        }
        // The parsed file is kept in a member so that it outlives this call, along with whatever
        // in the weights refers to its data. Another load() replaces it, so don't read weights
        // from an earlier call after that.
        file_.emplace(std::move(*parsed));
        return load_bert_weights(*file_, layers, hidden);
    }

    // The marker for success can't be mistaken for an expected error, so a load that should have
    // failed shows up clearly in the test output.
    std::string load_error(std::size_t layers, std::size_t hidden = H) {
        auto w = load(layers, hidden);
        return w ? "<loaded>" : w.error().to_string();
    }

    std::map<std::string, TensorSpec> tensors_;
    // Members are destroyed in reverse order, so the parsed file goes first and the directory is
    // removed after it.
    TempDir dir_;
    std::optional<SafetensorsFile> file_;
};

// GoogleTest builds a new fixture for each test, so tensors erased in one test are back in the
// next.
class BertWeightsTest : public ::testing::Test, public BertFiles {};

TEST_F(BertWeightsTest, LoadsEveryTensorByName) {
    const auto w = load(2);
    ASSERT_TRUE(w) << w.error().to_string();
    EXPECT_EQ(w->word_embeddings.rows, 10u);
    EXPECT_EQ(w->position_embeddings.rows, 6u);
    EXPECT_EQ(w->token_type_embeddings.rows, 2u);
    EXPECT_EQ(w->word_embeddings.data[0], value_of("embeddings.word_embeddings.weight"));
    EXPECT_EQ(w->embedding_norm_bias.data[3], value_of("embeddings.LayerNorm.bias"));
    ASSERT_EQ(w->layers.size(), 2u);
    // Layer 1 is checked because a loader that kept reading layer 0 would find the same shapes
    // there, but other fill values.
    const auto& l1 = w->layers[1];
    const std::string p = "encoder.layer.1";
    const std::pair<std::span<const float>, std::string> fields[] = {
        {l1.query_weight.data, p + ".attention.self.query.weight"},
        {l1.query_bias.data, p + ".attention.self.query.bias"},
        {l1.key_weight.data, p + ".attention.self.key.weight"},
        {l1.key_bias.data, p + ".attention.self.key.bias"},
        {l1.value_weight.data, p + ".attention.self.value.weight"},
        {l1.value_bias.data, p + ".attention.self.value.bias"},
        {l1.attention_output_weight.data, p + ".attention.output.dense.weight"},
        {l1.attention_output_bias.data, p + ".attention.output.dense.bias"},
        {l1.attention_norm_weight.data, p + ".attention.output.LayerNorm.weight"},
        {l1.attention_norm_bias.data, p + ".attention.output.LayerNorm.bias"},
        {l1.intermediate_weight.data, p + ".intermediate.dense.weight"},
        {l1.intermediate_bias.data, p + ".intermediate.dense.bias"},
        {l1.output_weight.data, p + ".output.dense.weight"},
        {l1.output_bias.data, p + ".output.dense.bias"},
        {l1.output_norm_weight.data, p + ".output.LayerNorm.weight"},
        {l1.output_norm_bias.data, p + ".output.LayerNorm.bias"},
    };
    for (const auto& [data, name] : fields) {
        // Four bytes make one float. Stopping on a wrong size also keeps back() away from an empty
        // view.
        ASSERT_EQ(data.size(), tensors_.at(name).bytes.size() / 4) << name;
        // Comparing the last element with the tensor's fill value ties the field to its name and
        // reaches the end of the data.
        EXPECT_EQ(data.back(), value_of(name)) << name;
    }
    EXPECT_EQ(l1.intermediate_weight.rows, I);
    EXPECT_EQ(l1.output_weight.cols, I);
    EXPECT_EQ(w->pooler_weight.rows, H);
    EXPECT_EQ(w->pooler_bias.data[0], value_of("pooler.dense.bias"));
}

TEST_F(BertWeightsTest, PoolerIsOptional) {
    // With both pooler tensors gone the load succeeds and leaves the fields empty with zero rows,
    // which is how a caller can tell that there is no pooler.
    tensors_.erase("pooler.dense.weight");
    tensors_.erase("pooler.dense.bias");
    const auto w = load(2);
    ASSERT_TRUE(w) << w.error().to_string();
    EXPECT_TRUE(w->pooler_weight.data.empty());
    EXPECT_EQ(w->pooler_weight.rows, 0u);
    EXPECT_TRUE(w->pooler_bias.data.empty());
}

TEST_F(BertWeightsTest, NoLayersStillNeedsTheIntermediateSize) {
    const auto w = load(0);
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->layers.empty());
    // The intermediate size is taken from this tensor's first dimension, so it is needed even when
    // zero layers are asked for.
    tensors_.erase("encoder.layer.0.intermediate.dense.weight");
    EXPECT_EQ(load_error(0), "Missing tensor: encoder.layer.0.intermediate.dense.weight");
}

TEST_F(BertWeightsTest, Failures) {
    // The change is applied to a full, valid set, so the expected error comes from that change or
    // from the number of layers asked for.
    struct Case {
        std::string label;
        std::function<void(BertFiles&)> change;
        std::size_t layers;
        std::string error;
    };
    const Case cases[] = {
        {"wide embeddings",
         [](auto& t) {
             // The expected shape takes its rows from the stored tensor and its columns from the
             // hidden size, hence [10, 4] against [10, 8]. A scalar has no rows to take, so its
             // message below says [0, 4].
             t.add("embeddings.word_embeddings.weight", {10, 8});
         },
         2, "Shape mismatch for tensor embeddings.word_embeddings.weight: expected [10, 4], got [10, 8]"},
        {"absent table wins over a bad shape",
         [](auto& t) {
             // Both tables are wrong here, yet the missing one is reported: the tables are looked
             // up before their shapes are compared.
             t.add("embeddings.word_embeddings.weight", {10, 8});
             t.tensors_.erase("embeddings.token_type_embeddings.weight");
         },
         2, "Missing tensor: embeddings.token_type_embeddings.weight"},
        {"scalar table", [](auto& t) { t.add("embeddings.position_embeddings.weight", {}); }, 2,
         "Shape mismatch for tensor embeddings.position_embeddings.weight: expected [0, 4], got []"},
        {"three-dimensional table",
         [](auto& t) {
             // This holds 8 values just like [2, 4], but the number of dimensions has to match
             // too.
             t.add("embeddings.token_type_embeddings.weight", {2, 4, 1});
         },
         2, "Shape mismatch for tensor embeddings.token_type_embeddings.weight: expected [2, 4], got [2, 4, 1]"},
        {"norm",
         [](auto& t) {
             // One row of 4 isn't accepted in place of a plain vector of 4.
             t.add("embeddings.LayerNorm.bias", {1, 4});
         },
         2, "Shape mismatch for tensor embeddings.LayerNorm.bias: expected [4], got [1, 4]"},
        {"intermediate",
         [](auto& t) {
             // The 8 is taken from this tensor itself, so the second dimension is what fails.
             t.add("encoder.layer.0.intermediate.dense.weight", {8, 5});
         },
         2, "Shape mismatch for tensor encoder.layer.0.intermediate.dense.weight: expected [8, 4], got [8, 5]"},
        {"layer 1 intermediate disagrees",
         [](auto& t) {
             // Layer 0 sets the intermediate size to 8 for the layers after it, so 6 is refused
             // although the shape would be fine in a model of its own.
             t.add("encoder.layer.1.intermediate.dense.weight", {6, 4});
         },
         2, "Shape mismatch for tensor encoder.layer.1.intermediate.dense.weight: expected [8, 4], got [6, 4]"},
        {"missing in a later layer", [](auto& t) { t.tensors_.erase("encoder.layer.1.output.LayerNorm.bias"); }, 2,
         "Missing tensor: encoder.layer.1.output.LayerNorm.bias"},
        {"more layers than stored", [](auto&) {}, 3, "Missing tensor: encoder.layer.2.attention.self.query.weight"},
        {"pooler bias", [](auto& t) { t.add("pooler.dense.bias", {5}); }, 2,
         "Shape mismatch for tensor pooler.dense.bias: expected [4], got [5]"},
        {"pooler weight",
         [](auto& t) {
             // The pooler may be absent, but when it is there its shape is checked like the
             // others.
             t.add("pooler.dense.weight", {4, 5});
         },
         2, "Shape mismatch for tensor pooler.dense.weight: expected [4, 4], got [4, 5]"},
    };
    for (const auto& c : cases) {
        // A new set for each case keeps one change from reaching the next.
        BertFiles fresh;
        c.change(fresh);
        EXPECT_EQ(fresh.load_error(c.layers), c.error) << c.label;
    }
}

TEST_F(BertWeightsTest, OtherHiddenSizeFailsOnTheWordTable) {
    // The files are valid for hidden size 4; asking for 3 fails first on the word table, whose row
    // count of 10 still comes from the file.
    EXPECT_EQ(load_error(2, 3),
              "Shape mismatch for tensor embeddings.word_embeddings.weight: expected [10, 3], got [10, 4]");
}

// A checkpoint of two shards: a.safetensors (F32 "x", F16 "y"), b.safetensors
// (BF16 "z"); the index also lists "ghost" under a and "lost" under a shard
// file that doesn't exist.
class ShardedTest : public ::testing::Test {
protected:
    ShardedTest() {
        // Half floats have 5 exponent bits with a bias of 15: 0x3C00 has exponent 15 and reads as
        // 1.0, 0xC000 has the sign bit and exponent 16 and reads as -2.0.
        write_bytes(dir_ / "a.safetensors", build_file({{"x", "F32", {2}, f32_bytes({1.5f, -3.0f})},
                                                        {"y", "F16", {1, 2}, u16_bytes({0x3C00, 0xC000})}}));
        // BF16 is the upper half of a 32-bit float: 0x3F80 stands for 0x3F800000, which is 1.0,
        // and the other two are 2.0 and 3.0.
        write_bytes(dir_ / "b.safetensors", build_file({{"z", "BF16", {3}, u16_bytes({0x3F80, 0x4000, 0x4040})}}));
        // Two more names, up and root, point to shards by a parent path and by an absolute path.
        write_index(R"({"metadata":{"total_size":22},"weight_map":{"x":"a.safetensors","y":"a.safetensors",)"
                    R"("z":"b.safetensors","ghost":"a.safetensors","lost":"c.safetensors","up":"../a.safetensors",)"
                    R"("root":"/etc/a.safetensors"}})");
    }

    void write_index(std::string_view text) { write_bytes(dir_ / "model.safetensors.index.json", text); }

    // Replaces the fixture's index with the text and returns the read error, or a marker when the
    // text is accepted.
    std::string index_error(std::string_view text) {
        write_index(text);
        auto index = read_safetensors_index(dir_.path());
        return index ? "<read>" : index.error().to_string();
    }

    TempDir dir_;
};

TEST_F(ShardedTest, ParsesEachShardOnceOnDemand) {
    auto ckpt = open_sharded_safetensors(dir_ / "model.safetensors.index.json");
    ASSERT_TRUE(ckpt) << ckpt.error().to_string();
    EXPECT_EQ(ckpt->directory(), dir_.path());
    // Opening reads just the index: the seven entries include shards that don't exist or may not
    // be used, and these cause errors on first use.
    EXPECT_EQ(ckpt->index().weight_map.size(), 7u);
    EXPECT_EQ(ckpt->open_shard_count(), 0u);

    EXPECT_EQ(ckpt->sharded_tensor_float("absent").error().to_string(), "Missing tensor: absent");
    EXPECT_EQ(ckpt->open_shard_count(), 0u) << "a name outside the index opens no shard";

    auto x = ckpt->sharded_tensor_float("x");
    ASSERT_TRUE(x);
    EXPECT_EQ(x->data, (std::vector<float>{1.5f, -3.0f}));
    EXPECT_EQ(x->shape, (std::vector<std::uint64_t>{2}));
    auto y = ckpt->sharded_tensor_float("y");
    ASSERT_TRUE(y);
    EXPECT_EQ(y->data, (std::vector<float>{1.0f, -2.0f}));
    EXPECT_EQ(y->shape, (std::vector<std::uint64_t>{1, 2}));
    // x and y live in the same shard, so the second read reuses the parsed file and the count
    // stays at 1.
    EXPECT_EQ(ckpt->open_shard_count(), 1u);
    // The index sends this name to a shard that doesn't hold it; the error is the same as for a
    // name the index lacks.
    EXPECT_EQ(ckpt->sharded_tensor_float("ghost").error().to_string(), "Missing tensor: ghost");

    // A shard removed after it was parsed stays readable from the cache.
    std::filesystem::remove(dir_ / "a.safetensors");
    EXPECT_TRUE(ckpt->sharded_tensor_float("x"));
    // The first tensor from b.safetensors opens the second shard, while the first stays cached.
    EXPECT_EQ(ckpt->sharded_tensor_float("z")->data, (std::vector<float>{1.0f, 2.0f, 3.0f}));
    EXPECT_EQ(ckpt->open_shard_count(), 2u);
}

TEST_F(ShardedTest, FailedShardIsRetried) {
    auto ckpt = open_sharded_safetensors(dir_ / "model.safetensors.index.json");
    ASSERT_TRUE(ckpt);
    // A shard that can't be opened isn't remembered: the count stays at 0, and once the file
    // exists the same checkpoint object reads it without being opened again.
    const auto missing = ckpt->sharded_tensor_float("lost");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "Invalid safetensors file: failed to open " +
                                               (dir_ / "c.safetensors").string() + ": No such file or directory");
    EXPECT_EQ(ckpt->open_shard_count(), 0u);
    write_bytes(dir_ / "c.safetensors", build_file({f32_tensor("lost", {1}, 9.0f)}));
    EXPECT_EQ(ckpt->sharded_tensor_float("lost")->data, std::vector<float>{9.0f});
}

TEST_F(ShardedTest, ShardNamesStayInsideTheCheckpoint) {
    auto ckpt = open_sharded_safetensors(dir_ / "model.safetensors.index.json");
    ASSERT_TRUE(ckpt);
    // The shard name is refused before a file is opened, as the count below confirms. An absolute
    // name needs the check as well, because joining it to a directory path would drop the
    // directory.
    EXPECT_EQ(ckpt->sharded_tensor_float("up").error().to_string(),
              "Invalid safetensors file: shard ../a.safetensors of tensor up is outside the checkpoint directory");
    EXPECT_EQ(ckpt->sharded_tensor_float("root").error().to_string(),
              "Invalid safetensors file: shard /etc/a.safetensors of tensor root is outside the checkpoint directory");
    EXPECT_EQ(ckpt->open_shard_count(), 0u);
}

TEST_F(ShardedTest, IndexFailures) {
    const std::string prefix =
        "Invalid safetensors file: failed to parse " + (dir_ / "model.safetensors.index.json").string() + ": ";
    // Columns count from 1 and mostly mark the last character read: the repeated metadata key ends
    // at column 40. The integer 5 stands at column 20 but is reported at 21, the character that
    // ends the number; the lone 7 has nothing after it and stays at 1.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"metadata":null})", "missing field `weight_map` at line 1, column 17"},
        {"{\n  \"weight_map\": {},\n  \"weight_map\": {}\n}", "duplicate field `weight_map` at line 3, column 14"},
        {R"({"metadata":1,"weight_map":{},"metadata":2})", "duplicate field `metadata` at line 1, column 40"},
        {R"({"weight_map":{"a":5}})", "invalid type: integer `5`, expected a string at line 1, column 21"},
        {R"({"weight_map":{"a":["x"]}})", "invalid type: sequence, expected a string at line 1, column 20"},
        {R"({"weight_map":"a"})", "invalid type: string \"a\", expected a map at line 1, column 17"},
        {R"([{"a":"b"}])", "invalid type: sequence, expected struct SafetensorsIndex at line 1, column 1"},
        {R"(7)", "invalid type: integer `7`, expected struct SafetensorsIndex at line 1, column 1"},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(index_error(text), prefix + message) << text;

    // Text after the object, a cut-off object, empty input and a byte that isn't UTF-8 count as
    // syntax errors. The column and the rest of the message are left open.
    for (const char* malformed :
         {R"({"weight_map":{}} x)", R"({"weight_map":{)", "", "{\"weight_map\":{\"a\":\"\xFF\"}}"}) {
        const auto error = index_error(malformed);
        EXPECT_TRUE(error.starts_with(prefix + "parse error at line 1, column ")) << error;
    }

    // Unknown fields of whatever shape are skipped, metadata may be nested, and the shard files x
    // and y needn't exist for the index to be read.
    write_index(R"({"weight_map":{"a":"x","b":"y"},"other":[1,{"k":null}],"metadata":{"n":[true]}})");
    const auto index = read_safetensors_index(dir_.path());
    ASSERT_TRUE(index);
    EXPECT_EQ(index->weight_map, (std::unordered_map<std::string, std::string>{{"a", "x"}, {"b", "y"}}));

    std::filesystem::remove(dir_ / "model.safetensors.index.json");
    const auto missing = open_sharded_safetensors(dir_ / "model.safetensors.index.json");
    ASSERT_FALSE(missing);
    // A missing index is an IO error that keeps the system's error code and names no path, unlike
    // a missing shard, which is reported as an invalid safetensors file with its path.
    ASSERT_TRUE(missing.error().is<InferenceError::Io>());
    EXPECT_EQ(std::get<InferenceError::Io>(missing.error().value).code, std::errc::no_such_file_or_directory);
    EXPECT_EQ(missing.error().to_string(), "IO error: No such file or directory");
}

}  // namespace
}  // namespace vantu
