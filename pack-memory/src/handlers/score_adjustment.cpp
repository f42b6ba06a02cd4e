/*
 * Adjusts a memory's relevance score by a list of rules, each pairing a condition with an
 * operation, and reads such rules from JSON. apply_score_adjustments runs the rules in list order
 * over one score, asking matches whether a rule holds and apply for the new value. On the reading
 * side, deserialize_score_adjustments goes through read_adjustment to the condition and operation
 * readers, which share read_tagged. That function is driven by variant tables whose order fixes
 * the case numbers in the readers' switches. Reading stops at the first fault and returns its
 * text, without a partial result.
 */
#include "vantu/pack_memory/score_adjustment.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "handlers/json_forms.hpp"
#include "vantu/runtime/json_record.hpp"

namespace vantu::memory {

using nlohmann::json;

// Compares the lists element by element, nested lists included, so the same conditions in a
// different order are not equal.
bool AdjustmentCondition::All::operator==(const All& other) const { return conditions == other.conditions; }

std::string detail::unicode_lower(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

namespace {

// Both bounds are inclusive and a missing one leaves that side open: with lo = 30 and no hi, 30
// and 400 pass and 29.9 does not.
bool in_range(float value, const std::optional<float>& lo, const std::optional<float>& hi) {
    if (lo && *lo > value) return false;
    if (hi && value > *hi) return false;
    return true;
}

// Whether any requested entity name occurs in the content; nullopt without names.
std::optional<bool> any_name_in(const MemoryFacts& facts) {
    if (facts.entity_names.empty()) return std::nullopt;
    // Only the content is lowered here. The names in facts.entity_names must already be lower
    // case, or they can't be found.
    const std::string lowered = detail::unicode_lower(facts.content);
    // A plain substring search without word boundaries: the name "ann" is found in "planning".
    return std::ranges::any_of(facts.entity_names,
                               [&](const std::string& name) { return lowered.find(name) != std::string::npos; });
}

}  // namespace

// Picks the test by the type held in the variant. The facts are the only input, so a condition
// never sees the running score or what earlier rules did.
bool AdjustmentCondition::matches(const MemoryFacts& facts) const {
    using C = AdjustmentCondition;
    return std::visit(
        [&]<typename V>(const V& c) -> bool {
            if constexpr (std::is_same_v<V, C::MemoryType>) {
                return c.kind == facts.memory_type;
            } else if constexpr (std::is_same_v<V, C::AgeRange>) {
                return in_range(facts.age_days, c.min_days, c.max_days);
            } else if constexpr (std::is_same_v<V, C::SalienceRange>) {
                return in_range(facts.salience, c.min, c.max);
            } else if constexpr (std::is_same_v<V, C::EntityMatch>) {
                // Without requested names there is nothing to match, so the answer is false, not
                // unknown.
                return any_name_in(facts).value_or(false);
            } else if constexpr (std::is_same_v<V, C::EntityMiss>) {
                // Not the plain opposite of EntityMatch: when no names were requested, both are
                // false, so a rule on missing entities stays out of recalls that name none.
                auto hit = any_name_in(facts);
                return hit.has_value() && !*hit;
            } else {
                // The remaining type is All. It holds when each inner condition does, calling
                // matches again for nested ones, and an empty list holds for every memory.
                return std::ranges::all_of(c.conditions, [&](const C& inner) { return inner.matches(facts); });
            }
        },
        value);
}

// Does not limit the result, which may leave the range 0 to 1; apply_score_adjustments clamps once
// at the end.
float AdjustmentOp::apply(float score) const {
    return std::visit(
        [score]<typename V>(const V& op) -> float {
            if constexpr (std::is_same_v<V, Add>) {
                return score + op.value;
            } else if constexpr (std::is_same_v<V, Subtract>) {
                return score - op.value;
            } else {
                // What is left after Add and Subtract is Multiply. Another operation with a factor
                // member would silently be multiplied here too.
                return score * op.factor;
            }
        },
        value);
}

// The order of the rules matters. From 0.5, adding 0.05 and then multiplying by 1.3 gives 0.715,
// while the reverse order gives 0.70. With no matching rule the base comes back, clamped.
float apply_score_adjustments(float base, std::span<const ScoreAdjustment> adjustments, const MemoryFacts& facts) {
    float score = base;
    for (const auto& rule : adjustments) {
        if (rule.condition.matches(facts)) score = rule.operation.apply(score);
    }
    // Clamping waits until all rules have run so that overshoot isn't lost in between: 0.9 plus
    // 0.3 minus 0.3 ends at 0.9, where clamping at each step would give 0.7.
    return std::clamp(score, 0.0F, 1.0F);
}

// The first two rules ask for different memory types, so at most one of them applies to a memory.
// The entity factor comes last and therefore also scales what they added or took away.
std::vector<ScoreAdjustment> default_score_adjustments() {
    using C = AdjustmentCondition;
    using Op = AdjustmentOp;
    std::vector<ScoreAdjustment> out;
    // Episodic memories up to and including 7 days old gain 0.05.
    out.push_back({C{C::All{{C{C::MemoryType{"episodic"}}, C{C::AgeRange{std::nullopt, 7.0F}}}}}, Op{Op::Add{0.05F}}});
    // All three parts must hold: semantic, at least 30 days old and salience of at least 0.85. A
    // base of 0.6 then drops to 0.55, and an entity match raises that to 0.715.
    out.push_back({C{C::All{{C{C::MemoryType{"semantic"}}, C{C::AgeRange{30.0F, std::nullopt}},
                             C{C::SalienceRange{0.85F, std::nullopt}}}}},
                   Op{Op::Subtract{0.05F}}});
    out.push_back({C{C::EntityMatch{}}, Op{Op::Multiply{1.3F}}});
    return out;
}

namespace {

using Read = std::expected<void, std::string>;

// How one field of a tagged variant is read.
enum class Slot : std::uint8_t { Text, Number, OptionalNumber, Conditions };

// A field's position within its variant is also its index in FieldValues and its place after the
// tag in the array form.
struct FieldSpec {
    std::string_view name;
    Slot slot;
};

struct VariantSpec {
    std::string_view tag;
    // Used only in the error for an array that ends too early.
    std::string_view qualified;  // "AdjustmentCondition::MemoryType"
    // At most two fields, because FieldValues has room for two.
    std::span<const FieldSpec> fields;
};

constexpr FieldSpec kKind[] = {{"kind", Slot::Text}};
constexpr FieldSpec kAge[] = {{"min_days", Slot::OptionalNumber}, {"max_days", Slot::OptionalNumber}};
constexpr FieldSpec kSalience[] = {{"min", Slot::OptionalNumber}, {"max", Slot::OptionalNumber}};
constexpr FieldSpec kConditions[] = {{"conditions", Slot::Conditions}};
constexpr FieldSpec kValue[] = {{"value", Slot::Number}};
constexpr FieldSpec kFactor[] = {{"factor", Slot::Number}};

// The index found here is the case number in read_condition, where 5, the last, falls to the
// default branch. Nested conditions may also give it as their tag, so reordering changes what
// existing input means.
constexpr std::array<VariantSpec, 6> kConditionVariants = {{
    {"memory_type", "AdjustmentCondition::MemoryType", kKind},
    {"age_range", "AdjustmentCondition::AgeRange", kAge},
    {"salience_range", "AdjustmentCondition::SalienceRange", kSalience},
    {"entity_match", "AdjustmentCondition::EntityMatch", {}},
    {"entity_miss", "AdjustmentCondition::EntityMiss", {}},
    {"all", "AdjustmentCondition::All", kConditions},
}};

// The order matches the cases in deserialize_adjustment_op. That function also relies on each
// operation having exactly one field and on that field being a required number.
constexpr std::array<VariantSpec, 3> kOpVariants = {{
    {"add", "AdjustmentOp::Add", kValue},
    {"subtract", "AdjustmentOp::Subtract", kValue},
    {"multiply", "AdjustmentOp::Multiply", kFactor},
}};

// The variant named by a tag: a name, or (where allowed) its position.
template <std::size_t N>
std::expected<std::size_t, std::string> read_tag(const json& tag, const std::array<VariantSpec, N>& variants,
                                                 bool positional) {
    // The name must match exactly, including case. On a miss the error lists all the names in
    // table order.
    if (tag.is_string()) {
        const auto& name = tag.get_ref<const std::string&>();
        for (std::size_t i = 0; i < N; ++i) {
            if (variants[i].tag == name) return i;
        }
        std::vector<std::string_view> names;
        for (const auto& v : variants) names.push_back(v.tag);
        return std::unexpected(
            fmt::format("unknown variant `{}`, expected {}", name, json_record::expected_names(names)));
    }
    // The sign is tested before the conversion to unsigned, which would turn -1 into a huge index.
    // Among the six conditions, 3 selects entity_match and 6 is out of range.
    if (positional && json_record::is_integer(tag) && (tag.is_number_unsigned() || tag.get<std::int64_t>() >= 0)) {
        const std::uint64_t i = tag.get<std::uint64_t>();
        if (i >= N)
            return std::unexpected(
                fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", i, N));
        return static_cast<std::size_t>(i);
    }
    // Negative numbers end up here as a wrong type, and so does any number where positions are not
    // allowed.
    return std::unexpected(json_record::invalid_type(tag, "variant identifier"));
}

// Values of a variant's fields, type-checked; null where absent.
using FieldValues = std::array<const json*, 2>;

// Looks at the JSON type alone and puts no limit on the number. A null is refused for each slot;
// take_field lets it through for optional numbers before calling this.
Read check_field(Slot slot, const json& value) {
    switch (slot) {
        case Slot::Text:
            if (!value.is_string()) return std::unexpected(json_record::invalid_type(value, "a string"));
            return {};
        case Slot::Number:
        case Slot::OptionalNumber:
            if (!value.is_number()) return std::unexpected(json_record::invalid_type(value, json_record::kF32));
            return {};
        case Slot::Conditions:
            if (!value.is_array()) return std::unexpected(json_record::invalid_type(value, "a sequence"));
            return {};
    }
    return {};
}

// Stores one field's value after its type check; a null optional bound is absent.
Read take_field(const FieldSpec& field, const json& value, const json*& out) {
    // Leaves out untouched, so a null bound and a missing one look the same to the readers.
    if (field.slot == Slot::OptionalNumber && value.is_null()) return {};
    if (auto ok = check_field(field.slot, value); !ok) return ok;
    // Points into the caller's JSON instead of copying, so that document must outlive the
    // collected values.
    out = &value;
    return {};
}

// Fields from the keys collected beside the tag; other keys are ignored.
std::expected<FieldValues, std::string> fields_from_keys(const VariantSpec& variant,
                                                         const std::vector<std::pair<std::string, const json*>>& keys) {
    FieldValues values{};
    for (const auto& [key, value] : keys) {
        for (std::size_t i = 0; i < variant.fields.size(); ++i) {
            if (variant.fields[i].name != key) continue;
            if (auto ok = take_field(variant.fields[i], *value, values[i]); !ok) return std::unexpected(ok.error());
        }
    }
    // Runs after all the keys, so a wrongly typed field is reported ahead of a missing one.
    for (std::size_t i = 0; i < variant.fields.size(); ++i) {
        if (!values[i] && variant.fields[i].slot != Slot::OptionalNumber)
            return std::unexpected(fmt::format("missing field `{}`", variant.fields[i].name));
    }
    return values;
}

// Fields from the elements after the tag, in declared order.
std::expected<FieldValues, std::string> fields_from_elements(const VariantSpec& variant, const json& array) {
    FieldValues values{};
    // Element 0 is the tag. read_tagged has already refused an empty array, so the subtraction
    // can't wrap around.
    const std::size_t given = array.size() - 1;
    const std::size_t n = variant.fields.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i >= given) {
            // Optional bounds may be left off the end: ["age_range"] is open on both sides and
            // ["age_range", 30] has only a minimum. To give only a maximum, write null first, as
            // in ["age_range", null, 7].
            if (variant.fields[i].slot == Slot::OptionalNumber) continue;
            return std::unexpected(fmt::format("invalid length {}, expected struct variant {} with {} element{}", i,
                                               variant.qualified, n, n == 1 ? "" : "s"));
        }
        if (auto ok = take_field(variant.fields[i], array[i + 1], values[i]); !ok) return std::unexpected(ok.error());
    }
    // Checked last, so a type fault in a declared field is reported before the surplus.
    // ["entity_match", 1] has one value for no fields and gives "invalid length 1, expected 0
    // elements in sequence".
    if (given > n)
        return std::unexpected(
            fmt::format("invalid length {}, expected {} element{} in sequence", given, n, n == 1 ? "" : "s"));
    return values;
}

// The tag and the field values of a tagged object or array.
template <std::size_t N>
std::expected<std::pair<std::size_t, FieldValues>, std::string> read_tagged(const json& value,
                                                                            const std::array<VariantSpec, N>& variants,
                                                                            bool positional,
                                                                            std::string_view expectation) {
    if (value.is_object()) {
        std::optional<std::size_t> tag;
        // The keys come in ascending order, so conditions, kind and min arrive before type. They
        // are kept here until the tag tells which fields the variant has.
        std::vector<std::pair<std::string, const json*>> keys;
        for (const auto& [key, member] : value.items()) {
            if (key == "type") {
                auto t = read_tag(member, variants, positional);
                if (!t) return std::unexpected(t.error());
                tag = *t;
            } else {
                keys.emplace_back(key, &member);
            }
        }
        if (!tag) return std::unexpected(std::string("missing field `type`"));
        auto values = fields_from_keys(variants[*tag], keys);
        if (!values) return std::unexpected(values.error());
        return std::pair{*tag, *values};
    }
    if (value.is_array()) {
        // Gives an empty array the same error as an object without a type, and protects the access
        // to the first element below.
        if (value.empty()) return std::unexpected(std::string("missing field `type`"));
        auto tag = read_tag(value[0], variants, positional);
        if (!tag) return std::unexpected(tag.error());
        auto values = fields_from_elements(variants[*tag], value);
        if (!values) return std::unexpected(values.error());
        return std::pair{*tag, *values};
    }
    return std::unexpected(json_record::invalid_type(value, expectation));
}

std::optional<float> optional_f32(const json* value) {
    if (!value) return std::nullopt;
    return detail::to_f32(*value);
}

// nested says whether the tag may be a position as well as a name. An outer condition needs the
// name, so [3] is refused there, but inside the conditions of an all, [3] reads as entity_match.
std::expected<AdjustmentCondition, std::string> read_condition(const json& value, bool nested) {
    using C = AdjustmentCondition;
    auto tagged = read_tagged(value, kConditionVariants, nested, "internally tagged enum AdjustmentCondition");
    if (!tagged) return std::unexpected(tagged.error());
    const auto& [tag, f] = *tagged;
    switch (tag) {
        // Dereferenced without a test because kind is a required Text slot: the field readers have
        // already refused input where it is missing or not a string.
        case 0: return C{C::MemoryType{f[0]->get<std::string>()}};
        case 1: return C{C::AgeRange{optional_f32(f[0]), optional_f32(f[1])}};
        case 2: return C{C::SalienceRange{optional_f32(f[0]), optional_f32(f[1])}};
        case 3: return C{C::EntityMatch{}};
        case 4: return C{C::EntityMiss{}};
        default: break;
    }
    // Only tag 5 gets here. Its single field is required and was checked to be an array.
    C::All all;
    all.conditions.reserve(f[0]->size());
    for (const auto& element : *f[0]) {
        // Elements of an all are read with nested set, however deep they lie. One faulty element
        // fails the whole condition.
        auto inner = read_condition(element, true);
        if (!inner) return std::unexpected(inner.error());
        all.conditions.push_back(std::move(*inner));
    }
    return C{std::move(all)};
}

// Takes an object with the keys condition and operation, or an array of the two in that order. The
// two optionals record which parts have been read.
std::expected<ScoreAdjustment, std::string> read_adjustment(const json& value) {
    constexpr std::string_view kExpect = "struct ScoreAdjustment";
    std::optional<AdjustmentCondition> condition;
    std::optional<AdjustmentOp> operation;
    auto read_condition_at = [&](const json& v) -> Read {
        auto c = read_condition(v, false);
        if (!c) return std::unexpected(c.error());
        condition = std::move(*c);
        return {};
    };
    auto read_operation_at = [&](const json& v) -> Read {
        auto o = deserialize_adjustment_op(v);
        if (!o) return std::unexpected(o.error());
        operation = *o;
        return {};
    };
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            // Starts out as success, so a key that is neither of the two is ignored.
            Read ok;
            if (key == "condition")
                ok = read_condition_at(member);
            else if (key == "operation")
                ok = read_operation_at(member);
            if (!ok) return std::unexpected(ok.error());
        }
        if (!condition) return std::unexpected(std::string("missing field `condition`"));
        if (!operation) return std::unexpected(std::string("missing field `operation`"));
    } else if (value.is_array()) {
        const std::size_t n = value.size();
        // The elements are read before the length is judged, so an array holding just a faulty
        // condition reports that fault and not its length.
        if (n >= 1) {
            if (auto ok = read_condition_at(value[0]); !ok) return std::unexpected(ok.error());
        }
        if (n >= 2) {
            if (auto ok = read_operation_at(value[1]); !ok) return std::unexpected(ok.error());
        }
        if (n < 2) return std::unexpected(fmt::format("invalid length {}, expected {} with 2 elements", n, kExpect));
        if (n > 2) return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", n));
    } else {
        return std::unexpected(json_record::invalid_type(value, kExpect));
    }
    return ScoreAdjustment{std::move(*condition), *operation};
}

}  // namespace

std::expected<AdjustmentCondition, std::string> deserialize_adjustment_condition(const json& value) {
    return read_condition(value, false);
}

std::expected<AdjustmentOp, std::string> deserialize_adjustment_op(const json& value) {
    using Op = AdjustmentOp;
    auto tagged = read_tagged(value, kOpVariants, false, "internally tagged enum AdjustmentOp");
    if (!tagged) return std::unexpected(tagged.error());
    // The one field of each operation is a required number, so the pointer is set whichever
    // variant was found.
    const float number = detail::to_f32(*tagged->second[0]);
    switch (tagged->first) {
        case 0: return Op{Op::Add{number}};
        case 1: return Op{Op::Subtract{number}};
        default: return Op{Op::Multiply{number}};
    }
}

// Keeps the order of the input, which is the order the rules are applied in. One faulty rule fails
// the whole list; an empty array is valid and gives no rules.
std::expected<std::vector<ScoreAdjustment>, std::string> deserialize_score_adjustments(const json& value) {
    if (!value.is_array()) return std::unexpected(json_record::invalid_type(value, "a sequence"));
    std::vector<ScoreAdjustment> out;
    out.reserve(value.size());
    for (const auto& element : value) {
        auto rule = read_adjustment(element);
        if (!rule) return std::unexpected(rule.error());
        out.push_back(std::move(*rule));
    }
    return out;
}

}  // namespace vantu::memory
