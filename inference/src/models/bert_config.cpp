/*
 * Obtains a BERT model's dimensions in one of two ways: from the text of its config.json, or from
 * the tensor shapes and names of its weights. The text path finds each key by plain search, cuts
 * out a view of its value and converts it with strict number parsers that report a reason, which
 * the callers wrap into an error naming the key. The shape path reads four tensors, counts layers
 * from tensor names and derives the head count from the hidden size.
 */
#include <charconv>
#include <limits>
#include <string>
#include <system_error>

#include "vantu/inference/bert.hpp"
#include "vantu/inference/kernels.hpp"

namespace vantu {

namespace {

InferenceError bert_config_error(std::string message) { return InferenceError::Inference{std::move(message)}; }

// Unicode White_Space code points.
bool is_space_code_point(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Byte length of the white-space character at `pos`, or 0 when there is none.
std::size_t space_at(std::string_view text, std::size_t pos) {
    // char may be signed, so without the cast a byte of 0x80 or more could turn negative and miss
    // the range tests below.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) return is_space_code_point(lead) ? 1 : 0;
    std::size_t len = 0;
    char32_t c = 0;
    // Decodes two- and three-byte UTF-8 by hand. The no-break space C2 A0 starts with c = 0x02,
    // then (0x02 << 6) | 0x20 gives 0xA0, so the result is 2.
    if ((lead & 0xE0) == 0xC0) {
        len = 2;
        c = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        len = 3;
        c = lead & 0x0F;
    } else {
        return 0;  // no white space needs four bytes; stray bytes are not space
    }
    // A sequence cut off by the end of the text is not space, and the check keeps the loop below
    // inside the view.
    if (pos + len > text.size()) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80) return 0;
        c = (c << 6) | (byte(pos + i) & 0x3F);
    }
    return is_space_code_point(c) ? len : 0;
}

std::string malformed(std::string_view key, std::string_view reason) {
    return "invalid value for " + std::string(key) + " in config.json: " + std::string(reason);
}

// The returned view points into text, so text must outlive it.
std::expected<std::string_view, InferenceError> required_value(std::string_view text, std::string_view key) {
    const auto value = config_value(text, key);
    if (!value) return std::unexpected(bert_config_error("config.json missing key " + std::string(key)));
    return *value;
}

// Unsigned decimal with an optional "+"; the reason it is not one otherwise.
std::expected<std::uint64_t, std::string_view> parse_uint(std::string_view digits) {
    if (digits.empty()) return std::unexpected("empty value");
    if (digits.front() == '+') {
        digits.remove_prefix(1);
        if (digits.empty()) return std::unexpected("invalid digit");
    }
    std::uint64_t value = 0;
    // All characters are checked before any arithmetic, so a long value with a stray letter
    // reports an invalid digit rather than an overflow.
    for (const char ch : digits) {
        if (ch < '0' || ch > '9') return std::unexpected("invalid digit");
    }
    for (const char ch : digits) {
        const std::uint64_t d = static_cast<std::uint64_t>(ch - '0');
        // Tests before multiplying, since unsigned arithmetic would wrap silently. At value
        // 1844674407370955161 the digit 5 passes and gives exactly the 64-bit maximum, while 6
        // lowers the limit to 1844674407370955160 and is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
            return std::unexpected("number too large for 64 bits");
        }
        value = value * 10 + d;
    }
    return value;
}

std::expected<float, std::string_view> parse_float(std::string_view literal) {
    if (literal.empty()) return std::unexpected("empty value");
    std::string_view body = literal;
    // from_chars does not accept a leading plus, so it is removed here. A second sign must then be
    // refused by hand, or "+-1" would be read as -1.
    if (body.front() == '+') {
        body.remove_prefix(1);
        if (body.empty() || body.front() == '+' || body.front() == '-') return std::unexpected("invalid float literal");
    }
    const char* end = body.data() + body.size();
    float value = 0;
    auto [ptr, ec] = std::from_chars(body.data(), end, value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // Beyond the float range: read wider and let the conversion give
        // infinity or zero.
        double wide = 0;
        auto [wide_ptr, wide_ec] = std::from_chars(body.data(), end, wide, std::chars_format::general);
        // So 1e39 becomes infinity and 1e-50 becomes zero, while 1e400 is outside double too and
        // falls through to the error.
        if (wide_ec == std::errc() && wide_ptr == end) return static_cast<float>(wide);
        return std::unexpected("number out of range");
    }
    // The pointer test refuses trailing characters, as in "1.0x", which from_chars alone would
    // accept as 1.0.
    if (ec != std::errc() || ptr != end) return std::unexpected("invalid float literal");
    return value;
}

// A tensor's shape or MissingTensor naming it.
std::expected<std::vector<std::uint64_t>, InferenceError> shape_of(const SafetensorsFile& file, std::string_view name) {
    auto shape = file.tensor_shape(name);
    if (!shape) return std::unexpected(InferenceError::MissingTensor{std::string(name)});
    return std::move(*shape);
}

// Largest layer number among "encoder.layer.{n}..." names, plus one
// (saturating), or nothing without such names.
std::optional<std::uint64_t> layer_count(const SafetensorsFile& file) {
    constexpr std::string_view prefix = "encoder.layer.";
    std::optional<std::uint64_t> largest;
    for (const std::string& name : file.tensor_names()) {
        if (!std::string_view(name).starts_with(prefix)) continue;
        std::string_view rest = std::string_view(name).substr(prefix.size());
        // Keeps the part up to the next dot, so "encoder.layer.11.output.dense.weight" yields
        // "11". A part that is not a number is skipped, and gaps go unnoticed: layers 0 and 11
        // alone give a count of 12.
        rest = rest.substr(0, rest.find('.'));
        const auto n = parse_uint(rest);
        if (n && (!largest || *n > *largest)) largest = *n;
    }
    if (!largest) return std::nullopt;
    return *largest == std::numeric_limits<std::uint64_t>::max() ? *largest : *largest + 1;
}

// Tensor shapes do not reveal the head count, so it is guessed from common widths. The fixed cases
// must come first: 384 would otherwise give 384 / 64 = 6 instead of 12. Other widths prefer 64 per
// head, then 32, so 256 gives 4 heads and 96 gives 3.
std::expected<std::uint64_t, InferenceError> heads_for(std::uint64_t hidden) {
    if (hidden == 384 || hidden == 768) return 12;
    if (hidden == 1024) return 16;
    if (hidden % 64 == 0) return hidden / 64;
    if (hidden % 32 == 0) return hidden / 32;
    return std::unexpected(
        bert_config_error("unable to infer num_attention_heads for hidden_size " + std::to_string(hidden)));
}

}  // namespace

std::optional<std::string_view> config_value(std::string_view text, std::string_view key) {
    // The quotes are part of the search, so a key does not match inside a longer one that merely
    // ends or begins with it. The first occurrence in the text is used.
    const std::string quoted = "\"" + std::string(key) + "\"";
    const std::size_t at = text.find(quoted);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t pos = text.find(':', at + quoted.size());
    if (pos == std::string_view::npos) return std::nullopt;
    ++pos;
    while (pos < text.size()) {
        const std::size_t n = space_at(text, pos);
        if (n == 0) break;
        pos += n;
    }
    // A string value is returned without its quotes, so "12" and a bare 12 look the same to the
    // number parsers.
    if (pos < text.size() && text[pos] == '"') {
        const std::size_t close = text.find('"', pos + 1);
        if (close == std::string_view::npos) return std::nullopt;
        return text.substr(pos + 1, close - pos - 1);
    }
    // A bare value runs to the next comma, closing brace or white space. If nothing stands there
    // the view is empty, which the number parsers report as an empty value.
    std::size_t end = pos;
    while (end < text.size() && text[end] != ',' && text[end] != '}' && space_at(text, end) == 0) ++end;
    return text.substr(pos, end - pos);
}

std::expected<std::uint64_t, InferenceError> config_uint(std::string_view text, std::string_view key) {
    auto value = required_value(text, key);
    if (!value) return std::unexpected(std::move(value.error()));
    auto n = parse_uint(*value);
    if (!n) return std::unexpected(bert_config_error(malformed(key, n.error())));
    return *n;
}

std::expected<float, InferenceError> config_float(std::string_view text, std::string_view key) {
    auto value = required_value(text, key);
    if (!value) return std::unexpected(std::move(value.error()));
    auto f = parse_float(*value);
    if (!f) return std::unexpected(bert_config_error(malformed(key, f.error())));
    return *f;
}

std::expected<BertConfig, InferenceError> parse_bert_config(std::string_view text) {
    BertConfig config;
    // Pairs each required key with the field it fills. The loop goes in this order and stops at
    // the first missing or malformed key, so the error names that one.
    const std::pair<std::string_view, std::uint64_t*> keys[] = {
        {"vocab_size", &config.vocab_size},
        {"hidden_size", &config.hidden_size},
        {"num_hidden_layers", &config.num_hidden_layers},
        {"num_attention_heads", &config.num_attention_heads},
        {"intermediate_size", &config.intermediate_size},
        {"max_position_embeddings", &config.max_position_embeddings},
        {"type_vocab_size", &config.type_vocab_size},
    };
    for (const auto& [key, field] : keys) {
        auto n = config_uint(text, key);
        if (!n) return std::unexpected(std::move(n.error()));
        *field = *n;
    }
    auto eps = config_float(text, "layer_norm_eps");
    if (!eps) return std::unexpected(std::move(eps.error()));
    config.layer_norm_eps = *eps;
    // The activation of the feed-forward layer; BERT's own default is the erf form.
    if (const auto act = config_value(text, "hidden_act")) {
        // A missing key and "gelu" both leave config.gelu at its default. Any other name is an
        // error, because running with the wrong activation would give wrong vectors without a
        // sign.
        if (*act == "gelu_new" || *act == "gelu_pytorch_tanh") {
            config.gelu = kernels::GeluForm::Tanh;
        } else if (*act != "gelu") {
            return std::unexpected(
                InferenceError::UnsupportedModel{"hidden_act \"" + std::string(*act) + "\" is not supported"});
        }
    }
    return config;
}

std::expected<BertConfig, InferenceError> infer_bert_config(const SafetensorsFile& file) {
    std::vector<std::uint64_t> shapes[4];
    const std::string_view names[4] = {"embeddings.word_embeddings.weight", "embeddings.position_embeddings.weight",
                                       "embeddings.token_type_embeddings.weight",
                                       "encoder.layer.0.intermediate.dense.weight"};
    for (int i = 0; i < 4; ++i) {
        auto shape = shape_of(file, names[i]);
        if (!shape) return std::unexpected(std::move(shape.error()));
        shapes[i] = std::move(*shape);
    }
    // Each shape must have two dimensions before the code below indexes [0] and [1].
    for (const auto& shape : shapes) {
        if (shape.size() != 2)
            return std::unexpected(bert_config_error("unable to infer config from malformed tensor shapes"));
    }
    BertConfig config;
    // Embedding tables store one row per entry, so the first dimension is the table size and the
    // second the hidden width. The dense weight is stored outputs first, so its first dimension is
    // the intermediate size.
    config.vocab_size = shapes[0][0];
    config.hidden_size = shapes[0][1];
    config.max_position_embeddings = shapes[1][0];
    config.type_vocab_size = shapes[2][0];
    config.intermediate_size = shapes[3][0];
    const auto layers = layer_count(file);
    if (!layers) return std::unexpected(bert_config_error("failed to infer number of layers"));
    config.num_hidden_layers = *layers;
    auto heads = heads_for(config.hidden_size);
    if (!heads) return std::unexpected(std::move(heads.error()));
    config.num_attention_heads = *heads;
    // Shapes say nothing about epsilon or the activation, so epsilon is set to a constant and
    // config.gelu keeps its default.
    config.layer_norm_eps = 1e-12f;
    return config;
}

}  // namespace vantu
