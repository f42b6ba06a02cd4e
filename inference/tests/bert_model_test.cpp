/*
 * Checks how a model directory becomes a configuration with weights, and the exact message for the
 * ways this can fail. The first tests pass config text directly to the value search and the number
 * parsers. The loading tests write a complete directory, change one thing and load it through
 * BertModel::from_dir. The last ones do without config.json, so the configuration has to be worked
 * out from tensor names and shapes.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "bert_test_model.hpp"
#include "vantu/inference/bert.hpp"
#include "vantu/types/log.hpp"

namespace vantu {
namespace {

using bert_test::ModelDir;
using bert_test::Shape;

std::string bert_load_error(const std::filesystem::path& dir) {
    auto model = BertModel::from_dir(dir);
    // The marker makes an unexpected success show up as a readable mismatch.
    return model ? "<loaded>" : model.error().to_string();
}

TEST(BertConfigText, ValuesAreFoundByTextSearch) {
    // Deliberately not valid JSON: text follows the closing brace, and the last string stays open.
    // Values must still be found, since the search looks only at the text around a key. The bytes
    // C2 A0 are a no-break space in UTF-8.
    const std::string text =
        "{\"hidden_size\" : \t768,\"num_attention_heads\": \"12\", \"x\": 5}  \"intermediate_size\":3072"
        "\xC2\xA0, \"open\": \"abc";
    EXPECT_EQ(config_value(text, "hidden_size"), "768");
    // A quoted number comes back without its quotes.
    EXPECT_EQ(config_value(text, "num_attention_heads"), "12");
    EXPECT_EQ(config_value(text, "x"), "5");
    EXPECT_EQ(config_value(text, "intermediate_size"), "3072");  // ends at the no-break space
    EXPECT_EQ(config_value(text, "open"), std::nullopt);         // no closing quote
    EXPECT_EQ(config_value(text, "vocab_size"), std::nullopt);
    // The longer key contains the wanted one, but a key matches only as a whole, from its opening
    // quote.
    EXPECT_EQ(config_value("{\"type_vocab_size\": 2}", "vocab_size"), std::nullopt);
    EXPECT_EQ(config_value("{\"a\": 1}\n", "a"), "1");
}

TEST(BertConfigText, IntegerAndFloatValues) {
    struct Case {
        std::string value;
        std::string want;  // the number, or the error text
    };
    // 18446744073709551615 is 2^64 - 1, the largest value that fits; one more is reported as too
    // large rather than wrapped. A leading plus is accepted, while a minus sign or a fraction is
    // an invalid digit.
    const Case ints[] = {
        {"384", "384"},
        {"\"12\"", "12"},
        {"+768", "768"},
        {"18446744073709551615", "18446744073709551615"},
        {"-1", "Inference error: invalid value for k in config.json: invalid digit"},
        {"12.0", "Inference error: invalid value for k in config.json: invalid digit"},
        {"+", "Inference error: invalid value for k in config.json: invalid digit"},
        {"\"\"", "Inference error: invalid value for k in config.json: empty value"},
        {"18446744073709551616", "Inference error: invalid value for k in config.json: number too large for 64 bits"},
    };
    for (const auto& c : ints) {
        auto n = config_uint("{\"k\": " + c.value + "}", "k");
        // Result and error are both turned into text, so one `want` column serves both outcomes.
        EXPECT_EQ(n ? std::to_string(*n) : n.error().to_string(), c.want) << c.value;
    }
    EXPECT_EQ(config_uint("{\"j\": 1}", "k").error().to_string(), "Inference error: config.json missing key k");

    struct FloatCase {
        std::string value;
        float want;
        std::string error;
    };
    // 1e-60 lies below the smallest float, about 1.4e-45, and becomes 0 without an error. In
    // "1e-5e" a valid number is followed by one more character, and the whole value is refused.
    const FloatCase floats[] = {
        {"1e-12", 1e-12f, ""},
        {"0.00001", 1e-5f, ""},
        {"+2.5E-3", 2.5e-3f, ""},
        {"\"1e-6\"", 1e-6f, ""},
        {"1e-60", 0.0f, ""},
        {"abc", 0, "Inference error: invalid value for layer_norm_eps in config.json: invalid float literal"},
        {"1e-5e", 0, "Inference error: invalid value for layer_norm_eps in config.json: invalid float literal"},
        {"\"\"", 0, "Inference error: invalid value for layer_norm_eps in config.json: empty value"},
    };
    for (const auto& c : floats) {
        auto f = config_float("{\"layer_norm_eps\": " + c.value + "}", "layer_norm_eps");
        if (c.error.empty()) {
            ASSERT_TRUE(f.has_value()) << c.value << ": " << f.error().to_string();
            // Compared exactly: parsing must give the same float as the compiler does for the
            // literal.
            EXPECT_EQ(*f, c.want) << c.value;
        } else {
            EXPECT_EQ(f ? "<parsed>" : f.error().to_string(), c.error) << c.value;
        }
    }
}

TEST(BertConfigText, HiddenActChoosesTheGeluForm) {
    // The closing brace is left off so that each case can add its own key before it.
    const std::string base =
        R"({"vocab_size": 5, "hidden_size": 8, "num_hidden_layers": 1, "num_attention_heads": 2,
            "intermediate_size": 16, "max_position_embeddings": 8, "type_vocab_size": 2, "layer_norm_eps": 1e-12)";
    // Without `hidden_act` the erf form applies, the same as for "gelu".
    EXPECT_EQ(parse_bert_config(base + "}")->gelu, kernels::GeluForm::Erf);
    EXPECT_EQ(parse_bert_config(base + R"(, "hidden_act": "gelu"})")->gelu, kernels::GeluForm::Erf);
    EXPECT_EQ(parse_bert_config(base + R"(, "hidden_act": "gelu_new"})")->gelu, kernels::GeluForm::Tanh);
    EXPECT_EQ(parse_bert_config(base + R"(, "hidden_act": "gelu_pytorch_tanh"})")->gelu, kernels::GeluForm::Tanh);
    // An unknown activation is refused while the text is parsed, before any weights are involved,
    // and as an unsupported model rather than an invalid value.
    const auto relu = parse_bert_config(base + R"(, "hidden_act": "relu"})");
    ASSERT_FALSE(relu);
    EXPECT_EQ(relu.error().to_string(), "Unsupported model: hidden_act \"relu\" is not supported");
}

TEST(BertModelLoad, LoadsATinyModelDirectory) {
    ModelDir dir;
    dir.write_all();
    auto model = BertModel::from_dir(dir.path());
    ASSERT_TRUE(model.has_value()) << model.error().to_string();
    // In order: vocabulary, hidden size, layers, heads, intermediate size, positions, token types
    // and layer norm eps.
    const BertConfig want{24, 8, 2, 2, 16, 16, 2, 1e-12f};
    EXPECT_EQ(model->config(), want);
    EXPECT_EQ(model->weights().layers.size(), 2u);
    // Taken from the second layer, so tensors stored under the wrong layer would show.
    EXPECT_EQ(model->weights().layers[1].output_weight.data[3],
              dir.tensor("encoder.layer.1.output.dense.weight").values[3]);
    // The pooler matrix stays empty and the model still loads.
    EXPECT_EQ(model->weights().pooler_weight.rows, 0u);
    EXPECT_EQ(model->tokenizer().vocab_size(), 24u);
    // Mean pooling is the default; CLS pooling has to be switched on.
    EXPECT_FALSE(model->cls_pooling());
}

// Each case changes one thing in an otherwise complete directory.
TEST(BertModelLoad, FailuresNameTheirCause) {
    struct Case {
        std::string name;
        std::function<void(ModelDir&)> change;
        // A function of the directory, because some messages contain its path, which is known only
        // at run time. A null `want` means that only the start of the message is checked.
        std::function<std::string(const ModelDir&)> want;
    };
    const auto config_with = [](std::string from, std::string to) {
        // Captures copies of both strings, since the returned function runs long after the
        // arguments are gone.
        return [from, to](ModelDir& d) {
            std::string text = d.config_json();
            const auto at = text.find(from);
            // Without this check, a change in the wording of the config text would leave the file
            // as it was and the case would test nothing.
            ASSERT_NE(at, std::string::npos) << from;
            text.replace(at, from.size(), to);
            d.write_file("config.json", text);
        };
    };
    const auto text = [](std::string s) { return [s](const ModelDir&) { return s; }; };
    // Some values are chosen to reach one particular check. Hidden size 16 is still divisible by 2
    // heads, so the tensor shapes have to catch it. The float 1e99 overflows to infinity, which
    // parses but fails the range check. The huge layer count must end at the first layer not
    // stored, layer 2, and not in an attempt to make room for them all.
    const Case cases[] = {
        {"no tokenizer files", [](ModelDir& d) { std::filesystem::remove(d.path() / "vocab.txt"); },
         [](const ModelDir& d) {
             return "Model not found: no supported tokenizer files found in " + d.path().string();
         }},
        {"no weights file", [](ModelDir& d) { std::filesystem::remove(d.path() / "model.safetensors"); },
         [](const ModelDir& d) { return "Model not found: missing model.safetensors in " + d.path().string(); }},
        {"split checkpoint",
         [](ModelDir& d) {
             // The single weights file is gone and an index is present, so the message must speak
             // of a split checkpoint and not of a missing file.
             std::filesystem::rename(d.path() / "model.safetensors", d.path() / "model-00001-of-00002.safetensors");
             d.write_file("model.safetensors.index.json", "{\"weight_map\": {}}");
         },
         [](const ModelDir& d) {
             return "Unsupported model: sharded safetensors are not supported yet: " +
                    (d.path() / "model.safetensors.index.json").string();
         }},
        {"bad weights file", [](ModelDir& d) { d.write_file("model.safetensors", "xy"); }, nullptr},
        {"config.json unreadable",
         [](ModelDir& d) {
             // A directory of that name exists but cannot be read as a file. This must be
             // reported, unlike an absent config.json, which leads to an inferred configuration.
             std::filesystem::remove(d.path() / "config.json");
             std::filesystem::create_directory(d.path() / "config.json");
         },
         text("IO error: Is a directory")},
        {"key absent", config_with(",\n  \"type_vocab_size\": 2", ""),
         text("Inference error: config.json missing key type_vocab_size")},
        {"negative hidden size", config_with("\"hidden_size\": 8", "\"hidden_size\": -1"),
         text("Inference error: invalid value for hidden_size in config.json: invalid digit")},
        {"malformed eps", config_with("1e-12", "1e-12x"),
         text("Inference error: invalid value for layer_norm_eps in config.json: invalid float literal")},
        {"infinite eps", config_with("1e-12", "1e99"),
         text("Inference error: layer_norm_eps must be a finite number of at least 0, got inf")},
        {"zero heads", config_with("\"num_attention_heads\": 2", "\"num_attention_heads\": 0"),
         text("Inference error: num_attention_heads must be greater than 0")},
        {"heads not dividing", config_with("\"num_attention_heads\": 2", "\"num_attention_heads\": 3"),
         text("Inference error: num_attention_heads 3 does not divide hidden_size 8")},
        {"zero hidden size", config_with("\"hidden_size\": 8", "\"hidden_size\": 0"),
         text("Inference error: hidden_size must be greater than 0")},
        {"hidden size against tensors", config_with("\"hidden_size\": 8", "\"hidden_size\": 16"),
         text("Shape mismatch for tensor embeddings.word_embeddings.weight: expected [24, 16], got [24, 8]")},
        {"intermediate size against tensors", config_with("\"intermediate_size\": 16", "\"intermediate_size\": 32"),
         text("Inference error: intermediate_size 32 does not match the 16 rows of "
              "encoder.layer.0.intermediate.dense.weight")},
        {"positions against tensors",
         config_with("\"max_position_embeddings\": 16", "\"max_position_embeddings\": 512"),
         text("Inference error: max_position_embeddings 512 does not match the 16 rows of "
              "embeddings.position_embeddings.weight")},
        {"more layers than stored", config_with("\"num_hidden_layers\": 2", "\"num_hidden_layers\": 99999999999999"),
         text("Missing tensor: encoder.layer.2.attention.self.query.weight")},
        {"tensor absent",
         [](ModelDir& d) {
             // Removed from the set in memory and then written out again, so config.json still
             // promises this tensor.
             d.tensors().erase("encoder.layer.1.output.LayerNorm.bias");
             d.write_weights();
         },
         text("Missing tensor: encoder.layer.1.output.LayerNorm.bias")},
        {"tensor misshapen",
         [](ModelDir& d) {
             // One column too many for a hidden size of 8.
             d.add("encoder.layer.0.attention.self.key.weight", {8, 9});
             d.write_weights();
         },
         text("Shape mismatch for tensor encoder.layer.0.attention.self.key.weight: expected [8, 8], got [8, 9]")},
    };
    for (const auto& c : cases) {
        // A new directory for each case, so changes do not add up.
        ModelDir dir;
        dir.write_all();
        c.change(dir);
        const std::string got = bert_load_error(dir.path());
        if (c.want) {
            EXPECT_EQ(got, c.want(dir)) << c.name;
        } else {
            // Only the prefix is compared here; the rest of the message is left open.
            EXPECT_TRUE(got.starts_with("Invalid safetensors file: ")) << c.name << ": " << got;
        }
    }
}

TEST(BertModelLoad, VocabularySizeDifferenceIsOnlyAWarning) {
    Shape shape;
    // The embedding table gets two rows more than the tokenizer has entries, so each tokenizer id
    // still has its row and loading can go on.
    shape.vocab = 26;  // the tokenizer has 24 entries
    ModelDir dir(shape);
    dir.write_all();
    std::vector<std::string> lines;
    set_log_sink([&](std::string_view line) { lines.emplace_back(line); });
    auto model = BertModel::from_dir(dir.path());
    // Reset before the first ASSERT, which may leave the test early: the sink refers to `lines`
    // and must not stay in place after that vector is gone.
    set_log_sink(nullptr);
    ASSERT_TRUE(model.has_value()) << model.error().to_string();
    // Exactly one line: the difference is reported once and the load logs nothing else.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("tokenizer and model vocab sizes differ"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("tokenizer_vocab_size=24 model_vocab_size=26"), std::string::npos) << lines[0];
}

// A weights file holding only the tensors the inference looks at, plus
// empty tensors that name further layers.
SafetensorsFile inference_file(const weights_test::TempDir& dir, std::uint64_t hidden,
                               std::vector<std::string> extra_names, bool flat_position_table = false) {
    using weights_test::f32_tensor;
    // The row counts 30, 4, 2 and 6 all differ, so a size read from the wrong table would show in
    // the configuration. The flat variant holds as many values as the position table, but in one
    // dimension.
    std::vector<weights_test::TensorSpec> specs = {
        f32_tensor("embeddings.word_embeddings.weight", {30, hidden}),
        flat_position_table ? f32_tensor("embeddings.position_embeddings.weight", {4 * hidden})
                            : f32_tensor("embeddings.position_embeddings.weight", {4, hidden}),
        f32_tensor("embeddings.token_type_embeddings.weight", {2, hidden}),
        f32_tensor("encoder.layer.0.intermediate.dense.weight", {6, hidden}),
    };
    // Shape {0} holds no values; only the name matters.
    for (auto& name : extra_names) specs.push_back(f32_tensor(std::move(name), {0}));
    weights_test::write_bytes(dir / "model.safetensors", weights_test::build_file(specs));
    return std::move(*parse_safetensors(dir / "model.safetensors"));
}

TEST(BertModelLoad, ConfigurationInferredFromTensors) {
    weights_test::TempDir dir;
    // The layer count is the highest layer number plus one: layer 5 gives 6, although layers 1 to
    // 4 are absent. Names that do not fit the pattern are passed over without an error; reading
    // "encoder.layers.9" as a layer would give 10.
    auto config = infer_bert_config(inference_file(
        dir, 384,
        {"encoder.layer.5.output.dense.bias", "encoder.layer.x.y", "encoder.layer.+3.z", "encoder.layers.9.a"}));
    ASSERT_TRUE(config.has_value()) << config.error().to_string();
    EXPECT_EQ(*config, (BertConfig{30, 384, 6, 12, 6, 4, 2, 1e-12f}));

    // 768, 1024 and 512 come out at 64 values per head, 96 at 32, as does 384 with its 12 heads
    // above. 80 is a multiple of neither, so the count is refused instead of guessed.
    const std::pair<std::uint64_t, std::string> heads[] = {
        {768, "12"},
        {1024, "16"},
        {512, "8"},
        {96, "3"},
        {80, "Inference error: unable to infer num_attention_heads for hidden_size 80"}};
    for (const auto& [hidden, want] : heads) {
        auto c = infer_bert_config(inference_file(dir, hidden, {}));
        EXPECT_EQ(c ? std::to_string(c->num_attention_heads) : c.error().to_string(), want) << hidden;
    }
    // The position table is a plain list of 4 * 64 = 256 values, so its rows and columns cannot be
    // read off.
    EXPECT_EQ(infer_bert_config(inference_file(dir, 64, {}, true)).error().to_string(),
              "Inference error: unable to infer config from malformed tensor shapes");

    weights_test::write_bytes(
        dir / "model.safetensors",
        weights_test::build_file({weights_test::f32_tensor("embeddings.word_embeddings.weight", {3, 2}),
                                  weights_test::f32_tensor("embeddings.token_type_embeddings.weight", {3, 2})}));
    // An absent table is named as missing and not reported as a malformed shape.
    EXPECT_EQ(infer_bert_config(*parse_safetensors(dir / "model.safetensors")).error().to_string(),
              "Missing tensor: embeddings.position_embeddings.weight");
}

TEST(BertModelLoad, LoadsWithoutConfigJson) {
    Shape shape;
    // A hidden size of 32 gives one head of 32 values. Tensor shapes do not show the number of
    // heads, so the inferred 1 does not depend on the count in Shape.
    shape.hidden = 32;
    shape.layers = 1;
    ModelDir dir(shape);
    // Vocabulary and weights are written one by one instead of with write_all, so that there is no
    // config.json.
    dir.write_vocab();
    dir.write_weights();
    auto model = BertModel::from_dir(dir.path());
    ASSERT_TRUE(model.has_value()) << model.error().to_string();
    EXPECT_EQ(model->config(), (BertConfig{24, 32, 1, 1, 16, 16, 2, 1e-12f}));
    // Runs a text through the model to show that the inferred sizes also work in a forward pass;
    // the squared length must again be 1.
    auto vectors = bert_forward(*model, std::vector<std::string>{"hello world"});
    ASSERT_TRUE(vectors.has_value()) << vectors.error().to_string();
    double sum = 0;
    for (const float e : (*vectors)[0]) sum += double(e) * e;
    EXPECT_NEAR(sum, 1.0, 1e-5);
}

}  // namespace
}  // namespace vantu
