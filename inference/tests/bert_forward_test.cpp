/*
 * Checks the encoder's text vectors against a second, plain computation in double precision on a
 * tiny generated model. The fixture writes the model directory and loads it, while Reference reads
 * the same tensors straight from the ModelDir in memory, so a difference points to loading or
 * arithmetic and not to the weights. Further tests compare runs with each other: batched against
 * alone, padded against unpadded, cut against full. The last one covers inputs without tokens and
 * the messages for invalid ids.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "bert_test_model.hpp"
#include "vantu/inference/bert.hpp"
#include "vantu/inference/kernels.hpp"

namespace vantu {
namespace {

using bert_test::ModelDir;
using bert_test::Shape;
using Matrix = std::vector<std::vector<double>>;

// The encoder written out plainly in double precision, with the erf form of
// GELU (the form of a config without `hidden_act`).
class Reference {
public:
    // Keeps a reference, so `dir` must outlive this object. eps arrives as a float and is then
    // widened, which gives both sides the same rounded value.
    Reference(const ModelDir& dir, float eps) : dir_(dir), s_(dir.shape()), eps_(eps) {}

    // Adds the embeddings, normalises, runs the layers, then pools and scales to length 1. `mask`
    // must be as long as `ids`, and `ids` must not be empty. The mask acts in two places: the
    // attention weights and the mean.
    std::vector<double> embed(const std::vector<std::uint32_t>& ids, const std::vector<std::uint32_t>& mask,
                              bool cls) const {
        const std::size_t t = ids.size();
        Matrix x(t, std::vector<double>(s_.hidden));
        for (std::size_t p = 0; p < t; ++p) {
            for (std::size_t j = 0; j < s_.hidden; ++j) {
                // The first cast makes the whole sum double. Token type row 0 is fixed, so this
                // matches only inputs whose types are all 0.
                x[p][j] = double(t_("embeddings.word_embeddings.weight").row(ids[p])[j]) +
                          t_("embeddings.position_embeddings.weight").row(p)[j] +
                          t_("embeddings.token_type_embeddings.weight").row(0)[j];
            }
        }
        norm(x, "embeddings.LayerNorm");
        for (std::size_t l = 0; l < s_.layers; ++l) {
            const std::string p = "encoder.layer." + std::to_string(l);
            const Matrix q = linear(x, p + ".attention.self.query");
            const Matrix k = linear(x, p + ".attention.self.key");
            const Matrix v = linear(x, p + ".attention.self.value");
            // Width of one head. With hidden 8 and 2 heads it is 4, so head 1 works on columns 4
            // to 7.
            const std::size_t d = s_.hidden / s_.heads;
            Matrix context(t, std::vector<double>(s_.hidden, 0.0));
            for (std::size_t h = 0; h < s_.heads; ++h) {
                for (std::size_t i = 0; i < t; ++i) {
                    std::vector<double> w(t);
                    for (std::size_t j = 0; j < t; ++j) {
                        double dot = 0;
                        for (std::size_t c = 0; c < d; ++c) dot += q[i][h * d + c] * k[j][h * d + c];
                        // A masked position gets a very low finite score instead of minus
                        // infinity. Beside an ordinary score its exp underflows to 0, and a row
                        // with every position masked still gives finite weights.
                        w[j] = mask[j] ? dot / std::sqrt(double(d)) : -10000.0;
                    }
                    // Subtracting the largest score keeps exp from overflowing and leaves the
                    // ratios unchanged.
                    const double top = *std::max_element(w.begin(), w.end());
                    double sum = 0;
                    for (auto& e : w) sum += e = std::exp(e - top);
                    for (std::size_t j = 0; j < t; ++j) {
                        for (std::size_t c = 0; c < d; ++c) context[i][h * d + c] += w[j] / sum * v[j][h * d + c];
                    }
                }
            }
            // The sum is normalised after the addition, and the feed-forward part below reads this
            // updated x.
            residual(x, linear(context, p + ".attention.output.dense"), p + ".attention.output.LayerNorm");
            Matrix inter = linear(x, p + ".intermediate.dense");
            for (auto& row : inter) {
                // For e = 1 this gives 0.5 * (1 + erf(0.7071)), about 0.8413.
                for (auto& e : row) e = 0.5 * e * (1 + std::erf(e / std::sqrt(2.0)));
            }
            residual(x, linear(inter, p + ".output.dense"), p + ".output.LayerNorm");
        }
        std::vector<double> pooled(s_.hidden, 0.0);
        double count = 0;
        // CLS pooling takes position 0 alone; otherwise the unmasked positions are summed. No
        // division by their number is needed, because scaling to length 1 cancels any common
        // factor.
        for (std::size_t p = 0; p < (cls ? 1 : t); ++p) {
            if (!cls && !mask[p]) continue;
            count += 1;
            for (std::size_t j = 0; j < s_.hidden; ++j) pooled[j] += x[p][j];
        }
        double length = 0;
        for (const double e : pooled) length += e * e;
        for (auto& e : pooled) e /= std::sqrt(length);
        return pooled;
    }

private:
    const bert_test::Tensor& t_(const std::string& name) const { return dir_.tensor(name); }

    // Weights are stored as [outputs, inputs], so each output is the dot product of an input row
    // with one weight row, plus its bias.
    Matrix linear(const Matrix& in, const std::string& prefix) const {
        const auto& w = t_(prefix + ".weight");
        const auto& b = t_(prefix + ".bias");
        const std::size_t n = w.shape[0];
        const std::size_t k = w.shape[1];
        Matrix out(in.size(), std::vector<double>(n));
        for (std::size_t r = 0; r < in.size(); ++r) {
            for (std::size_t o = 0; o < n; ++o) {
                double sum = b.values[o];
                for (std::size_t c = 0; c < k; ++c) sum += in[r][c] * w.row(o)[c];
                out[r][o] = sum;
            }
        }
        return out;
    }

    // The variance divides by the full count and eps goes inside the root. A row {1, 3} has mean 2
    // and variance 1, so it becomes about {-1, 1} before gain and bias.
    void norm(Matrix& x, const std::string& prefix) const {
        const auto& g = t_(prefix + ".weight").values;
        const auto& b = t_(prefix + ".bias").values;
        for (auto& row : x) {
            double mean = 0, var = 0;
            for (const double e : row) mean += e / row.size();
            for (const double e : row) var += (e - mean) * (e - mean) / row.size();
            for (std::size_t j = 0; j < row.size(); ++j) row[j] = (row[j] - mean) / std::sqrt(var + eps_) * g[j] + b[j];
        }
    }

    void residual(Matrix& x, const Matrix& out, const std::string& norm_prefix) const {
        for (std::size_t r = 0; r < x.size(); ++r) {
            for (std::size_t j = 0; j < x[r].size(); ++j) x[r][j] += out[r][j];
        }
        norm(x, norm_prefix);
    }

    const ModelDir& dir_;
    Shape s_;
    double eps_;
};

void expect_near(const std::vector<float>& got, const std::vector<double>& want, const std::string& what) {
    // ASSERT leaves only this helper: it prevents reading past the end of `want`, but the calling
    // test goes on.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 2e-4) << what << " [" << i << "]";
}

double length(const std::vector<float>& v) {
    // Summed in double so that the 1e-6 checks measure the vector and not the rounding of this
    // sum.
    double s = 0;
    for (const float e : v) s += double(e) * e;
    return std::sqrt(s);
}

// GoogleTest builds a new fixture for each test, so a pooling mode or a file changed in one test
// does not reach another.
class BertForward : public testing::Test {
protected:
    void SetUp() override {
        dir_.write_all();
        auto model = BertModel::from_dir(dir_.path());
        // A fatal failure here makes GoogleTest skip the test body, so the tests may dereference
        // model_ freely.
        ASSERT_TRUE(model.has_value()) << model.error().to_string();
        model_.emplace(std::move(*model));
    }

    std::vector<std::vector<float>> forward(const std::vector<std::string>& texts) {
        auto out = bert_forward(*model_, texts);
        // EXPECT is used because ASSERT works only in functions returning void; a failed pass is
        // recorded and yields an empty list.
        EXPECT_TRUE(out.has_value()) << out.error().to_string();
        return out ? *out : std::vector<std::vector<float>>{};
    }

    std::vector<std::uint32_t> ids_of(const std::string& text) {
        const TokenizedInput in = model_->tokenizer().tokenize(text);
        // Keeps only the first real_length ids, without any padding that follows them.
        return {in.input_ids.begin(), in.input_ids.begin() + static_cast<std::ptrdiff_t>(in.real_length)};
    }

    ModelDir dir_;
    std::optional<BertModel> model_;
};

TEST_F(BertForward, MatchesThePlainEncoderForBothPoolings) {
    // The same eps as in the written config.json.
    const Reference reference(dir_, 1e-12f);
    const std::vector<std::string> texts = {"hello world", "The quick brown fox jumps over the lazy dogs."};
    for (const bool cls : {false, true}) {
        model_->set_cls_pooling(cls);
        const auto got = forward(texts);
        ASSERT_EQ(got.size(), 2u);
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const auto ids = ids_of(texts[i]);
            expect_near(got[i], reference.embed(ids, std::vector<std::uint32_t>(ids.size(), 1), cls),
                        texts[i] + (cls ? " cls" : " mean"));
            EXPECT_NEAR(length(got[i]), 1.0, 1e-6);
        }
    }
}

TEST_F(BertForward, BatchNeighboursDoNotChangeAText) {
    const std::string short_text = "a cat sat";
    const auto alone = forward({short_text});
    // The empty text must also give a vector of length 1, so it has to yield at least one token;
    // an input with none gives zeros, as a later test shows.
    const auto batch = forward({"the lazy dog sat on the mat and the quick brown fox jumps", short_text, ""});
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_EQ(batch[1], alone[0]);  // bit for bit
    for (const auto& v : batch) EXPECT_NEAR(length(v), 1.0, 1e-6);
    EXPECT_TRUE(forward({}).empty());

    // A batch with more rows than one pass stacks is run in groups of whole
    // texts; every text still gives its own vector, bit for bit.
    std::vector<std::string> many;
    // Every third text is the short one, 50 of 150, so lengths are mixed throughout the batch and
    // many[1] is a long one.
    for (int i = 0; i < 150; ++i) many.push_back(i % 3 ? "the quick brown fox jumps over the lazy dog" : short_text);
    const auto grouped = forward(many);
    ASSERT_EQ(grouped.size(), many.size());
    const auto long_alone = forward({many[1]});
    for (std::size_t i = 0; i < many.size(); ++i) EXPECT_EQ(grouped[i], i % 3 ? long_alone[0] : alone[0]) << i;
}

TEST_F(BertForward, PadPositionsAreLeftOutOfAttentionAndMean) {
    const auto ids = ids_of("the fox runs over the mat");
    // Built by hand so that the pads count as real positions and only the mask can keep them out.
    TokenizedInput padded;
    padded.input_ids = ids;
    padded.attention_mask.assign(ids.size(), 1);
    for (int i = 0; i < 3; ++i) {
        padded.input_ids.push_back(0);
        padded.attention_mask.push_back(0);
    }
    padded.token_type_ids.assign(padded.input_ids.size(), 0);
    padded.real_length = padded.input_ids.size();  // the pads are encoded, but masked

    const Reference reference(dir_, 1e-12f);
    auto got = bert_encode(*model_, std::span(&padded, 1));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    // Both comparisons must hold: masked pads get no attention weight and no share in the mean,
    // and as they stand last they do not shift the positions of the real tokens.
    expect_near((*got)[0], reference.embed(padded.input_ids, padded.attention_mask, false), "masked");
    expect_near((*got)[0], reference.embed(ids, std::vector<std::uint32_t>(ids.size(), 1), false), "unpadded");
}

TEST_F(BertForward, TokensBeyondThePositionTableAreNotEncoded) {
    // Lets the tokenizer pass more than the model's 16 positions, so the cut has to happen in the
    // encoder. The model is loaded again because the fixture's was loaded before this file was
    // written.
    dir_.write_file("tokenizer_config.json", "{\"model_max_length\": 64}");
    auto model = BertModel::from_dir(dir_.path());
    ASSERT_TRUE(model.has_value()) << model.error().to_string();
    const std::string text = "the quick brown fox jumps over the lazy dog and the cat sat on the mat . hello world";
    const TokenizedInput in = model->tokenizer().tokenize(text);
    ASSERT_GT(in.real_length, 16u);
    auto got = bert_forward(*model, std::vector<std::string>{text});
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    // The expected result is that of the first 16 ids alone, as if the rest had not been there.
    const std::vector<std::uint32_t> first16(in.input_ids.begin(), in.input_ids.begin() + 16);
    expect_near((*got)[0], Reference(dir_, 1e-12f).embed(first16, std::vector<std::uint32_t>(16, 1), false), "cut");
}

TEST_F(BertForward, ZeroTokensAndForeignIds) {
    TokenizedInput empty;
    auto zeros = bert_encode(*model_, std::span(&empty, 1));
    ASSERT_TRUE(zeros.has_value());
    // Nothing to pool means a zero vector of the hidden size, not the NaN that dividing by a zero
    // length would give. CLS pooling must do the same although there is no position 0.
    EXPECT_EQ((*zeros)[0], std::vector<float>(8, 0.0f));
    model_->set_cls_pooling(true);
    EXPECT_EQ((*bert_encode(*model_, std::span(&empty, 1)))[0], std::vector<float>(8, 0.0f));

    // Valid ids run from 0 to 23, so 24 is the first one outside.
    TokenizedInput foreign{{2, 24, 3}, {1, 1, 1}, {0, 0, 0}, 3};
    EXPECT_EQ(bert_encode(*model_, std::span(&foreign, 1)).error().to_string(),
              "Inference error: token id 24 is outside the model vocabulary of 24 entries");
    // Repairs the previous error so that the next check is reached; type 2 is the first beyond
    // types 0 and 1.
    foreign.input_ids[1] = 5;
    foreign.token_type_ids[2] = 2;
    EXPECT_EQ(bert_encode(*model_, std::span(&foreign, 1)).error().to_string(),
              "Inference error: token type id 2 is outside the model's 2 token types");
    // Removes the bad type as well, leaving two types for a real length of 3.
    foreign.token_type_ids.pop_back();
    EXPECT_EQ(bert_encode(*model_, std::span(&foreign, 1)).error().to_string(),
              "Inference error: tokenized input is shorter than its real length");
}

}  // namespace
}  // namespace vantu
