// The engine against a plain PyTorch form of the same encoders
// (torch_reference.py), fed the same token ids from the same model files.
// The models are small and random, with query and key weights large enough
// that attention is as peaked as in trained checkpoints, where errors in the
// softmax show most.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bert_test_model.hpp"
#include "qwen3_test_model.hpp"
#include "vantu/inference/bert.hpp"
#include "vantu/inference/qwen3.hpp"
#include "weights_test_files.hpp"

namespace vantu {
namespace {

namespace fs = std::filesystem;

// Allows 1 - cosine up to 1e-5, an angle of about 0.26 degrees. Cosine compares direction only, so
// a common scale factor would not show.
constexpr double kMinCosine = 0.99999;

// The probe and the reference run both take the interpreter from here, so a successful probe
// speaks for the Python that is used later.
const char* parity_python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

// A missing interpreter and a missing torch both give a nonzero status, and the redirection keeps
// their messages out of the test output.
bool parity_torch_available() {
    const std::string probe = std::string(parity_python()) + " -c 'import torch' >/dev/null 2>&1";
    return std::system(probe.c_str()) == 0;
}

// The reference's embeddings of `texts` (token ids) for the model in `dir`.
std::vector<std::vector<double>> parity_reference(const fs::path& dir, const std::string& kind,
                                                  const std::string& pooling,
                                                  const std::vector<std::vector<std::uint32_t>>& texts) {
    // Holds the request and the answer, and must outlive the parsing of out.json below.
    weights_test::TempDir work;
    const nlohmann::json request = {{"kind", kind}, {"pooling", pooling}, {"texts", texts}};
    weights_test::write_bytes(work / "request.json", request.dump());
    const std::string script = std::string(VANTU_SOURCE_DIR) + "/inference/tests/torch_reference.py";
    // The single quotes keep each path one shell argument when it contains spaces.
    const std::string command = std::string(parity_python()) + " '" + script + "' embed '" + dir.string() + "' '" +
                                (work / "request.json").string() + "' '" + (work / "out.json").string() + "'";
    // Failure gives an empty list, which callers detect by comparing its size with the number of
    // texts.
    if (std::system(command.c_str()) != 0) return {};
    std::ifstream in(work / "out.json");
    return nlohmann::json::parse(in).get<std::vector<std::vector<double>>>();
}

// Sums are kept in double so that rounding here stays far below the tolerance. Vectors of
// different length give 0.0 and do not pass on their common part. An all-zero vector gives NaN,
// which fails the >= check as well.
double parity_cosine(const std::vector<float>& a, const std::vector<double>& b) {
    double dot = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        dot += a[i] * b[i];
        na += double(a[i]) * a[i];
        nb += b[i] * b[i];
    }
    return a.size() == b.size() ? dot / std::sqrt(na * nb) : 0.0;
}

// Lengths from one token to well past a vector width and a tile, in a mixed order.
const std::vector<std::size_t> kParityLengths = {1, 2, 7, 16, 33, 64, 129, 150, 3, 90, 17, 250};

class TorchParity : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, so a machine without torch reports a
        // skip and not a failure.
        if (!parity_torch_available()) GTEST_SKIP() << "python3 with torch is not installed (scripts/install-deps)";
    }
};

// A BERT directory of the MiniLM kind (mean pooling) or the bge kind (CLS),
// with peaked attention; `act` goes into config.json as hidden_act.
struct BertCase {
    const char* act;
    // True takes the CLS position as the embedding, false the mean over the tokens.
    bool cls;
};

TEST_F(TorchParity, BertEmbeddingsMatchTheReference) {
    // Two runs cover both activations and both poolings, without trying every combination.
    for (const BertCase c : {BertCase{"gelu", false}, BertCase{"gelu_new", true}}) {
        bert_test::Shape shape{
            .hidden = 64, .heads = 4, .intermediate = 256, .layers = 3, .positions = 256, .types = 2, .vocab = 500};
        bert_test::ModelDir dir(shape, 11);
        for (std::size_t l = 0; l < shape.layers; ++l) {
            const std::string p = "encoder.layer." + std::to_string(l) + ".attention.self.";
            // Both dimensions are the hidden size and have to follow shape.hidden. The tensors
            // must be added before write_weights().
            dir.add(p + "query.weight", {64, 64}, 0.75f);
            dir.add(p + "key.weight", {64, 64}, 0.75f);
        }
        dir.write_vocab();
        std::string config = dir.config_json();
        // Inserts before the last closing brace, so {"a": 1} becomes {"a": 1, "hidden_act":
        // "gelu"}. The leading comma relies on config_json() ending in a member without a trailing
        // comma.
        config.insert(config.rfind('}'), ",\n  \"hidden_act\": \"" + std::string(c.act) + "\"\n");
        dir.write_file("config.json", config);
        dir.write_weights();
        auto model = BertModel::from_dir(dir.path());
        ASSERT_TRUE(model) << model.error().to_string();
        // Pooling is set by hand on the engine and passed by name to the reference below; the two
        // must agree, or different quantities are compared.
        model->set_cls_pooling(c.cls);

        std::mt19937 rng(5);
        // The bounds are inclusive: 0 to 499 matches the vocabulary of 500 and has to change with
        // it.
        std::uniform_int_distribution<std::uint32_t> token(0, 499);
        std::vector<TokenizedInput> inputs;
        std::vector<std::vector<std::uint32_t>> ids;
        for (const std::size_t len : kParityLengths) {
            TokenizedInput in;
            for (std::size_t i = 0; i < len; ++i) in.input_ids.push_back(token(rng));
            // All ones over the exact length: the inputs carry no padding of their own, though
            // their lengths differ within the batch.
            in.attention_mask.assign(len, 1);
            in.token_type_ids.assign(len, 0);
            in.real_length = len;
            // The reference's copy is taken here because `in` is moved from on the next line.
            ids.push_back(in.input_ids);
            inputs.push_back(std::move(in));
        }
        // All lengths go through one call, so the encoder has to cope with texts of 1 and 250
        // tokens side by side.
        const auto ours = bert_encode(*model, inputs);
        ASSERT_TRUE(ours) << ours.error().to_string();
        const auto theirs = parity_reference(dir.path(), "bert", c.cls ? "cls" : "mean", ids);
        ASSERT_EQ(theirs.size(), ids.size()) << "the reference did not run";
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const double cos = parity_cosine((*ours)[i], theirs[i]);
            EXPECT_GE(cos, kMinCosine) << c.act << ", text of " << ids[i].size() << " tokens: 1 - cosine = " << 1 - cos;
        }
    }
}

TEST_F(TorchParity, Qwen3EmbeddingsMatchTheReference) {
    // Four heads of 16 make up the hidden size of 64, and two key/value heads mean each serves two
    // query heads. The 512 positions leave room for the longest text of 250 characters.
    const qwen_test::TinyShape shape{.vocab = 260,
                                     .hidden = 64,
                                     .layers = 2,
                                     .heads = 4,
                                     .kv_heads = 2,
                                     .head_dim = 16,
                                     .intermediate = 128,
                                     .max_positions = 512};
    qwen_test::TinyWeights weights = qwen_test::random_weights(shape, 9);
    // Large query and key gains: after their RMS norms the scores spread over tens.
    for (std::size_t l = 0; l < shape.layers; ++l) {
        // Tripling the gains of both norms makes the query-key products nine times as large. This
        // happens before write_model(), so the engine and the reference read the same changed
        // weights.
        for (const char* norm : {".self_attn.q_norm.weight", ".self_attn.k_norm.weight"})
            for (float& g : weights.values[qwen_test::layer(l, norm)]) g *= 3.0f;
    }
    weights_test::TempDir root;
    const fs::path dir = qwen_test::write_model(root.path(), shape, weights);
    auto model = QwenModel::load(dir);
    ASSERT_TRUE(model) << model.error().to_string();

    std::mt19937 rng(3);
    // Codes 32 to 126 are the printable ASCII characters, space included.
    std::uniform_int_distribution<int> letter(32, 126);
    std::vector<std::string> texts;
    std::vector<std::vector<std::uint32_t>> ids;
    for (const std::size_t len : kParityLengths) {
        std::string text;
        for (std::size_t i = 0; i < len; ++i) text.push_back(static_cast<char>(letter(rng)));
        // The reference gets these ids, while qwen_forward() below gets the text and tokenizes it
        // itself, so a difference in tokenization would also show up as a low cosine.
        ids.push_back(qwen_test::ascii_ids(text));
        texts.push_back(std::move(text));
    }
    // One Python run serves all texts, which saves starting the interpreter and loading the model
    // for each length.
    const auto theirs = parity_reference(dir, "qwen3", "last", ids);
    ASSERT_EQ(theirs.size(), ids.size()) << "the reference did not run";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto ours = qwen_forward(*model, texts[i]);
        ASSERT_TRUE(ours) << ours.error().to_string();
        const double cos = parity_cosine(*ours, theirs[i]);
        EXPECT_GE(cos, kMinCosine) << "text of " << ids[i].size() << " tokens: 1 - cosine = " << 1 - cos;
    }
}

}  // namespace
}  // namespace vantu
