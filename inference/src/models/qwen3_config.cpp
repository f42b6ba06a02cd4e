// Architecture values of a Qwen3 model directory, its inference settings and
// the rotary position tables.

#include <locale.h>
#include <stdlib.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "qwen3_internal.hpp"
#include "vantu/inference/qwen3.hpp"
#include "vantu/types/json_read.hpp"
#include "vantu/types/log.hpp"
#include "vantu/types/text.hpp"

namespace vantu {

namespace {

// The value token after `"key"` and its colon, trimmed; nothing when the key
// or the colon is missing.
std::optional<std::string_view> value_token(std::string_view text, std::string_view key) {
    // The quotes are part of the search, so looking for head_dim can't match inside a longer key
    // such as "my_head_dim".
    const std::string quoted = "\"" + std::string(key) + "\"";
    // This is a plain text search, not a JSON parse: nesting is ignored and the first occurrence
    // of the quoted key wins.
    const std::size_t at = text.find(quoted);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t colon = text.find(':', at + quoted.size());
    if (colon == std::string_view::npos) return std::nullopt;
    std::size_t pos = colon + 1;
    while (pos < text.size()) {
        std::size_t next = pos;
        // decode_utf8 moves next past one character; pos follows only if that was whitespace, so
        // it stops at the value's first byte.
        if (!is_unicode_whitespace(decode_utf8(text, next))) break;
        pos = next;
    }
    std::size_t end = pos;
    while (end < text.size()) {
        std::size_t next = end;
        const char32_t c = decode_utf8(text, next);
        // For `"head_dim": 128,` the token is 128. A quoted value keeps its quotes, so the number
        // parsers turn it down.
        if (c == U',' || c == U'}' || is_unicode_whitespace(c)) break;
        end = next;
    }
    return trim_unicode_whitespace(text.substr(pos, end - pos));
}

// True for an empty string, so qwen_parse_uint tests for that separately.
bool all_digits(std::string_view s) {
    for (const char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Accepts digits with an optional leading plus. A minus sign, a fraction or an exponent such as
// 1e3 gives nothing, as does a value past 64 bits.
std::optional<std::uint64_t> qwen_parse_uint(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || !all_digits(s)) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : s) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so value never wraps. At 1844674407370955161 a next digit of
        // 5 passes and gives exactly the 64-bit maximum, while a 6 lowers the limit to
        // 1844674407370955160 and is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Decimal or exponent notation with an optional sign, or inf, infinity and
// nan in any letter case; overflow gives an infinity.
std::optional<double> qwen_parse_float(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    const std::string lower = ascii_lower(s);
    if (lower == "inf" || lower == "infinity") {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
    std::size_t i = 0;
    // Counts digits on both sides of the point together, so "5." and ".5" pass but "." alone
    // doesn't.
    std::size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        const std::size_t exp_start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        // An exponent mark needs at least one digit after it: "1e" and "1e+" are refused.
        if (i == exp_start) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    // strtod follows the process locale, and one with a decimal comma would stop at the point in
    // "0.5". The fixed C locale avoids that; it is created once and kept for the life of the
    // process.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    // strtod_l needs a terminating zero, which a string_view into the larger text doesn't have.
    const std::string digits_text(s);
    const double value = strtod_l(digits_text.c_str(), nullptr, c_locale);
    return negative ? -value : value;
}

// Returns the product, or an error naming both factors when it doesn't fit in 64 bits.
std::expected<std::uint64_t, InferenceError> checked_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) {
        return std::unexpected(
            InferenceError::Inference{"config.json sizes overflow: " + std::to_string(a) + " * " + std::to_string(b)});
    }
    return out;
}

std::expected<void, InferenceError> positive(std::uint64_t value, std::string_view key) {
    if (value > 0) return {};
    return std::unexpected(InferenceError::Inference{"config.json " + std::string(key) + " must be greater than 0"});
}

// A strict reading of inference_config.json: an object (or an array of the
// values in field order); each value an integer within its field's width;
// no key twice.
std::expected<ModelInferenceConfig, std::string> parse_inference_config(const std::string& text) {
    // Only the error of this first reading is used. The text is parsed again below because finding
    // repeated keys needs the parser callback.
    if (auto bounded = read_json(text); !bounded) return std::unexpected(bounded.error().message);
    // One set per object currently open, so its size is the nesting depth and the last set belongs
    // to the innermost object.
    std::vector<std::set<std::string>> seen;
    std::string duplicate;
    const nlohmann::json::parser_callback_t track = [&](int, nlohmann::json::parse_event_t event,
                                                        nlohmann::json& value) {
        using Event = nlohmann::json::parse_event_t;
        if (event == Event::object_start) seen.emplace_back();
        if (event == Event::object_end && !seen.empty()) seen.pop_back();
        // The parsed document keeps one value per key, so a repeat has to be caught here, while
        // parsing. Keys count only at depth 1, so repeats inside a nested object pass; the first
        // repeated name is the one reported.
        if (event == Event::key && seen.size() == 1 && !seen.back().insert(value.get<std::string>()).second &&
            duplicate.empty()) {
            duplicate = value.get<std::string>();
        }
        return true;
    };
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text, track);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    if (!duplicate.empty()) return std::unexpected("duplicate field `" + duplicate + "`");

    ModelInferenceConfig out;
    const auto read = [](const nlohmann::json& v, std::string_view field, std::uint64_t max,
                         auto& target) -> std::expected<void, std::string> {
        // A negative number, a fraction, 1.0 or a string isn't stored as unsigned and fails here.
        // An integer beyond 64 bits is parsed as floating point and fails as well.
        if (!v.is_number_unsigned() || v.get<std::uint64_t>() > max) {
            return std::unexpected("invalid value " + v.dump() + " for `" + std::string(field) +
                                   "`, expected an unsigned integer up to " + std::to_string(max));
        }
        target = static_cast<std::remove_reference_t<decltype(target)>>(v.get<std::uint64_t>());
        return {};
    };
    struct Field {
        std::string_view name;
        std::uint64_t max;
    };
    constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
    // The order matters: it is the order of the values in the array form, and store picks its
    // target by the same index.
    const Field fields[] = {{"eos_token_id", std::numeric_limits<std::uint32_t>::max()},
                            {"rope_table_max_seq_len", u64_max},
                            {"gpu_max_seq_len", u64_max}};
    const auto store = [&](std::size_t i, const nlohmann::json& v) {
        if (i == 0) return read(v, fields[0].name, fields[0].max, out.eos_token_id);
        if (i == 1) return read(v, fields[1].name, fields[1].max, out.rope_table_max_seq_len);
        return read(v, fields[2].name, fields[2].max, out.gpu_max_seq_len);
    };
    if (doc.is_object()) {
        for (std::size_t i = 0; i < 3; ++i) {
            const auto it = doc.find(std::string(fields[i].name));
            // An absent field keeps its default from ModelInferenceConfig, and unknown keys are
            // ignored.
            if (it == doc.end()) continue;
            if (auto stored = store(i, *it); !stored) return std::unexpected(stored.error());
        }
        return out;
    }
    if (doc.is_array()) {
        // Shorter arrays are fine: [7, 4096] sets eos_token_id to 7 and rope_table_max_seq_len to
        // 4096 and leaves gpu_max_seq_len at its default.
        if (doc.size() > 3)
            return std::unexpected("invalid length " + std::to_string(doc.size()) + ", expected 3 fields");
        for (std::size_t i = 0; i < doc.size(); ++i) {
            if (auto stored = store(i, doc[i]); !stored) return std::unexpected(stored.error());
        }
        return out;
    }
    return std::unexpected("invalid type " + std::string(doc.type_name()) + ", expected an object");
}

}  // namespace

QwenConfig QwenConfig::builtin_0_6b() {
    QwenConfig c;
    c.vocab_size = 151669;
    c.hidden_size = 1024;
    c.num_hidden_layers = 28;
    c.num_attention_heads = 16;
    c.num_key_value_heads = 8;
    // Set apart from hidden_size on purpose of the shape: 16 heads of 128 make 2048 query values
    // per row, twice the hidden size, where 1024 / 16 would give only 64.
    c.head_dim = 128;
    c.intermediate_size = 3072;
    c.max_position_embeddings = 32768;
    c.rope_theta = 1000000.0;
    c.rms_norm_eps = 0.000001f;
    return c;
}

// Gives nothing both for a missing key and for a value that isn't an unsigned integer; callers
// can't tell the two apart.
std::optional<std::uint64_t> read_uint_key(std::string_view config, std::string_view key) {
    const auto token = value_token(config, key);
    return token ? qwen_parse_uint(*token) : std::nullopt;
}

std::optional<double> read_float_key(std::string_view config, std::string_view key) {
    const auto token = value_token(config, key);
    return token ? qwen_parse_float(*token) : std::nullopt;
}

std::expected<std::uint64_t, InferenceError> require_uint_key(std::string_view config, std::string_view key) {
    if (auto value = read_uint_key(config, key)) return *value;
    return std::unexpected(InferenceError::Inference{"config.json missing key " + std::string(key)});
}

// rope_theta, rms_norm_eps and head_dim may be absent; every other key read here is required. The
// finished configuration goes through check_qwen_config before it is returned.
std::expected<QwenConfig, InferenceError> parse_qwen_config(std::string_view text) {
    QwenConfig c;
    if (auto theta = read_float_key(text, "rope_theta")) c.rope_theta = *theta;
    if (auto eps = read_float_key(text, "rms_norm_eps")) c.rms_norm_eps = static_cast<float>(*eps);

    const auto require = [&](std::string_view key, std::uint64_t& target) -> std::expected<void, InferenceError> {
        auto value = require_uint_key(text, key);
        if (!value) return std::unexpected(std::move(value.error()));
        target = *value;
        return {};
    };
    if (auto r = require("num_attention_heads", c.num_attention_heads); !r) return std::unexpected(r.error());
    // Must stay ahead of the head_dim line: the argument of value_or is evaluated even when
    // head_dim is present, so zero heads would divide by zero there.
    if (auto r = positive(c.num_attention_heads, "num_attention_heads"); !r) return std::unexpected(r.error());
    if (auto r = require("hidden_size", c.hidden_size); !r) return std::unexpected(r.error());
    c.head_dim = read_uint_key(text, "head_dim").value_or(c.hidden_size / c.num_attention_heads);
    // Each key is paired with the field it fills, and the order of the list decides which missing
    // key is reported first.
    for (const auto& [key, target] : {std::pair<std::string_view, std::uint64_t*>{"vocab_size", &c.vocab_size},
                                      {"num_hidden_layers", &c.num_hidden_layers},
                                      {"num_key_value_heads", &c.num_key_value_heads},
                                      {"intermediate_size", &c.intermediate_size},
                                      {"max_position_embeddings", &c.max_position_embeddings}}) {
        if (auto r = require(key, *target); !r) return std::unexpected(r.error());
    }
    if (auto checked = check_qwen_config(c); !checked) return std::unexpected(checked.error());
    return c;
}

// Holds for any configuration, however it was filled: zero sizes are refused first, then unusable
// floats, then sizes whose products wouldn't fit in 64 bits.
std::expected<void, InferenceError> check_qwen_config(const QwenConfig& c) {
    for (const auto& [key, value] :
         {std::pair<std::string_view, std::uint64_t>{"num_attention_heads", c.num_attention_heads},
          {"num_key_value_heads", c.num_key_value_heads},
          {"hidden_size", c.hidden_size},
          {"head_dim", c.head_dim}}) {
        if (auto r = positive(value, key); !r) return r;
    }
    if (!std::isfinite(c.rope_theta) || !(c.rope_theta > 0)) {
        return std::unexpected(InferenceError::Inference{
            "config.json rope_theta must be a positive finite number, got " + std::to_string(c.rope_theta)});
    }
    if (!std::isfinite(c.rms_norm_eps) || c.rms_norm_eps < 0) {
        return std::unexpected(InferenceError::Inference{
            "config.json rms_norm_eps must be a finite number not below 0, got " + std::to_string(c.rms_norm_eps)});
    }
    // Every matrix the weights file must hold.
    auto kv_rows = checked_mul(2, c.num_key_value_heads);
    if (!kv_rows) return std::unexpected(kv_rows.error());
    // Heads in the fused projection: the query heads plus one key and one value set, H + 2K. The
    // built-in sizes give 16 + 2 * 8 = 32.
    std::uint64_t heads_total = 0;
    if (__builtin_add_overflow(c.num_attention_heads, *kv_rows, &heads_total)) {
        return std::unexpected(InferenceError::Inference{"config.json head counts overflow"});
    }
    auto ffn_rows = checked_mul(2, c.intermediate_size);
    if (!ffn_rows) return std::unexpected(ffn_rows.error());
    for (const auto& [a, b] : {std::pair{heads_total, c.head_dim}, std::pair{*ffn_rows, c.hidden_size}}) {
        // For the first pair, the built-in sizes give 32 * 128 = 4096 values per row, and 4096 *
        // 1024 = 4194304 for the whole matrix.
        auto width = checked_mul(a, b);
        if (!width) return std::unexpected(width.error());
        if (auto size = checked_mul(*width, c.hidden_size); !size) return std::unexpected(size.error());
    }
    return {};
}

// Never fails: text that can't be had gives the defaults with no warning from here, and text that
// doesn't parse gives them with one.
ModelInferenceConfig read_inference_config(const std::filesystem::path& dir) {
    const auto path = dir / "inference_config.json";
    auto text = qwen_detail::read_file(path, true);
    if (!text) return {};
    auto parsed = parse_inference_config(*text);
    if (!parsed) {
        log_warn(qwen_detail::kLogTarget, "failed to parse inference_config.json, using defaults",
                 {{"path", path.string()}, {"error", parsed.error()}});
        return {};
    }
    return *parsed;
}

// Cosine and sine for every position and frequency, laid out by position: half_dim values for
// position 0, then those for position 1. apply_rope relies on this to read one position as a
// consecutive run.
RopeTables rope_tables(std::size_t head_dim, std::size_t positions, double rope_theta) {
    RopeTables t;
    t.half_dim = head_dim / 2;
    t.positions = positions;
    t.cos.resize(positions * t.half_dim);
    t.sin.resize(positions * t.half_dim);
    for (std::size_t k = 0; k < t.half_dim; ++k) {
        // The frequency falls as k grows. With head_dim 128 and rope_theta 1000000, k = 0 gives 1,
        // and k = 32 gives 1 / 1000000^0.5 = 0.001, so position 1000 is turned by 1 radian there.
        // Having k in the outer loop means one pow call per frequency.
        const double inv = 1.0 / std::pow(rope_theta, static_cast<double>(2 * k) / static_cast<double>(head_dim));
        for (std::size_t pos = 0; pos < positions; ++pos) {
            const double angle = inv * static_cast<double>(pos);
            // The angle stays in double precision until the result is stored, which matters at
            // large positions. Position 0 gives cosine 1 and sine 0, so its rows aren't rotated.
            t.cos[pos * t.half_dim + k] = static_cast<float>(std::cos(angle));
            t.sin[pos * t.half_dim + k] = static_cast<float>(std::sin(angle));
        }
    }
    return t;
}

}  // namespace vantu
