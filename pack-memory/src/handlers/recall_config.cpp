/*
 * Turns JSON values and the VANTU_RECALL_FTS_ environment variables into recall settings, and
 * checks their ranges. A static table describes the fields of a record; json_record::read_record
 * reads a value against it, and the deserialize functions then fetch fields by their position in
 * that table. Nested values go through their reader twice, first as a check and then for the
 * result. Absent optional fields keep the defaults of the target struct. Ranges of the recall
 * weights and limits need a separate call to validate_recall_config. Environment settings form a
 * complete gather config that replaces the configured one.
 */
#include "vantu/pack_memory/recall_config.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "handlers/json_forms.hpp"
#include "vantu/runtime/json_record.hpp"
#include "vantu/types/text.hpp"

namespace vantu::memory {

using json_record::Field;
using json_record::FieldType;
using json_record::Presence;
using json_record::RecordSpec;
using json_record::UnknownKeys;
using nlohmann::json;

namespace {

// Nested values are checked by their own reader while the enclosing record is
// read (so that the first failure in key order wins) and read again once the
// record is complete.
template <auto Reader>
std::optional<std::string> check_with(const json& value) {
    // The value that was read is dropped here and only the error text survives, which is why the
    // enclosing reader has to call Reader again through reread.
    if (auto read = Reader(value); !read) return read.error();
    return std::nullopt;
}

// Null is accepted besides a u32 so that a document can clear a limit on purpose; the
// deserializers turn that null into an empty optional.
std::optional<std::string> check_optional_u32(const json& value) {
    if (value.is_null()) return std::nullopt;
    return json_record::check_type(FieldType::U32, value);
}

std::optional<std::string> check_optional_text(const json& value) {
    if (value.is_null()) return std::nullopt;
    return json_record::check_type(FieldType::Text, value);
}

// Tests types only, so an empty map, an integer or a negative number passes. The sign is tested
// later by validate_recall_config. The get into a map of doubles in deserialize_recall_config
// depends on this check, because nlohmann throws on a value that is not a number.
std::optional<std::string> check_f64_map(const json& value) {
    if (!value.is_object()) return json_record::invalid_type(value, "a map");
    for (const auto& [key, number] : value.items()) {
        if (!number.is_number()) return json_record::invalid_type(number, json_record::kF64);
    }
    return std::nullopt;
}

// Guards the conversion to a vector of doubles in read_fusion_unchecked in the same way; an empty
// list passes here.
std::optional<std::string> check_f64_list(const json& value) {
    if (!value.is_array()) return json_record::invalid_type(value, "a sequence");
    for (const auto& number : value) {
        if (!number.is_number()) return json_record::invalid_type(number, json_record::kF64);
    }
    return std::nullopt;
}

std::expected<std::vector<ScoreAdjustment>, std::string> read_adjustments(const json& value) {
    return deserialize_score_adjustments(value);
}

// A field that takes its default when absent.
constexpr Field defaulted(std::string_view name, FieldType type, json_record::FieldCheck check = nullptr) {
    return Field{name, type, Presence::Defaulted, check};
}

// A field whose value is read by a nested reader.
constexpr Field nested(std::string_view name, json_record::FieldCheck check) {
    // The type is Any, so the check alone decides which shapes are accepted.
    return Field{name, FieldType::Any, Presence::Defaulted, check};
}

// Dereferences without a test, so ask has(i) first for a field that may be absent.
const json& at(const json_record::Record& record, std::size_t i) { return *record.raw(i); }

// ---- enumerations ----

constexpr std::array<detail::EnumVariant, 4> kDecayVariants = {{
    {"exponential", false},
    {"hyperbolic", false},
    {"power_law", true},
    {"none", false},
}};

// A required field, so "power_law" without a half-life fails in read_record and never reaches the
// f64(0) dereference in deserialize_decay_model.
constexpr Field kPowerLawFields[] = {{"half_life_days", FieldType::F64, Presence::Required}};
constexpr RecordSpec kPowerLaw{"PowerLaw", kPowerLawFields, UnknownKeys::Ignore};

// Each fusion variant under its capitalised and its lower-case name.
constexpr std::array<detail::EnumVariant, 12> kFusionVariants = {{
    {"Rrf", true},
    {"rrf", true},
    {"Weighted", true},
    {"weighted", true},
    {"Union", false},
    {"union", false},
    {"VectorOnly", false},
    {"vector_only", false},
    {"KeywordOnly", false},
    {"keyword_only", false},
    {"Custom", true},
    {"custom", true},
}};

constexpr Field kRrfFields[] = {{"k", FieldType::U64, Presence::Required}};
constexpr RecordSpec kRrf{"Rrf", kRrfFields, UnknownKeys::Ignore};
constexpr Field kWeightedFields[] = {{"weights", FieldType::Any, Presence::Required, check_f64_list}};
constexpr RecordSpec kWeighted{"Weighted", kWeightedFields, UnknownKeys::Ignore};
// "params" must be present but has no check attached, so its content is passed on as it came.
constexpr Field kCustomFields[] = {{"name", FieldType::Text, Presence::Required},
                                   {"params", FieldType::Any, Presence::Required}};
constexpr RecordSpec kCustom{"Custom", kCustomFields, UnknownKeys::Ignore};

// The order must match the enumerators of FtsSelectionRule, because deserialize_selection_rule
// casts the position in this table straight to the enum.
constexpr std::array<detail::EnumVariant, 3> kSelectionVariants = {{
    {"original", false},
    {"lowest_df", false},
    {"highest_idf", false},
}};

// The order must match FtsGatherMode for the same reason: "rank_within_cap" is position 2 and
// becomes the enumerator with value 2.
constexpr std::array<detail::EnumVariant, 3> kGatherVariants = {{
    {"ranked", false},
    {"unranked", false},
    {"rank_within_cap", false},
}};

// Builds the strategy from its shape alone; deserialize_fusion_strategy applies the strategy's own
// rules afterwards. The variants flagged true in kFusionVariants are those whose data is
// dereferenced below, so the flags and the cases must change together.
std::expected<FusionStrategy, std::string> read_fusion_unchecked(const json& value) {
    using S = FusionStrategy;
    auto choice = detail::read_enum(value, kFusionVariants);
    if (!choice) return std::unexpected(choice.error());
    // Both spellings of a variant sit side by side in the table, so halving the index merges them:
    // "Weighted" is 2 and "weighted" is 3, and both give case 1. A new variant needs two adjacent
    // entries, or the cases after it shift.
    switch (choice->index / 2) {
        case 0: {
            auto r = json_record::read_record(kRrf, *choice->data);
            if (!r) return std::unexpected(r.error());
            return S::rrf(*r->u64(0));
        }
        case 1: {
            auto r = json_record::read_record(kWeighted, *choice->data);
            if (!r) return std::unexpected(r.error());
            // check_f64_list has already run as part of read_record, so this conversion meets
            // nothing but an array of numbers.
            return S{S::Weighted{r->raw(0)->get<std::vector<double>>()}};
        }
        case 2: return S{S::Union{}};
        case 3: return S{S::VectorOnly{}};
        case 4: return S{S::KeywordOnly{}};
        // Positions 10 and 11, the two spellings of the custom variant, end up here.
        default: {
            auto r = json_record::read_record(kCustom, *choice->data);
            if (!r) return std::unexpected(r.error());
            return S{S::Custom{*r->text(0), *r->any(1)}};
        }
    }
}

// ---- records ----

constexpr Field kWeightsFields[] = {
    defaulted("salience", FieldType::F32),
    defaulted("temporal", FieldType::F32),
    defaulted("relevance", FieldType::F32),
};
constexpr RecordSpec kWeightsSpec{"ScoringWeights", kWeightsFields, UnknownKeys::Ignore};

// The position in this table is the index that deserialize_scoring_config uses, for example 4 for
// decay_cap and 13 for cjk_model. Inserting or moving an entry means renumbering the reads there,
// and a mix-up between two F32 fields would still compile.
constexpr Field kScoringFields[] = {
    nested("weights", check_with<deserialize_scoring_weights>),
    defaulted("min_raw_relevance", FieldType::F32),
    defaulted("min_rrf_relevance", FieldType::F32),
    defaulted("baseline_relevance", FieldType::F32),
    defaulted("decay_cap", FieldType::F32),
    defaulted("max_recall_candidates", FieldType::U64),
    defaulted("default_recall_limit", FieldType::U64),
    defaulted("default_token_budget", FieldType::U64),
    defaulted("chars_per_token", FieldType::U64),
    defaulted("mmr_penalty", FieldType::F32),
    defaulted("mmr_prefix_len", FieldType::U64),
    defaulted("enable_supersedes_suppression", FieldType::Bool),
    defaulted("enable_cjk_routing", FieldType::Bool),
    nested("cjk_model", check_optional_text),
    nested("adjustments", check_with<read_adjustments>),
};
constexpr RecordSpec kScoringSpec{"ScoringConfig", kScoringFields, UnknownKeys::Ignore};

// Read by position in deserialize_fts_gather_config, from 0 for enabled to 6 for
// cjk_bypass_ranked, so keep both in step.
constexpr Field kGatherFields[] = {
    defaulted("enabled", FieldType::Bool),
    defaulted("term_k", FieldType::U64),
    nested("selection_rule", check_with<deserialize_selection_rule>),
    nested("gather_mode", check_with<deserialize_gather_mode>),
    nested("gather_limit", check_optional_u32),
    defaulted("gather_cap_multiplier", FieldType::U32),
    defaulted("cjk_bypass_ranked", FieldType::Bool),
};
constexpr RecordSpec kGatherSpec{"RecallFtsGatherConfig", kGatherFields, UnknownKeys::Ignore};

// "profile_id" is the one field without a default; a hint that is given at all has to name its
// profile.
constexpr Field kBrainFields[] = {
    {"profile_id", FieldType::Text, Presence::Required},
    defaulted("boost", FieldType::F64),
    defaulted("threshold", FieldType::F64),
};
constexpr RecordSpec kBrainSpec{"BrainProfileHint", kBrainFields, UnknownKeys::Ignore};

// Null counts as a successful read with an empty optional, so check_with lets "scoring": null
// pass.
std::expected<std::optional<ScoringConfig>, std::string> read_scoring(const json& value) {
    return deserialize_scoring_config(value);
}
std::expected<std::optional<BrainProfileHint>, std::string> read_brain(const json& value) {
    return deserialize_brain_profile_hint(value);
}

// The order fixes the indices in deserialize_recall_config, for example 3 for reranker_weights and
// 14 for fts_gather. It also decides which error is reported when several fields are wrong, since
// the first failure in key order wins.
constexpr Field kRecallFields[] = {
    defaulted("relevance_weight", FieldType::F64),
    defaulted("salience_weight", FieldType::F64),
    defaulted("temporal_weight", FieldType::F64),
    nested("reranker_weights", check_f64_map),
    defaulted("temporal_half_life_days", FieldType::F64),
    nested("decay_model", check_with<deserialize_decay_model>),
    defaulted("candidate_multiplier", FieldType::U32),
    nested("candidate_limit", check_optional_u32),
    nested("fuse_strategy", check_with<deserialize_fusion_strategy>),
    defaulted("min_score", FieldType::F64),
    defaulted("min_salience", FieldType::F64),
    defaulted("include_breakdown", FieldType::Bool),
    nested("scoring", check_with<read_scoring>),
    nested("brain_profile", check_with<read_brain>),
    nested("fts_gather", check_with<deserialize_fts_gather_config>),
};
constexpr RecordSpec kRecallSpec{"RecallConfig", kRecallFields, UnknownKeys::Ignore};

// An empty optional leaves the field alone, which is how the struct's own default survives an
// absent key.
template <class T>
void set_if(const std::optional<T>& given, T& field) {
    if (given) field = *given;
}

// A nested value that was checked while its record was read.
template <class T>
T reread(const std::expected<T, std::string>& read) {
    // No error test is made, so pass only the result of the reader that check_with ran on the same
    // value. With a different reader the dereference could hit an error, which is undefined
    // behaviour.
    return *read;
}

// The isfinite test is what refuses positive infinity; NaN and negative numbers would fail the
// comparison anyway. Zero is accepted.
bool finite_non_negative(double v) { return std::isfinite(v) && v >= 0.0; }

}  // namespace

// Checks the form only. A half-life of 0 or below is read without complaint here and refused by
// validate_recall_config.
std::expected<DecayModel, std::string> deserialize_decay_model(const json& value) {
    auto choice = detail::read_enum(value, kDecayVariants);
    if (!choice) return std::unexpected(choice.error());
    // The position in kDecayVariants becomes the enumerator, so the table and DecayModel::Kind
    // must keep the same order.
    DecayModel out{static_cast<DecayModel::Kind>(choice->index)};
    // Variants that come without data skip this step and keep the default half_life_days.
    if (choice->data) {
        auto r = json_record::read_record(kPowerLaw, *choice->data);
        if (!r) return std::unexpected(r.error());
        out.half_life_days = *r->f64(0);
    }
    return out;
}

// Because validate runs inside the reader, a strategy that breaks its rules is reported while the
// enclosing config record is being read, like a wrong type would be. Its RuntimeError is flattened
// to text because nested checks carry plain strings.
std::expected<FusionStrategy, std::string> deserialize_fusion_strategy(const json& value) {
    auto read = read_fusion_unchecked(value);
    if (!read) return read;
    auto valid = FusionStrategy::validate(std::move(*read));
    if (!valid) return std::unexpected(valid.error().to_string());
    return std::move(*valid);
}

std::expected<FtsGatherMode, std::string> deserialize_gather_mode(const json& value) {
    auto choice = detail::read_enum(value, kGatherVariants);
    if (!choice) return std::unexpected(choice.error());
    return static_cast<FtsGatherMode>(choice->index);
}

std::expected<FtsSelectionRule, std::string> deserialize_selection_rule(const json& value) {
    auto choice = detail::read_enum(value, kSelectionVariants);
    if (!choice) return std::unexpected(choice.error());
    return static_cast<FtsSelectionRule>(choice->index);
}

// A partly filled object is fine: {"salience": 0.5} sets that weight and leaves temporal and
// relevance at their defaults. No range is tested here.
std::expected<ScoringWeights, std::string> deserialize_scoring_weights(const json& value) {
    auto r = json_record::read_record(kWeightsSpec, value);
    if (!r) return std::unexpected(r.error());
    ScoringWeights out;
    set_if(r->f32(0), out.salience);
    set_if(r->f32(1), out.temporal);
    set_if(r->f32(2), out.relevance);
    return out;
}

std::expected<std::optional<ScoringConfig>, std::string> deserialize_scoring_config(const json& value) {
    // Null and {} differ: null gives an empty optional, while {} gives a ScoringConfig filled with
    // defaults.
    if (value.is_null()) return std::optional<ScoringConfig>{};
    auto r = json_record::read_record(kScoringSpec, value);
    if (!r) return std::unexpected(r.error());
    ScoringConfig out;
    // The weights object is replaced as a whole, but keys missing inside it fall back to the
    // defaults of ScoringWeights.
    if (r->has(0)) out.weights = reread(deserialize_scoring_weights(at(*r, 0)));
    set_if(r->f32(1), out.min_raw_relevance);
    set_if(r->f32(2), out.min_rrf_relevance);
    set_if(r->f32(3), out.baseline_relevance);
    set_if(r->f32(4), out.decay_cap);
    set_if(r->u64(5), out.max_recall_candidates);
    set_if(r->u64(6), out.default_recall_limit);
    set_if(r->u64(7), out.default_token_budget);
    set_if(r->u64(8), out.chars_per_token);
    set_if(r->f32(9), out.mmr_penalty);
    set_if(r->u64(10), out.mmr_prefix_len);
    set_if(r->boolean(11), out.enable_supersedes_suppression);
    set_if(r->boolean(12), out.enable_cjk_routing);
    if (r->has(13)) out.cjk_model = r->text(13);
    if (r->has(14)) out.adjustments = reread(deserialize_score_adjustments(at(*r, 14)));
    return std::optional<ScoringConfig>(std::move(out));
}

// Unlike the scoring config and the brain profile, this one has no case for null, so the value
// goes straight to read_record. Zero limits get through here; validate_fts_gather_config refuses
// them.
std::expected<RecallFtsGatherConfig, std::string> deserialize_fts_gather_config(const json& value) {
    auto r = json_record::read_record(kGatherSpec, value);
    if (!r) return std::unexpected(r.error());
    RecallFtsGatherConfig out;
    set_if(r->boolean(0), out.enabled);
    set_if(r->u64(1), out.term_k);
    if (r->has(2)) out.selection_rule = reread(deserialize_selection_rule(at(*r, 2)));
    if (r->has(3)) out.gather_mode = reread(deserialize_gather_mode(at(*r, 3)));
    // There are three outcomes: an absent key keeps the default, null clears the limit, and a
    // number sets it. Testing for null first keeps the clearing explicit.
    if (r->has(4)) out.gather_limit = at(*r, 4).is_null() ? std::nullopt : r->u32(4);
    set_if(r->u32(5), out.gather_cap_multiplier);
    set_if(r->boolean(6), out.cjk_bypass_ranked);
    return out;
}

std::expected<std::optional<BrainProfileHint>, std::string> deserialize_brain_profile_hint(const json& value) {
    if (value.is_null()) return std::optional<BrainProfileHint>{};
    auto r = json_record::read_record(kBrainSpec, value);
    if (!r) return std::unexpected(r.error());
    // The dereference relies on "profile_id" being required: read_record has already failed if it
    // was missing.
    BrainProfileHint out{*r->text(0)};
    set_if(r->f64(1), out.boost);
    set_if(r->f64(2), out.threshold);
    return std::optional<BrainProfileHint>(std::move(out));
}

// Success means that types and shapes are right and that the fusion strategy passed its own
// validation. Weights, half-lives and thresholds still need validate_recall_config, so a config
// with relevance_weight -1 is returned from here without an error.
std::expected<RecallConfig, std::string> deserialize_recall_config(const json& value) {
    auto r = json_record::read_record(kRecallSpec, value);
    if (!r) return std::unexpected(r.error());
    RecallConfig out;
    set_if(r->f64(0), out.relevance_weight);
    set_if(r->f64(1), out.salience_weight);
    set_if(r->f64(2), out.temporal_weight);
    // A given map replaces the default one entirely; the two are not merged.
    if (r->has(3)) out.reranker_weights = at(*r, 3).get<std::map<std::string, double>>();
    set_if(r->f64(4), out.temporal_half_life_days);
    if (r->has(5)) out.decay_model = reread(deserialize_decay_model(at(*r, 5)));
    set_if(r->u32(6), out.candidate_multiplier);
    // Null clears the limit and an absent key keeps the default, as with gather_limit.
    if (r->has(7)) out.candidate_limit = at(*r, 7).is_null() ? std::nullopt : r->u32(7);
    if (r->has(8)) out.fuse_strategy = reread(deserialize_fusion_strategy(at(*r, 8)));
    set_if(r->f64(9), out.min_score);
    set_if(r->f64(10), out.min_salience);
    set_if(r->boolean(11), out.include_breakdown);
    // A null here overwrites the field with an empty optional, after which
    // scoring_config_or_default supplies the defaults.
    if (r->has(12)) out.scoring = reread(deserialize_scoring_config(at(*r, 12)));
    if (r->has(13)) out.brain_profile = reread(deserialize_brain_profile_hint(at(*r, 13)));
    if (r->has(14)) out.fts_gather = reread(deserialize_fts_gather_config(at(*r, 14)));
    return out;
}

// Stops at the first failure in the order written below, so later problems show up only after
// earlier ones are solved. It does not look at fts_gather, which validate_fts_gather_config
// covers.
std::expected<void, RuntimeError> validate_recall_config(const RecallConfig& config) {
    auto fail = [](std::string text) { return std::unexpected(RuntimeError::invalid_input(std::move(text))); };
    if (!finite_non_negative(config.relevance_weight))
        return fail("relevance_weight must be a finite non-negative number");
    if (!finite_non_negative(config.salience_weight))
        return fail("salience_weight must be a finite non-negative number");
    if (!finite_non_negative(config.temporal_weight))
        return fail("temporal_weight must be a finite non-negative number");
    // The three weights are known to be finite and non-negative by now, so the sum is zero only
    // when all of them are zero. Weights of 0, 0 and 0.2 pass. Moving this test up would let a
    // negative weight be hidden by a larger positive one.
    if (!(config.relevance_weight + config.salience_weight + config.temporal_weight > 0.0))
        return fail("at least one of relevance_weight / salience_weight / temporal_weight must be positive");
    for (const auto& [name, weight] : config.reranker_weights) {
        if (!finite_non_negative(weight))
            return fail("reranker_weights[" + name + "] must be a finite non-negative number");
    }
    if (!(std::isfinite(config.temporal_half_life_days) && config.temporal_half_life_days > 0.0))
        return fail("temporal_half_life_days must be a finite positive number");
    // The model's own half-life matters only for PowerLaw, since deserialize_decay_model fills it
    // in for no other kind. It is separate from temporal_half_life_days above.
    if (config.decay_model.kind == DecayModel::Kind::PowerLaw &&
        !(std::isfinite(config.decay_model.half_life_days) && config.decay_model.half_life_days > 0.0))
        return fail("decay_model.power_law.half_life_days must be a finite positive number");
    // An empty optional passes, whereas an explicit 0 is refused.
    if (config.candidate_limit && *config.candidate_limit == 0)
        return fail("candidate_limit must be positive when provided");
    // Negative thresholds are allowed; only infinities and NaN are refused.
    if (!std::isfinite(config.min_score)) return fail("min_score must be finite");
    if (!std::isfinite(config.min_salience)) return fail("min_salience must be finite");
    return {};
}

// Returns a copy, so changing the result does not touch the config. A config without scoring
// behaves like one with "scoring": {}.
ScoringConfig scoring_config_or_default(const RecallConfig& config) {
    if (config.scoring) return *config.scoring;
    return ScoringConfig{};
}

// The environment wins as a whole and fields are not merged. If only VANTU_RECALL_FTS_TERM_K is
// set, the configured gather_mode and limits are ignored and the struct's defaults apply beside
// that term_k.
RecallFtsGatherConfig fts_gather_or_config(const std::optional<RecallFtsGatherConfig>& from_env,
                                           const RecallFtsGatherConfig& configured) {
    return from_env ? *from_env : configured;
}

RuntimeError fts_gather_env_error(const RuntimeError& error) {
    return RuntimeError::invalid_input("fts_gather env parse error: " + error.to_string());
}

// Empty means either that no model was asked for or that the requested one is not in the
// configured list; a caller cannot tell the two apart. The name must match exactly, including
// case.
std::optional<std::string> find_configured_model(const std::optional<std::string>& cjk_model,
                                                 std::span<const std::string> configured) {
    if (!cjk_model) return std::nullopt;
    if (std::ranges::find(configured, *cjk_model) == configured.end()) return std::nullopt;
    return *cjk_model;
}

// A model already found wins without being looked up again. Otherwise the first configured name
// containing "multilingual" or "paraphrase" is taken, so list order matters: from "base-en",
// "multilingual-a" and "paraphrase-b" the result is "multilingual-a". The search is
// case-sensitive.
std::optional<std::string> pick_cjk_model(const std::optional<std::string>& found,
                                          std::span<const std::string> configured) {
    if (found) return found;
    auto it = std::ranges::find_if(configured, [](const std::string& name) {
        return name.find("multilingual") != std::string::npos || name.find("paraphrase") != std::string::npos;
    });
    if (it == configured.end()) return std::nullopt;
    return *it;
}

}  // namespace vantu::memory

namespace vantu::memory {

namespace {

// The variable's value, or nothing when it is unset or not UTF-8.
std::optional<std::string> fts_env_value(const char* name) {
    const char* raw = std::getenv(name);
    if (raw == nullptr) return std::nullopt;
    // Copied at once because the memory getenv points to can change when the environment is
    // modified later.
    std::string value(raw);
    if (!is_valid_utf8(value)) return std::nullopt;
    return value;
}

// An optional "+" and one or more ASCII digits that fit `Max`.
template <class T>
std::optional<T> fts_env_decimal(std::string_view text) {
    // One plus sign at most is dropped. A lone "+" leaves empty text and is refused, and in "++1"
    // the second plus fails the digit test.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    T out = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const T digit = static_cast<T>(c - '0');
        // Tests before multiplying, so the arithmetic cannot wrap. For 32 bits the maximum is
        // 4294967295: with out at 429496729, the digit 5 gives a bound of 429496729 and passes,
        // while 6 gives 429496728 and is refused.
        if (out > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
        out = static_cast<T>(out * 10 + digit);
    }
    return out;
}

}  // namespace

// Has three outcomes: an error for a bad value, an empty optional when no variable is usable, and
// otherwise a full config. Starting from struct defaults rather than the configured values is what
// makes the override complete.
std::expected<std::optional<RecallFtsGatherConfig>, RuntimeError> read_fts_gather_env() {
    const auto gather = fts_env_value("VANTU_RECALL_FTS_GATHER");
    const auto term_k = fts_env_value("VANTU_RECALL_FTS_TERM_K");
    const auto selection = fts_env_value("VANTU_RECALL_FTS_SELECTION");
    const auto limit = fts_env_value("VANTU_RECALL_FTS_GATHER_LIMIT");
    const auto multiplier = fts_env_value("VANTU_RECALL_FTS_GATHER_MULTIPLIER");
    const auto cjk = fts_env_value("VANTU_RECALL_FTS_CJK_BYPASS");
    if (!gather && !term_k && !selection && !limit && !multiplier && !cjk) return std::nullopt;

    auto fail = [](std::string text) { return std::unexpected(RuntimeError::invalid_input(std::move(text))); };
    RecallFtsGatherConfig out;
    // Setting one variable is enough to turn gathering on, even if it is just the multiplier. Only
    // "baseline" below turns it off again.
    out.enabled = true;
    if (gather) {
        // "baseline" does not end the parsing, so a bad value in another variable still fails.
        // "ranked" leaves gather_mode at its default, and "rank_subset" is the environment's
        // spelling of the mode that JSON calls "rank_within_cap".
        if (*gather == "baseline")
            out.enabled = false;
        else if (*gather == "ranked") {
        } else if (*gather == "rank_subset")
            out.gather_mode = FtsGatherMode::RankWithinCap;
        else if (*gather == "unranked")
            out.gather_mode = FtsGatherMode::Unranked;
        else
            return fail("VANTU_RECALL_FTS_GATHER must be baseline|ranked|rank_subset|unranked, got " + *gather);
    }
    if (term_k) {
        auto n = fts_env_decimal<std::uint64_t>(*term_k);
        // Text that is no number, or that overflows 64 bits, fails here and is quoted as given. A
        // number out of range, such as 0 or 11, fails on the next line instead.
        if (!n) return fail("VANTU_RECALL_FTS_TERM_K must be a positive integer 1..10, got " + *term_k);
        if (*n < 1 || *n > 10) return fail(fmt::format("VANTU_RECALL_FTS_TERM_K must be 1..10, got {}", *n));
        out.term_k = *n;
    }
    if (selection) {
        if (*selection == "original")
            out.selection_rule = FtsSelectionRule::Original;
        else if (*selection == "lowest_df")
            out.selection_rule = FtsSelectionRule::LowestDf;
        else if (*selection == "highest_idf")
            out.selection_rule = FtsSelectionRule::HighestIdf;
        else
            return fail("VANTU_RECALL_FTS_SELECTION must be original|lowest_df|highest_idf, got " + *selection);
    }
    if (limit) {
        auto n = fts_env_decimal<std::uint32_t>(*limit);
        if (!n) return fail("VANTU_RECALL_FTS_GATHER_LIMIT must be a positive integer, got " + *limit);
        // Zero parses as a valid decimal, so it needs its own refusal.
        if (*n == 0) return fail("VANTU_RECALL_FTS_GATHER_LIMIT must be > 0");
        out.gather_limit = *n;
    }
    if (multiplier) {
        auto n = fts_env_decimal<std::uint32_t>(*multiplier);
        if (!n) return fail("VANTU_RECALL_FTS_GATHER_MULTIPLIER must be a positive integer, got " + *multiplier);
        if (*n == 0) return fail("VANTU_RECALL_FTS_GATHER_MULTIPLIER must be > 0");
        out.gather_cap_multiplier = *n;
    }
    if (cjk) {
        // The match is exact, so "TRUE" or "yes" is an error and does not count as false.
        if (*cjk == "1" || *cjk == "true")
            out.cjk_bypass_ranked = true;
        else if (*cjk == "0" || *cjk == "false")
            out.cjk_bypass_ranked = false;
        else
            return fail("VANTU_RECALL_FTS_CJK_BYPASS must be 1|0, got " + *cjk);
    }
    // Also covers the fields that no variable set and that still hold the struct's defaults.
    if (auto valid = validate_fts_gather_config(out); !valid) return std::unexpected(std::move(valid.error()));
    return std::optional<RecallFtsGatherConfig>(out);
}

// Zero is the one value refused for these counts, and an empty gather_limit passes. The upper
// bound of 10 for term_k belongs to the environment reader and is not applied here.
std::expected<void, RuntimeError> validate_fts_gather_config(const RecallFtsGatherConfig& settings) {
    auto fail = [](std::string text) { return std::unexpected(RuntimeError::invalid_input(std::move(text))); };
    if (settings.term_k == 0) return fail("fts_gather.term_k must be > 0");
    if (settings.gather_cap_multiplier == 0) return fail("fts_gather.gather_cap_multiplier must be > 0");
    if (settings.gather_limit && *settings.gather_limit == 0)
        return fail("fts_gather.gather_limit must be > 0 when provided");
    return {};
}

}  // namespace vantu::memory
