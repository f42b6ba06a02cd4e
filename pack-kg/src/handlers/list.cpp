/*
 * Answers a list request by choosing a branch from the kind argument: entities, notes, edges,
 * events or proposals. Each branch here turns the parsed parameters into a store query and renders
 * the resulting records as a JSON array, while proposals are handed on with the raw parameters.
 * Most filters go into the query itself. Message properties on notes and the outcome of events are
 * instead tested here, by reading page after page up to a cap, and in those scans the offset
 * counts matching records rather than records read.
 */
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "../kg_text.hpp"
#include "vantu/pack_kg/handlers.hpp"
#include "vantu/pack_kg/list_params.hpp"
#include "vantu/pack_kg/proposals.hpp"
#include "vantu/pack_kg/record_json.hpp"
#include "vantu/pack_kg/resolve.hpp"
#include "vantu/pack_kg/vocabulary.hpp"
#include "vantu/runtime/operations.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/storage/entity_store.hpp"

namespace vantu::kg {

namespace {

using nlohmann::json;

// Upper bound on notes read for one message-filtered request. A match lying beyond it is not
// returned.
constexpr std::uint32_t kMessageScanCap = 10000;
constexpr std::uint32_t kMessagePage = 200;
constexpr std::uint32_t kOutcomePage = 100;

// The sum is formed in 64 bits and then clamped, so 4294967295 + 1 gives 4294967295 and does not
// wrap to 0.
std::uint32_t sat_add(std::uint32_t a, std::uint32_t b) {
    const std::uint64_t s = std::uint64_t{a} + b;
    return s > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(s);
}

// The product of two 32-bit values fits in 64 bits, so the clamp sees the true result. A wrapped
// product could give a tiny scan cap for a huge offset.
std::uint32_t sat_mul(std::uint32_t a, std::uint32_t b) {
    const std::uint64_t p = std::uint64_t{a} * b;
    return p > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(p);
}

// A note that cannot be converted becomes an empty object and keeps its place in the list, whereas
// the entity, edge and event branches return the conversion error.
json rendered_note(const Note& note) {
    auto j = note_json(note);
    if (!j) return json::object();
    return lift_property_status(render_record_timestamps(std::move(*j)));
}

std::expected<json, RuntimeError> list_entities_branch(const Runtime& rt, std::string_view ns, const ListParams& p,
                                                       const KindParam& kind, const RegisteredKinds& kinds) {
    // An empty note_kind is let through and has no effect here.
    if (p.note_kind && !p.note_kind->empty())
        return std::unexpected(
            RuntimeError::invalid_input("note_kind filter is not valid when kind=entity; use kind=note to list notes"));
    // The result is an optional inside an expected: one dereference asks whether there is a kind
    // filter, two give its text.
    auto kind_filter = reconcile_entity_kind(kind.granular, p.entity_kind, kinds);
    if (!kind_filter) return std::unexpected(kind_filter.error());
    std::optional<std::string> type_filter;
    if (p.entity_type) {
        // A type can be validated only against a known kind. Without one the text is merely folded
        // and used as the filter, so an unknown type is not reported as an error here.
        if (*kind_filter) {
            auto t = validate_entity_type(**kind_filter, p.entity_type);
            if (!t) return std::unexpected(t.error());
            type_filter = *t;
        } else {
            type_filter = fold_kind_text(*p.entity_type);
        }
    }
    // Defaults to 50 and is capped at 500, so a request for 800 gets at most 500. A limit of 0
    // stays 0.
    const std::uint32_t limit = std::min<std::uint32_t>(p.limit.value_or(50), 500);
    const std::uint32_t offset = p.offset.value_or(0);
    std::vector<Entity> entities;
    // An empty tag list counts as no tag filter. Real tags go through the store's own filter,
    // which must then carry the kind and type as well.
    if (!p.tags || p.tags->empty()) {
        auto page = list_entities(rt, ns, *kind_filter, type_filter, limit, offset);
        if (!page) return std::unexpected(page.error());
        entities = std::move(page->items);
    } else {
        auto store = rt.entity_store(ns);
        if (!store) return std::unexpected(store.error());
        EntityFilter filter;
        if (*kind_filter) filter.kinds.push_back(**kind_filter);
        if (type_filter) filter.entity_types.push_back(*type_filter);
        filter.tags = *p.tags;
        auto page = (*store)->query_entities(ns, filter, PageRequest{offset, limit});
        if (!page) return std::unexpected(RuntimeError(page.error()));
        entities = std::move(page->items);
    }
    json out = json::array();
    for (const auto& e : entities) {
        auto j = entity_json(e);
        if (!j) return std::unexpected(j.error());
        out.push_back(std::move(*j));
    }
    return render_record_timestamps_each(std::move(out));
}

// A message's thread matches the filter when the texts are equal, when both
// are full identifiers naming the same one, or, when either is a shorter
// reference, when their first 8 bytes agree.
bool thread_matches(const std::string& have, const std::string& want) {
    if (have == want) return true;
    auto a = parse_uuid(have);
    auto b = parse_uuid(want);
    // Two full identifiers are settled here by value. Without this return, two different ones
    // sharing their first 8 characters would match through the prefix test below.
    if (a && b) return *a == *b;
    // The length tests keep short texts out: "1a2b3c4d" matches a full identifier starting with
    // those characters, but "1a2b" does not.
    return have.size() >= 8 && want.size() >= 8 && have.compare(0, 8, want, 0, 8) == 0;
}

// Gives an empty string when the properties are not an object, the key is missing or its value is
// not a string, so callers cannot tell these cases apart.
std::string text_property(const json& props, const char* key) {
    if (props.is_object()) {
        auto it = props.find(key);
        if (it != props.end() && it->is_string()) return it->get<std::string>();
    }
    return {};
}

// Filters that are present must all hold; an absent filter accepts any note. Missing properties
// become a JSON null, which the object checks treat as having no keys.
bool message_matches(const Note& note, const ListParams& p) {
    const json props = note.properties.value_or(json());
    if (p.thread_id) {
        const std::string t = text_property(props, "thread_id");
        // The explicit empty test makes a note without a thread fail whenever a thread is asked
        // for.
        if (t.empty() || !thread_matches(t, *p.thread_id)) return false;
    }
    if (p.direction && text_property(props, "direction") != *p.direction) return false;
    if (p.from && text_property(props, "from") != *p.from) return false;
    if (p.to && text_property(props, "to") != *p.to) return false;
    if (p.read) {
        // A missing or non-boolean flag counts as unread, so read=false also finds notes that
        // never had the flag set.
        bool read = false;
        if (props.is_object()) {
            auto it = props.find("read");
            if (it != props.end() && it->is_boolean()) read = it->get<bool>();
        }
        if (read != *p.read) return false;
    }
    return true;
}

std::expected<json, RuntimeError> list_notes_branch(const Runtime& rt, std::string_view ns, const ListParams& p,
                                                    const KindParam& kind, const RegisteredKinds& kinds) {
    auto kind_filter = reconcile_note_kind(kind.granular, p.note_kind, kinds);
    if (!kind_filter) return std::unexpected(kind_filter.error());
    const std::uint32_t limit = std::min<std::uint32_t>(p.limit.value_or(20), 200);
    const std::uint32_t offset = p.offset.value_or(0);
    json out = json::array();
    const bool message_filter = p.thread_id || p.direction || p.from || p.to || p.read;
    // Paging is left to the query here. Deleted notes are dropped afterwards, so the reply can
    // hold fewer than limit notes even when more follow.
    if (!message_filter) {
        auto page = list_notes(rt, ns, *kind_filter, limit, offset);
        if (!page) return std::unexpected(page.error());
        for (const auto& n : page->items)
            if (!n.deleted_at) out.push_back(rendered_note(n));
        return out;
    }
    // Matches to collect before the offset can be applied: limit 20 with offset 40 gives 60, of
    // which the first 40 are then passed over. The 64-bit sum cannot wrap.
    const std::uint64_t target = std::uint64_t{limit} + offset;
    std::vector<Note> matches;
    std::uint32_t scanned = 0;
    // The scan ends at the cap, at enough matches or at a short page. The scanned count doubles as
    // the query offset, so it must count notes read, not matches.
    while (scanned < kMessageScanCap && matches.size() < target) {
        auto page = list_notes(rt, ns, *kind_filter, std::min(kMessageScanCap - scanned, kMessagePage), scanned);
        if (!page) return std::unexpected(page.error());
        for (auto& n : page->items) {
            if (n.deleted_at || !message_matches(n, p)) continue;
            matches.push_back(std::move(n));
            if (matches.size() >= target) break;
        }
        // A short page is the last one. Moving notes out above leaves the size of the page
        // unchanged, so this test still sees how many were read.
        if (page->items.size() < kMessagePage) break;
        scanned += static_cast<std::uint32_t>(page->items.size());
    }
    // An offset past the collected matches yields an empty array.
    for (std::size_t i = offset; i < matches.size() && i < target; ++i) out.push_back(rendered_note(matches[i]));
    return out;
}

std::expected<json, RuntimeError> list_edges_branch(const Runtime& rt, std::string_view ns, const ListParams& p) {
    EdgeSelector sel;
    // An end that is not given stays unset in the selector. One that is given but does not resolve
    // fails the request.
    if (p.source_id) {
        auto id = resolve_record_id(rt, ns, *p.source_id);
        if (!id) return std::unexpected(id.error());
        sel.source = *id;
    }
    if (p.target_id) {
        auto id = resolve_record_id(rt, ns, *p.target_id);
        if (!id) return std::unexpected(id.error());
        sel.target = *id;
    }
    if (p.relations) {
        // One relation text that does not parse fails the whole request rather than being dropped
        // from the filter.
        for (const auto& text : *p.relations) {
            auto r = parse_relation_param(text);
            if (!r) return std::unexpected(r.error());
            sel.relations.push_back(*r);
        }
    }
    sel.min_weight = p.min_weight;
    sel.max_weight = p.max_weight;
    auto page = query_edges(rt, ns, std::move(sel), p.limit.value_or(100));
    if (!page) return std::unexpected(page.error());
    json out = json::array();
    for (const auto& e : page->items) {
        auto j = edge_json(e);
        if (!j) return std::unexpected(j.error());
        out.push_back(std::move(*j));
    }
    return out;
}

std::expected<json, RuntimeError> list_events_branch(const Runtime& rt, std::string_view ns, const ListParams& p) {
    // Unlike the entity and note limits, 0 is raised to 1 here; the upper bound is 1000.
    const std::uint32_t limit = std::clamp<std::uint32_t>(p.limit.value_or(100), 1, 1000);
    const std::uint32_t offset = p.offset.value_or(0);
    auto parsed = parse_event_filters(p);
    if (!parsed) return std::unexpected(parsed.error());
    // The outcome is not copied into this filter. It is tested event by event further down.
    EventFilter filter;
    filter.ids = parsed->ids;
    filter.kinds = parsed->kinds;
    filter.verbs = parsed->verbs;
    filter.substrates = parsed->substrates;
    filter.actors = parsed->actors;
    filter.created_after = parsed->created_after;
    filter.created_before = parsed->created_before;
    filter.session_id = parsed->session_id;
    filter.observed_ids = parsed->observed_ids;
    filter.selected_ids = parsed->selected_ids;
    filter.proposal_id = parsed->proposal_id;

    std::vector<Event> events;
    if (!parsed->outcome) {
        auto page = list_events(rt, ns, filter, offset, limit);
        if (!page) return std::unexpected(page.error());
        events = std::move(page->items);
    } else {
        // Bounds the scan at 20 events read per event wanted: limit 100 with offset 50 reads at
        // most 3000. Saturation matters because the offset has no upper bound of its own here.
        const std::uint32_t cap = sat_mul(sat_add(limit, offset), 20);
        std::uint32_t scanned = 0;
        std::uint32_t skipped = 0;
        while (events.size() < limit && scanned < cap) {
            const std::uint32_t chunk = std::min(cap - scanned, kOutcomePage);
            auto page = list_events(rt, ns, filter, scanned, chunk);
            if (!page) return std::unexpected(page.error());
            scanned = sat_add(scanned, static_cast<std::uint32_t>(page->items.size()));
            for (auto& ev : page->items) {
                if (ev.outcome != *parsed->outcome) continue;
                // Only events with the wanted outcome use up the offset, so offset 2 passes over
                // the first two matches however many other events lie between them.
                if (skipped < offset) {
                    ++skipped;
                    continue;
                }
                events.push_back(std::move(ev));
                if (events.size() >= limit) break;
            }
            // Compared with the chunk asked for, since the cap can make it smaller than a full
            // page: limit 3 and offset 0 give a cap and chunk of 60. An empty page also stops
            // here, so the loop cannot spin without progress.
            if (page->items.size() < chunk) break;
        }
    }
    auto j = events_json(events);
    if (!j) return std::unexpected(j.error());
    return render_timestamps_each(std::move(*j));
}

}  // namespace

std::expected<json, RuntimeError> handle_list(const Runtime& runtime, std::string_view namespace_, const json& params,
                                              const RegisteredKinds& kinds, std::string_view actor_id) {
    // Tested on the raw parameters, in any letter case, so proposal arguments do not have to pass
    // deserialize_list_params. The contains check must come first because indexing a const JSON
    // object with a missing key is undefined.
    if (const auto* kind = params.is_object() && params.contains("kind") ? &params["kind"] : nullptr;
        kind && kind->is_string() && ascii_lower(kind->get<std::string>()) == "proposal")
        return list_proposals(runtime, namespace_, actor_id, params);
    auto p = deserialize_list_params(params);
    if (!p) return std::unexpected(RuntimeError::invalid_input("bad params: " + p.error()));
    auto kind = parse_kind_param(p->kind, kinds);
    if (!kind) return std::unexpected(kind.error());
    using S = KindParam::Substrate;
    switch (kind->substrate) {
        case S::Entity: return list_entities_branch(runtime, namespace_, *p, *kind, kinds);
        case S::Note: return list_notes_branch(runtime, namespace_, *p, *kind, kinds);
        case S::Edge: return list_edges_branch(runtime, namespace_, *p);
        case S::Event: return list_events_branch(runtime, namespace_, *p);
        // Leaves the switch for the same call as the early test, for kinds that parse_kind_param
        // maps to proposals.
        case S::Proposal: break;
    }
    return list_proposals(runtime, namespace_, actor_id, params);
}

}  // namespace vantu::kg
