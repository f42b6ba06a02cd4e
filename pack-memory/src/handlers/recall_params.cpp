/*
 * Turns the JSON arguments of a recall into typed parameters and supplies the checks and
 * conversions for single values. parse_recall_params has the whole object checked against a field
 * table, then picks the values out by position, so table and function must change together. It
 * does not call the value checks below it: memory type, fusion strategy and min_score leave it
 * checked for their JSON type alone. The functions keep no state between calls.
 */
#include "vantu/pack_memory/recall_params.hpp"

#include <array>
#include <cmath>
#include <set>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "handlers/json_forms.hpp"
#include "vantu/pack_memory/recall_output.hpp"
#include "vantu/runtime/json_record.hpp"
#include "vantu/types/text.hpp"

namespace vantu::memory {

using json_record::Field;
using json_record::FieldType;
using json_record::Presence;
using json_record::RecordSpec;
using nlohmann::json;

namespace {

// parse_recall_params casts the index of the matched entry straight to TagMode, so the order here
// has to follow the enumerators.
constexpr std::array<detail::EnumVariant, 2> kTagModeVariants = {{{"any", false}, {"all", false}}};

// Runs the reader that parse_recall_params uses later and keeps just its error. That later call
// dereferences the result untested, relying on this check having passed.
std::optional<std::string> check_recall_tag_mode(const json& value) {
    if (auto read = detail::read_enum(value, kTagModeVariants); !read) return read.error();
    return std::nullopt;
}

std::optional<std::string> check_recall_config_arg(const json& value) {
    if (auto read = deserialize_recall_config(value); !read) return read.error();
    return std::nullopt;
}

// A row's position is the number parse_recall_params asks for, so a new row in the middle shifts
// the numbers after it. The types must match the accessors used there as well.
constexpr Field kRecallParamFields[] = {
    {"query", FieldType::Text, Presence::Required},
    {"limit", FieldType::U32},
    {"memory_type", FieldType::Text},
    {"min_score", FieldType::F64},
    {"min_salience", FieldType::F64},
    {"config", FieldType::Any, Presence::Optional, check_recall_config_arg},
    {"top_k", FieldType::U64},
    {"fusion_strategy", FieldType::Text},
    {"score_floor", FieldType::F32},
    {"embedding_model", FieldType::Text},
    {"include_breakdown", FieldType::Bool},
    {"tags", FieldType::TextList},
    {"tag_mode", FieldType::Any, Presence::Defaulted, check_recall_tag_mode},
    {"entity_names", FieldType::TextList},
    {"full_content", FieldType::Bool},
};
constexpr RecordSpec kRecallParamsSpec{"RecallParams", kRecallParamFields};

// The second test adds characters of the CJK ranges that lack the alphabetic property, such as the
// katakana middle dot U+30FB.
bool is_recall_letter(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) || is_cjk_char(c);
}

}  // namespace

// Kana and Hangul syllables count here along with ideographs, so U+3042 and U+AC00 both give true.
// Ideographs from U+2A700 upward are outside the ranges.
bool is_cjk_char(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x3040 && c <= 0x309F) || (c >= 0x30A0 && c <= 0x30FF) ||
           (c >= 0xAC00 && c <= 0xD7AF);
}

std::expected<RecallParams, RuntimeError> parse_recall_params(const json& arguments) {
    auto r = json_record::read_record(kRecallParamsSpec, arguments);
    if (!r) return std::unexpected(RuntimeError::invalid_input(std::move(r.error())));
    RecallParams out;
    out.query = *r->text(0);
    out.limit = r->u32(1);
    out.memory_type = r->text(2);
    out.min_score = r->f64(3);
    out.min_salience = r->f64(4);
    if (r->has(5)) out.config = *deserialize_recall_config(*r->raw(5));
    out.top_k = r->u64(6);
    out.fusion_strategy = r->text(7);
    out.score_floor = r->f32(8);
    out.embedding_model = r->text(9);
    out.include_breakdown = r->boolean(10);
    out.tags = r->texts(11);
    // Without a tag_mode the default of RecallParams stays in place.
    if (r->has(12)) out.tag_mode = static_cast<TagMode>(detail::read_enum(*r->raw(12), kTagModeVariants)->index);
    out.entity_names = r->texts(13);
    out.full_content = r->boolean(14);
    return out;
}

std::expected<void, RuntimeError> validate_memory_type(std::string_view text) {
    if (text == "episodic" || text == "semantic") return {};
    return std::unexpected(RuntimeError::invalid_input(
        fmt::format("unknown memory_type {}; valid: episodic | semantic", quoted_input(text))));
}

std::expected<FusionStrategy, RuntimeError> parse_fusion_strategy(std::string_view text) {
    if (text == "rrf") return FusionStrategy::rrf(60);
    if (text == "weighted") return FusionStrategy{FusionStrategy::Weighted{{0.3, 0.7}}};
    if (text == "union") return FusionStrategy{FusionStrategy::Union{}};
    if (text == "vector_only") return FusionStrategy{FusionStrategy::VectorOnly{}};
    if (text == "keyword_only") return FusionStrategy{FusionStrategy::KeywordOnly{}};
    return std::unexpected(RuntimeError::invalid_input(
        fmt::format("invalid fusion_strategy {}: must be one of \"rrf\", \"weighted\", \"union\", \"vector_only\", "
                    "\"keyword_only\"",
                    quoted_input(text))));
}

// Accepts the text as soon as one word token is short or varied enough. "banana" has 3 distinct
// letters out of 6, a share of 0.5, and passes; "aaaaaa" has 1 of 6, about 0.17, and fails.
bool is_meaningful_query(std::string_view text) {
    const std::string_view trimmed = trim_unicode_whitespace(text);
    if (trimmed.empty()) return false;
    std::size_t letters = 0;
    std::size_t cjk = 0;
    for (std::size_t pos = 0; pos < trimmed.size();) {
        const char32_t c = decode_utf8(trimmed, pos);
        if (is_recall_letter(c)) ++letters;
        if (is_cjk_char(c)) ++cjk;
    }
    // A lone letter is refused unless it is CJK, where one character can be a whole word.
    if (letters == 0 || (letters == 1 && cjk == 0)) return false;
    std::size_t pos = 0;
    while (auto token = next_word_token(trimmed, pos)) {
        std::size_t n = 0;
        std::set<char32_t> distinct;
        for (std::size_t p = 0; p < token->size();) {
            const char32_t c = decode_utf8(*token, p);
            if (!is_recall_letter(c)) continue;
            ++n;
            distinct.insert(static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
        }
        // This also covers a token without letters, n = 0, and so keeps the division below from
        // dividing by zero.
        if (n < 3) return true;
        if (static_cast<float>(distinct.size()) / static_cast<float>(n) >= 0.4F) return true;
    }
    return false;
}

// Spaces and punctuation count towards the total, as the text is not trimmed: 1 CJK character in 6
// gives 0.167 and true, 1 in 7 gives 0.143 and false.
bool is_cjk_query(std::string_view text) {
    std::size_t total = 0;
    std::size_t cjk = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        if (is_cjk_char(decode_utf8(text, pos))) ++cjk;
        ++total;
    }
    if (total == 0) return false;
    return static_cast<float>(cjk) / static_cast<float>(total) > 0.15F;
}

// Moves the vector in whole as the array's storage, so no element is copied. An empty vector
// yields [] and not null.
json values_to_json_array(std::vector<json> values) {
    json out = json::array();
    out.get_ref<json::array_t&>() = std::move(values);
    return out;
}

RuntimeError min_score_error(bool out_of_range, double value) {
    if (!out_of_range) return RuntimeError::invalid_input("min_score must be finite");
    return RuntimeError::invalid_input(fmt::format(
        "min_score {} out of range: must be 0.0\u20131.0 (fraction) or 0\u2013100 (percent)", format_float(value)));
}

// Exactly 1 is read as the fraction 1.0, not as one percent; just above it the percent scale
// begins, so 1.5 becomes 0.015 and 75 becomes 0.75. Negative values and those over 100 are
// refused.
std::expected<float, RuntimeError> effective_min_score(double value) {
    if (!std::isfinite(value)) return std::unexpected(min_score_error(false, value));
    if (value >= 0.0 && value <= 1.0) return static_cast<float>(value);
    if (value > 1.0 && value <= 100.0) return static_cast<float>(value / 100.0);
    return std::unexpected(min_score_error(true, value));
}

}  // namespace vantu::memory
