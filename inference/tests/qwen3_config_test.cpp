/*
 * Checks how model settings are read and how the rotary tables are computed, with no weights
 * involved. Config text goes first through the key scanners, then through parse_qwen_config, which
 * fills in defaults or refuses the text with an exact message. The separate inference_config.json
 * is read from a temporary directory; unusable content yields the defaults plus a warning, which
 * the tests observe through a log sink installed for the length of a scope. The last test
 * recomputes the cosine and sine tables from the frequency formula.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "vantu/inference/qwen3.hpp"
#include "vantu/types/log.hpp"
#include "weights_test_files.hpp"

namespace vantu {
namespace {

using weights_test::TempDir;
using weights_test::write_bytes;

TEST(QwenConfigKeysTest, ScannedValues) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> uint;
        std::optional<double> real;
    };
    // Each row gives the text and what both readers should return for "k". The integer reader
    // refuses a minus sign, a fraction and an exponent, so 1e6 is a real but no integer. The two
    // long numbers sit on either side of the 64-bit limit: 18446744073709551615 still fits, one
    // more is left to the real reader alone.
    const Case cases[] = {
        {R"({"k": 42, "x": 1})", 42, 42.0},
        {R"({"k":+7})", 7, 7.0},
        {"{\"k\" :\t\n 9\n}", 9, 9.0},
        {"{\"k\": 5\u00a0}", 5, 5.0},  // no-break space ends the value
        {R"({"k": "5"})", std::nullopt, std::nullopt},
        {R"({"k": true})", std::nullopt, std::nullopt},
        {R"({"k": null})", std::nullopt, std::nullopt},
        {R"({"k": -3})", std::nullopt, -3.0},
        {R"({"k": 1e6})", std::nullopt, 1e6},
        {R"({"k": 0.5})", std::nullopt, 0.5},
        {R"({"k": .5})", std::nullopt, 0.5},
        {R"({"k": 18446744073709551616})", std::nullopt, 18446744073709551616.0},
        {R"({"k": 18446744073709551615})", 18446744073709551615ull, 18446744073709551615.0},
        {R"({"k": [1]})", std::nullopt, std::nullopt},
        {R"({"k": 1e})", std::nullopt, std::nullopt},
        {R"({"k"})", std::nullopt, std::nullopt},
        {R"({"other": 1})", std::nullopt, std::nullopt},
        {R"({"nested": {"k": 3}, "k": 4})", 3, 3.0},  // first occurrence wins, even nested
        {R"({"k": 8})", 8, 8.0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_uint_key(c.text, "k"), c.uint) << c.text;
        EXPECT_EQ(read_float_key(c.text, "k"), c.real) << c.text;
    }
    EXPECT_EQ(read_float_key(R"({"k": -Infinity})", "k"), -INFINITY);
    // NaN compares unequal to itself, so it can't be a row in the table above and needs isnan.
    EXPECT_TRUE(std::isnan(*read_float_key(R"({"k": NaN})", "k")));
    EXPECT_EQ(require_uint_key("{}", "vocab_size").error().to_string(),
              "Inference error: config.json missing key vocab_size");
}

// Both arguments are pasted in as raw JSON text. A non-empty extra must therefore end with a
// comma, and hidden may carry its own quotes to turn the number into a string.
std::string config_text(const std::string& extra = "", const std::string& hidden = "2048") {
    // Keys are read from their first occurrence: extras come first.
    return "{" + extra + R"("vocab_size": 100, "hidden_size": )" + hidden +
           R"(, "num_hidden_layers": 2, "num_attention_heads": 16,
             "num_key_value_heads": 8, "intermediate_size": 64, "max_position_embeddings": 4096})";
}

TEST(QwenConfigKeysTest, ConfigValuesAndRefusals) {
    auto c = parse_qwen_config(config_text());
    ASSERT_TRUE(c) << c.error().to_string();
    EXPECT_EQ(c->head_dim, 128u);  // 2048 / 16
    EXPECT_EQ(c->rope_theta, 1000000.0);
    EXPECT_EQ(c->rms_norm_eps, 0.000001f);
    EXPECT_EQ(c->max_position_embeddings, 4096u);

    c = parse_qwen_config(config_text(R"("rope_theta": 1000000, "rms_norm_eps": 1e-5, "head_dim": 64, )"));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->rope_theta, 1000000.0);
    EXPECT_EQ(c->rms_norm_eps, 1e-5f);
    EXPECT_EQ(c->head_dim, 64u);
    // A quoted number reads as an absent key, so an optional key falls back to its default instead
    // of failing the parse.
    c = parse_qwen_config(config_text(R"("rope_theta": "5", )"));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->rope_theta, 1000000.0);

    // The quoted hidden_size is reported as missing because that key has no default. The second
    // text also lacks vocab_size and others, yet the zero head count is what gets reported. A
    // hidden size of 8 over 16 heads divides to 0, so the derived head_dim is held to the same
    // rule as a given one.
    const std::pair<std::string, std::string> refused[] = {
        {config_text("", "\"2048\""), "config.json missing key hidden_size"},
        {R"({"hidden_size": 8, "num_attention_heads": 0})", "config.json num_attention_heads must be greater than 0"},
        {config_text(R"("num_key_value_heads": 0, )"), "config.json num_key_value_heads must be greater than 0"},
        {config_text(R"("head_dim": 0, )"), "config.json head_dim must be greater than 0"},
        {config_text("", "8"), "config.json head_dim must be greater than 0"},  // 8 / 16
        {config_text(R"("rope_theta": -1, )"),
         "config.json rope_theta must be a positive finite number, got -1.000000"},
        {config_text(R"("rms_norm_eps": nan, )"),
         "config.json rms_norm_eps must be a finite number not below 0, got nan"},
        {config_text(R"("head_dim": 18446744073709551615, )"), "config.json sizes overflow: 32 * 18446744073709551615"},
    };
    for (const auto& [text, message] : refused) {
        auto r = parse_qwen_config(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().to_string(), "Inference error: " + message) << text;
    }
    EXPECT_TRUE(check_qwen_config(QwenConfig::builtin_0_6b()));
}

// The sink captures this, so the object must stay where it was built and the destructor must
// detach it before lines goes away.
struct QwenConfigLogCapture {
    std::string lines;
    QwenConfigLogCapture() {
        set_log_sink([this](std::string_view line) { lines += line; });
    }
    ~QwenConfigLogCapture() { set_log_sink({}); }
};

TEST(QwenInferenceConfigTest, DefaultsAndStrictReading) {
    TempDir dir;
    EXPECT_EQ(read_inference_config(dir.path()), ModelInferenceConfig{});

    // Keys left out keep their defaults, here 8192 and 2048. The eos_token_id nested under "other"
    // is ignored, unlike in the config.json scan. An array fills the fields by position, so [9,
    // 10] sets the first two.
    const std::pair<std::string, ModelInferenceConfig> good[] = {
        {R"({"eos_token_id": 7, "other": [1, {"eos_token_id": 1}]})", {7, 8192, 2048}},
        {R"({"rope_table_max_seq_len": 16, "gpu_max_seq_len": 4})", {151643, 16, 4}},
        {"[9, 10]", {9, 10, 2048}},
    };
    for (const auto& [text, expected] : good) {
        write_bytes(dir / "inference_config.json", text);
        QwenConfigLogCapture log;
        EXPECT_EQ(read_inference_config(dir.path()), expected) << text;
        EXPECT_EQ(log.lines, "") << text;
    }
    // One fault discards the whole file: the text with a repeated key also holds a valid 16, and
    // still the result equals the plain defaults. 4294967296 is one more than 32 bits can hold.
    const std::string bad[] = {
        R"({"eos_token_id": -1})",
        R"({"eos_token_id": 4294967296})",
        R"({"eos_token_id": 5.0})",
        R"({"eos_token_id": 1, "rope_table_max_seq_len": 16, "eos_token_id": 2})",
        R"({"rope_table_max_seq_len": 16,)",
        R"("text")",
        "[1, 2, 3, 4]",
    };
    for (const auto& text : bad) {
        write_bytes(dir / "inference_config.json", text);
        QwenConfigLogCapture log;
        EXPECT_EQ(read_inference_config(dir.path()), ModelInferenceConfig{}) << text;
        EXPECT_NE(log.lines.find("WARN quarvel_inference::model::qwen: failed to parse inference_config.json, using "
                                 "defaults path="),
                  std::string::npos)
            << log.lines;
        EXPECT_NE(log.lines.find("error="), std::string::npos);
    }
}

TEST(QwenRopeTest, TablesFollowTheFrequencies) {
    const RopeTables t = rope_tables(8, 5, 10000.0);
    EXPECT_EQ(t.half_dim, 4u);
    EXPECT_EQ(t.positions, 5u);
    ASSERT_EQ(t.cos.size(), 20u);
    for (std::size_t pos = 0; pos < 5; ++pos) {
        for (std::size_t k = 0; k < 4; ++k) {
            // Rows are positions and columns are frequencies, so entry (pos, k) is at pos * 4 + k,
            // and 5 positions of 4 make 20. The comparison is exact, which works because the angle
            // is taken in double and narrowed to float at the end.
            const double angle = static_cast<double>(pos) / std::pow(10000.0, 2.0 * k / 8.0);
            EXPECT_EQ(t.cos[pos * 4 + k], static_cast<float>(std::cos(angle)));
            EXPECT_EQ(t.sin[pos * 4 + k], static_cast<float>(std::sin(angle)));
        }
    }
    // An odd dimension rounds down: 7 / 2 gives 3 frequencies.
    EXPECT_EQ(rope_tables(7, 2, 10.0).half_dim, 3u);
}

}  // namespace
}  // namespace vantu
