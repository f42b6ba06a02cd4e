/*
 * Checks fusion strategies and converts them to and from JSON. Reading goes in stages:
 * read_unvalidated tells the bare-string form from the single-key object, read_tag maps the name,
 * read_fields takes out the values, and validate then applies the value rules. The stages pass
 * failures along as return values, and read_fusion_strategy turns a validation error into text;
 * from_json throws that text instead. Writing does not validate.
 */
#include "vantu/fusion/strategy.hpp"

#include <cmath>
#include <stdexcept>
#include <string_view>

namespace vantu {

std::string FusionStrategyError::to_string() const {
    switch (kind) {
        case Kind::RrfKZero: return "Rrf k must be >= 1";
        case Kind::WeightNaN: return "Weighted weights must not contain NaN";
        case Kind::WeightInfinite: return "Weighted weights must not contain infinity";
        case Kind::CustomNameEmpty: return "Custom strategy name must not be empty";
    }
    return {};
}

namespace {

// The first offending weight decides the error: NaN before infinity in the list gives WeightNaN.
// Negative weights and an empty list pass.
std::expected<void, FusionStrategyError> check_weights(const std::vector<double>& weights) {
    for (double w : weights) {
        if (std::isnan(w)) return std::unexpected(FusionStrategyError{FusionStrategyError::Kind::WeightNaN});
        if (std::isinf(w)) return std::unexpected(FusionStrategyError{FusionStrategyError::Kind::WeightInfinite});
    }
    return {};
}

}  // namespace

std::expected<FusionStrategy, FusionStrategyError> FusionStrategy::weighted(std::vector<double> weights) {
    if (auto ok = check_weights(weights); !ok) return std::unexpected(ok.error());
    return FusionStrategy{Weighted{std::move(weights)}};
}

// Union, VectorOnly and KeywordOnly hold no values, so they match none of the checks and come back
// as they are.
std::expected<FusionStrategy, FusionStrategyError> FusionStrategy::validate(FusionStrategy strategy) {
    if (const auto* rrf = std::get_if<Rrf>(&strategy.value); rrf && rrf->k == 0) {
        return std::unexpected(FusionStrategyError{FusionStrategyError::Kind::RrfKZero});
    }
    if (const auto* w = std::get_if<Weighted>(&strategy.value)) {
        if (auto ok = check_weights(w->weights); !ok) return std::unexpected(ok.error());
    }
    if (const auto* c = std::get_if<Custom>(&strategy.value); c && c->name.empty()) {
        return std::unexpected(FusionStrategyError{FusionStrategyError::Kind::CustomNameEmpty});
    }
    return strategy;
}

void to_json(nlohmann::json& j, const FusionStrategy& strategy) {
    using S = FusionStrategy;
    std::visit(
        [&j]<typename V>(const V& v) {
            if constexpr (std::is_same_v<V, S::Rrf>) {
                // The nested braces make an object of key and value pairs: k = 60 gives {"rrf":
                // {"k": 60}}.
                j = {{"rrf", {{"k", v.k}}}};
            } else if constexpr (std::is_same_v<V, S::Weighted>) {
                auto weights = nlohmann::json::array();
                for (double w : v.weights) {
                    // JSON has no NaN or infinity, so null takes their place; reading that back
                    // fails, as null is not a number.
                    if (std::isfinite(w)) {
                        weights.push_back(w);
                    } else {
                        weights.push_back(nullptr);
                    }
                }
                j = {{"weighted", {{"weights", std::move(weights)}}}};
            } else if constexpr (std::is_same_v<V, S::Union>) {
                j = "union";
            } else if constexpr (std::is_same_v<V, S::VectorOnly>) {
                j = "vector_only";
            } else if constexpr (std::is_same_v<V, S::KeywordOnly>) {
                j = "keyword_only";
            } else {
                // The last branch has to be Custom, the one alternative not tested above.
                j = {{"custom", {{"name", v.name}, {"params", v.params}}}};
            }
        },
        strategy.value);
}

namespace {

enum class Tag { Rrf, Weighted, Union, VectorOnly, KeywordOnly, Custom };

struct TagName {
    std::string_view serialised;
    std::string_view variant;
    Tag tag;
};

// Holds both accepted spellings of each name; read_tag compares them exactly, so "RRF" matches
// neither.
constexpr TagName kTags[] = {
    {"rrf", "Rrf", Tag::Rrf},
    {"weighted", "Weighted", Tag::Weighted},
    {"union", "Union", Tag::Union},
    {"vector_only", "VectorOnly", Tag::VectorOnly},
    {"keyword_only", "KeywordOnly", Tag::KeywordOnly},
    {"custom", "Custom", Tag::Custom},
};

using Read = std::expected<FusionStrategy, std::string>;

std::expected<Tag, std::string> read_tag(const std::string& name) {
    for (const auto& t : kTags) {
        if (name == t.serialised || name == t.variant) return t.tag;
    }
    return std::unexpected("unknown variant `" + name +
                           "`, expected one of `rrf`, `weighted`, `union`, `vector_only`, `keyword_only`, `custom`");
}

// The pointer leads into the given object and is valid only while that object lives unchanged. A
// field that is present but null counts as found.
std::expected<const nlohmann::json*, std::string> field(const nlohmann::json& fields, const char* name) {
    auto it = fields.find(name);
    if (it == fields.end()) return std::unexpected(std::string("missing field `") + name + "`");
    return &*it;
}

Read read_fields(Tag tag, const nlohmann::json& fields) {
    if (!fields.is_object()) return std::unexpected(std::string("invalid type: expected struct variant fields"));
    switch (tag) {
        case Tag::Rrf: {
            auto k = field(fields, "k");
            if (!k) return std::unexpected(k.error());
            // Takes only what the library stores as unsigned: 60 read from JSON text passes, while
            // -1 and 60.0 are refused.
            if (!(*k)->is_number_unsigned()) {
                return std::unexpected(std::string("invalid type for `k`, expected u64"));
            }
            return FusionStrategy::rrf((*k)->get<std::uint64_t>());
        }
        case Tag::Weighted: {
            auto w = field(fields, "weights");
            if (!w) return std::unexpected(w.error());
            if (!(*w)->is_array())
                return std::unexpected(std::string("invalid type for `weights`, expected a sequence"));
            std::vector<double> weights;
            for (const auto& x : **w) {
                // Whole numbers are fine here and become double, so [1, 0.5] is accepted.
                if (!x.is_number()) return std::unexpected(std::string("invalid type in `weights`, expected f64"));
                weights.push_back(x.get<double>());
            }
            return FusionStrategy{FusionStrategy::Weighted{std::move(weights)}};
        }
        case Tag::Custom: {
            auto name = field(fields, "name");
            if (!name) return std::unexpected(name.error());
            // Must be present, but its type is not checked; null will do. Both fields are looked
            // up before the type of the name is tested, so a missing field is reported first.
            auto params = field(fields, "params");
            if (!params) return std::unexpected(params.error());
            if (!(*name)->is_string())
                return std::unexpected(std::string("invalid type for `name`, expected a string"));
            return FusionStrategy{FusionStrategy::Custom{(*name)->get<std::string>(), **params}};
        }
        // Reached by the strategies without fields, as in {"union": {}}; they are accepted only as
        // bare strings.
        default: return std::unexpected(std::string("invalid type: map, expected unit variant"));
    }
}

Read read_unvalidated(const nlohmann::json& j) {
    if (j.is_string()) {
        auto tag = read_tag(j.get<std::string>());
        if (!tag) return std::unexpected(tag.error());
        switch (*tag) {
            case Tag::Union: return FusionStrategy{FusionStrategy::Union{}};
            case Tag::VectorOnly: return FusionStrategy{FusionStrategy::VectorOnly{}};
            case Tag::KeywordOnly: return FusionStrategy{FusionStrategy::KeywordOnly{}};
            // A known name that needs fields, such as a bare "rrf", ends here and does not fall
            // back to defaults.
            default: return std::unexpected(std::string("invalid type: unit variant, expected struct variant"));
        }
    }
    // Exactly one key is allowed, since the key is the strategy's name; an empty object or one
    // with two keys gets the error at the end.
    if (j.is_object() && j.size() == 1) {
        auto tag = read_tag(j.begin().key());
        if (!tag) return std::unexpected(tag.error());
        return read_fields(*tag, j.begin().value());
    }
    return std::unexpected(std::string("invalid type: ") + j.type_name() + ", expected string or map");
}

}  // namespace

// Shape comes first, values second: {"rrf": {"k": 0}} is read without complaint and then refused
// with "Rrf k must be >= 1".
std::expected<FusionStrategy, std::string> read_fusion_strategy(const nlohmann::json& j) {
    auto read = read_unvalidated(j);
    if (!read) return read;
    auto valid = FusionStrategy::validate(std::move(*read));
    if (!valid) return std::unexpected(valid.error().to_string());
    return std::move(*valid);
}

void from_json(const nlohmann::json& j, FusionStrategy& strategy) {
    auto read = read_fusion_strategy(j);
    if (!read) throw std::invalid_argument(read.error());
    // Assigned only after a successful read, so a failure leaves the caller's strategy as it was.
    strategy = std::move(*read);
}

}  // namespace vantu
