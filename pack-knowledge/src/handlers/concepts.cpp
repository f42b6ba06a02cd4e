/*
 * Stores concepts as entities and finds them again by domain or by search. The learn handler
 * accepts an object or a positional array, derives a name from the description if none is given,
 * and records the domain both as a property and as a tag. That tag links the two handlers: the
 * topic handler filters on it, in the store when listing and on the fetched hits when a query is
 * given. Both normalise the domain through the same function, so the spellings agree.
 */
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <limits>
#include <unordered_map>

#include "../handlers.hpp"
#include "vantu/pack_knowledge/inputs.hpp"
#include "vantu/runtime/operations.hpp"
#include "vantu/runtime/retrieval.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/storage/entity_store.hpp"
#include "vantu/types/text.hpp"

namespace vantu::knowledge {

using nlohmann::json;
namespace jr = json_record;

namespace {

using FT = jr::FieldType;
using PR = jr::Presence;

// Object form: `content` is another name of `description`.
constexpr jr::Field kLearnObjectFields[] = {
    {"name", FT::Text, PR::Optional},   {"content", FT::Text, PR::Optional},  {"description", FT::Text, PR::Optional},
    {"domain", FT::Text, PR::Optional}, {"tags", FT::TextList, PR::Optional},
};
// The positional form has no `content` slot, so domain and tags sit at 2 and 3 here but at 3 and 4
// in the object form. read_learn_args depends on both layouts.
constexpr jr::Field kLearnArrayFields[] = {
    {"name", FT::Text, PR::Optional},
    {"description", FT::Text, PR::Optional},
    {"domain", FT::Text, PR::Optional},
    {"tags", FT::TextList, PR::Optional},
};
constexpr jr::RecordSpec kLearnObjectSpec{"LearnParams", kLearnObjectFields};
constexpr jr::RecordSpec kLearnArraySpec{"LearnParams", kLearnArrayFields};

// Read by position in handle_topic: 0 domain, 1 query, 2 limit.
constexpr jr::Field kTopicFields[] = {
    {"domain", FT::Text, PR::Optional},
    {"query", FT::Text, PR::Optional},
    {"limit", FT::U32, PR::Optional},
};
constexpr jr::RecordSpec kTopicSpec{"TopicParams", kTopicFields};

// Counted in decoded characters, not bytes, so a name in a non-Latin script may take well over 60
// bytes.
constexpr std::size_t kConceptNameChars = 60;
constexpr std::uint32_t kTopicDefaultLimit = 20;
constexpr std::uint32_t kTopicMaxLimit = 100;

struct LearnArgs {
    std::optional<std::string> name, description, domain;
    std::optional<std::vector<std::string>> tags;
};

std::expected<LearnArgs, RuntimeError> read_learn_args(const json& value) {
    // Both keys fill the same value, so giving both is refused rather than letting one win.
    // Presence is what counts: a null `content` beside a `description` is refused too.
    if (value.is_object() && value.contains("content") && value.contains("description"))
        return std::unexpected(bad_params("duplicate field `description`"));
    const bool positional = value.is_array();
    auto record = read_params(positional ? kLearnArraySpec : kLearnObjectSpec, value);
    if (!record) return std::unexpected(std::move(record.error()));
    if (positional) return LearnArgs{record->text(0), record->text(1), record->text(2), record->texts(3)};
    auto description = record->text(2);
    // Index 2 is `description` and index 1 is `content`; at most one of them can be set after the
    // check above.
    if (!description) description = record->text(1);
    return LearnArgs{record->text(0), std::move(description), record->text(3), record->texts(4)};
}

// Trimmed and lower-cased with the full Unicode mapping; none when empty.
std::optional<std::string> concept_domain(const std::optional<std::string>& domain) {
    if (!domain) return std::nullopt;
    std::string_view trimmed = trim_unicode_whitespace(*domain);
    if (trimmed.empty()) return std::nullopt;
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), static_cast<int32_t>(trimmed.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    if (out.empty()) return std::nullopt;
    return out;
}

// The trimmed description, whole up to 60 characters; longer, cut before the
// last white space among the first 60 characters (or after the 60th when
// there is none), trailing white space removed.
std::string concept_name_from(std::string_view description) {
    std::size_t pos = 0;
    std::size_t chars = 0;
    std::optional<std::size_t> last_space;
    while (pos < description.size() && chars < kConceptNameChars) {
        // decode_utf8 moves `pos` past the character, so its first byte has to be noted
        // beforehand. A cut at that byte leaves the white space out and never splits a character.
        const std::size_t start = pos;
        if (is_unicode_whitespace(decode_utf8(description, pos))) last_space = start;
        ++chars;
    }
    // The text ran out within the limit, so a description of exactly 60 characters is still
    // returned whole.
    if (pos >= description.size()) return std::string(description);
    // With white space at characters 41 and 55 of an 80-character text, the cut falls before the
    // 55th. With none among the first 60, `pos` stands just after the 60th.
    const std::size_t cut = last_space.value_or(pos);
    std::string_view head = description.substr(0, cut);
    std::string_view trimmed = trim_unicode_whitespace(head);
    if (trimmed.empty()) return {};
    // `trimmed` is a view into `head`, so the pointer difference is the length of the leading
    // white space. Adding it back keeps the front as it was and drops only the tail.
    return std::string(head.substr(0, static_cast<std::size_t>(trimmed.data() - head.data()) + trimmed.size()));
}

json concept_tags(const Entity& e) { return json(e.tags); }

// Turns a fixed-point score into a JSON number by dividing by kFixedOne. The largest value and its
// negative counterpart, the minimum plus one, stand for the infinities, which JSON cannot express,
// so they become null.
json topic_score(std::int64_t fixed) {
    double value;
    if (fixed == std::numeric_limits<std::int64_t>::max())
        value = std::numeric_limits<double>::infinity();
    else if (fixed == std::numeric_limits<std::int64_t>::min() + 1)
        value = -std::numeric_limits<double>::infinity();
    else
        value = static_cast<double>(fixed) / static_cast<double>(kFixedOne);
    return std::isfinite(value) ? json(value) : json(nullptr);
}

json topic_item(const Entity& e) {
    return json{{"description", e.description ? json(*e.description) : json(nullptr)},
                {"full_id", format_uuid(e.id)},
                {"id", short_id(e.id)},
                {"name", e.name},
                {"tags", concept_tags(e)}};
}

// Expects `domain` already lower-cased by concept_domain; only the tag is folded here, so the tag
// "Rust" matches the domain "rust". No domain means everything matches.
bool topic_in_domain(const Entity& e, const std::optional<std::string>& domain) {
    if (!domain) return true;
    for (const auto& tag : e.tags) {
        if (ascii_lower(tag) == *domain) return true;
    }
    return false;
}

}  // namespace

VerbResult handle_learn(const Pack&, VerbCall call) {
    auto args = read_learn_args(call.params);
    if (!args) return std::unexpected(std::move(args.error()));
    std::string name(trim_unicode_whitespace(args->name.value_or("")));
    if (name.empty()) {
        const std::string description = args->description.value_or("");
        // `described` is a view into this string, so the local copy has to outlive it.
        std::string_view described = trim_unicode_whitespace(description);
        if (described.empty())
            return std::unexpected(RuntimeError::invalid_input("name must not be empty (provide 'name' or 'content')"));
        name = concept_name_from(described);
    }
    const auto domain = concept_domain(args->domain);
    NewEntity e;
    e.kind = "concept";
    e.name = name;
    // The description is stored as given, untrimmed and uncut, even when the name was derived from
    // it.
    e.description = args->description;
    e.tags = args->tags.value_or(std::vector<std::string>{});
    if (domain) {
        e.properties = json{{"domain", *domain}};
        // The tag is what lets handle_topic find the concept by domain. The comparison is exact:
        // the tag "Rust" with the domain "Rust" yields both "Rust" and "rust".
        if (std::find(e.tags.begin(), e.tags.end(), *domain) == e.tags.end()) e.tags.push_back(*domain);
    }
    auto created = create_entity(call.runtime, call.ctx.namespace_, std::move(e));
    if (!created) return std::unexpected(std::move(created.error()));
    return json{{"description", created->description ? json(*created->description) : json(nullptr)},
                {"domain", domain ? json(*domain) : json(nullptr)},
                {"full_id", format_uuid(created->id)},
                {"id", short_id(created->id)},
                {"kind", "concept"},
                {"name", created->name},
                {"namespace", created->namespace_},
                {"tags", concept_tags(*created)}};
}

VerbResult handle_topic(const Pack&, VerbCall call) {
    auto record = read_params(kTopicSpec, call.params);
    if (!record) return std::unexpected(std::move(record.error()));
    // An absent limit becomes 20 and 250 becomes 100, while 0 stays 0 and returns totals without
    // items.
    const std::uint32_t limit = std::min(record->u32(2).value_or(kTopicDefaultLimit), kTopicMaxLimit);
    const auto domain = concept_domain(record->text(0));
    const auto query = record->text(1);
    const std::string& ns = call.ctx.namespace_;

    // Only an absent query selects the plain listing; an empty one still goes to the search below.
    if (!query) {
        EntityFilter filter;
        filter.kinds = {"concept"};
        if (domain) filter.tags = {*domain};
        auto store = call.runtime.entity_store(ns);
        if (!store) return std::unexpected(std::move(store.error()));
        // Counts everything that matches the filter, so the total can exceed the page returned.
        auto total = (*store)->count_entities(ns, filter);
        if (!total) return std::unexpected(RuntimeError(std::move(total.error())));
        json items = json::array();
        if (limit > 0) {
            auto page = (*store)->query_entities(ns, filter, PageRequest{0, limit, false});
            if (!page) return std::unexpected(RuntimeError(std::move(page.error())));
            for (const auto& e : page->items) items.push_back(topic_item(e));
        }
        return json{{"items", std::move(items)}, {"total", *total}};
    }

    HybridSearchRequest request;
    request.query_text = *query;
    request.kind = "concept";
    // The domain is filtered after the search, so four times as many hits are requested to make up
    // for those dropped: a limit of 20 asks for 80. The cap on `limit` keeps this at 400 or less.
    request.limit = 4 * limit;
    auto found = hybrid_search_entities(call.runtime, ns, request);
    if (!found) return std::unexpected(std::move(found.error()));
    json items = json::array();
    std::uint64_t total = 0;
    const std::size_t hits = std::min<std::size_t>(found->hits.size(), request.limit);
    for (std::size_t i = 0; i < hits; ++i) {
        // Hits and entities are read in parallel: the entity at an index belongs to the hit at
        // that index.
        const Entity& e = found->entities[i];
        if (!topic_in_domain(e, domain)) continue;
        // Counting goes on after the page is full, so the total covers the matching hits among
        // those fetched. Unlike the listing's total, it cannot exceed four times the limit.
        ++total;
        if (items.size() >= limit) continue;
        json item = topic_item(e);
        item["score"] = topic_score(found->hits[i].score);
        if (found->hits[i].snippet) item["snippet"] = *found->hits[i].snippet;
        items.push_back(std::move(item));
    }
    return json{{"items", std::move(items)}, {"total", total}};
}

}  // namespace vantu::knowledge
