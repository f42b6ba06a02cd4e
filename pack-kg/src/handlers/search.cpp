/*
 * Runs ranked searches over the entities or the notes of one namespace and returns the hits as a
 * JSON array. handle_search checks the parameters, settles the limit and the score floor, then
 * picks a path by the substrate that the kind names. The entity path takes its ranking from
 * hybrid_search_entities and filters the hits by properties and tags. The note path queries text
 * and vectors itself, fuses both lists, drops notes that do not qualify and reweights the rest by
 * salience. Parameters travel as one Record read by position, and failures come back as
 * RuntimeError values.
 */
#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../kg_text.hpp"
#include "vantu/pack_kg/handlers.hpp"
#include "vantu/pack_kg/vocabulary.hpp"
#include "vantu/runtime/json_record.hpp"
#include "vantu/runtime/retrieval.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/fusion/fuse.hpp"
#include "vantu/storage/entity_store.hpp"
#include "vantu/storage/graph_store.hpp"
#include "vantu/storage/note_store.hpp"
#include "vantu/storage/text_search.hpp"
#include "vantu/types/text.hpp"

namespace vantu::kg {

namespace {

using nlohmann::json;
using namespace json_record;

// The order is part of the contract: the functions below read fields by index, so `p.text(1)` is
// the query and `p->f64(9)` is min_score. Inserting or moving a row means renumbering those reads.
constexpr Field kSearchFields[] = {
    {"kind", FieldType::Text, Presence::Required},
    {"query", FieldType::Text, Presence::Required},
    {"limit", FieldType::U32},
    {"entity_kind", FieldType::Text},
    {"entity_type", FieldType::Text},
    {"note_kind", FieldType::Text},
    {"include_superseded", FieldType::Bool},
    {"properties", FieldType::Any},
    {"tags", FieldType::TextList},
    {"min_score", FieldType::F64},
};
constexpr RecordSpec kSearchSpec{"SearchParams", kSearchFields};

RuntimeError search_invalid(std::string text) { return RuntimeError::invalid_input(std::move(text)); }

// The parts of a found entity that the hit loop needs, keyed there by id, since the hits and the
// entities arrive as two separate lists.
struct Known {
    std::string kind;
    std::optional<json> properties;
    std::vector<std::string> tags;
};

// Folds only A to Z, so "Graph" equals "gRAPH" while bytes outside ASCII must match exactly. The
// size test comes first because std::equal is given no end for `b`.
bool same_tag(const std::string& a, const std::string& b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// One shared tag is enough; an empty list on either side gives false, so callers test for an empty
// filter beforehand.
bool any_tag(const std::vector<std::string>& have, const std::vector<std::string>& want) {
    for (const auto& h : have)
        for (const auto& w : want)
            if (same_tag(h, w)) return true;
    return false;
}

std::expected<json, RuntimeError> search_entities(const Runtime& rt, std::string_view ns, const Record& p,
                                                  const KindParam& kind, const RegisteredKinds& kinds,
                                                  std::uint32_t limit, double floor) {
    auto k = reconcile_entity_kind(kind.granular, p.text(3), kinds);
    if (!k) return std::unexpected(k.error());
    std::optional<std::string> type;
    if (auto t = p.text(4)) {
        // With a kind settled, the type is validated against it and the validated form is searched
        // for; without one there is nothing to validate against, so the text is only folded.
        if (*k) {
            auto v = validate_entity_type(**k, t);
            if (!v) return std::unexpected(v.error());
            type = *v;
        } else {
            type = fold_kind_text(*t);
        }
    }
    const std::optional<json> props = p.any(7);
    // A properties value that is not an object, or is an empty one, counts as no filter, which
    // agrees with properties_match.
    const bool by_props = props && props->is_object() && !props->empty();
    const std::vector<std::string> tags = p.texts(8).value_or(std::vector<std::string>{});
    const bool by_tags = !tags.empty();
    HybridSearchRequest request;
    request.query_text = *p.text(1);
    request.kind = *k;
    request.entity_type = type;
    // The property and tag filters run after the search, so more candidates are fetched to make up
    // for those they drop: a limit of 10 asks for 40, and a limit of 30 asks for 100 because of
    // the cap.
    request.limit = by_props || by_tags ? std::min<std::uint32_t>(4 * limit, 100) : limit;
    auto found = hybrid_search_entities(rt, ns, request);
    if (!found) return std::unexpected(found.error());
    std::map<Uuid, Known> known;
    for (auto& e : found->entities) known[e.id] = Known{std::move(e.kind), std::move(e.properties), std::move(e.tags)};
    json out = json::array();
    std::uint32_t accepted = 0;
    for (const auto& hit : found->hits) {
        auto it = known.find(hit.id);
        if (by_props || by_tags) {
            // Only filtered searches need this stop, since they asked for more than `limit`
            // candidates; hits keep the order in which the search returned them.
            if (accepted == limit) break;
            // A hit without its entity cannot be tested against a filter and is skipped; in an
            // unfiltered search it stays, with a null entity_kind.
            if (it == known.end()) continue;
            if (by_props && !properties_match(it->second.properties, *props)) continue;
            if (by_tags && !any_tag(it->second.tags, tags)) continue;
            ++accepted;
        }
        const double score = fixed_to_double(hit.score);
        // Written as a negation so that a NaN score, which fails every comparison, is dropped too.
        // An infinite score passes and is emitted as null below, JSON having no number for it.
        if (!(score >= floor)) continue;
        out.push_back(json{{"entity_kind", it == known.end() ? json() : json(it->second.kind)},
                           {"id", format_uuid(hit.id)},
                           {"score", std::isfinite(score) ? json(score) : json()},
                           {"snippet", hit.snippet ? json(*hit.snippet) : json()},
                           {"title", hit.title ? json(*hit.title) : json()}});
    }
    return out;
}

// A note's display title: its name when not blank, else its kind in brackets.
std::string note_label(const Note& note) {
    if (note.name && !trim_unicode_whitespace(*note.name).empty()) return *note.name;
    return "[" + note.kind + "]";
}

// Cuts the trimmed content after at most 200 code points rather than bytes, so that no UTF-8
// sequence is split; blank content gives nothing.
std::optional<std::string> content_excerpt(const std::string& content) {
    const std::string_view t = trim_unicode_whitespace(content);
    std::size_t bytes = 0;
    for (int chars = 0; bytes < t.size() && chars < 200; ++chars) {
        const auto c = static_cast<unsigned char>(t[bytes]);
        // The lead byte tells the length of the sequence: 0x41 advances by 1, 0xC3 by 2, 0xE2 by 3
        // and 0xF0 by 4. This relies on the text being UTF-8.
        bytes += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    }
    if (t.empty()) return std::nullopt;
    // A sequence cut off at the end of the text can push `bytes` past the size, hence the clamp.
    return std::string(t.substr(0, std::min(bytes, t.size())));
}

std::expected<json, RuntimeError> search_notes(const Runtime& rt, std::string_view ns, const Record& p,
                                               const KindParam& kind, const RegisteredKinds& kinds, std::uint32_t limit,
                                               double floor) {
    auto nk = reconcile_note_kind(kind.granular, p.text(5), kinds);
    if (!nk) return std::unexpected(nk.error());
    // Four times the limit is requested because deleted, superseded and wrong-kind notes are
    // removed later. The product is formed in 64 bits so that it cannot wrap before the clamp.
    const std::uint64_t wanted = std::uint64_t{limit} * 4;
    const std::uint32_t candidates = static_cast<std::uint32_t>(std::min<std::uint64_t>(wanted, UINT32_MAX));
    auto text_store = rt.note_text_store(ns);
    if (!text_store) return std::unexpected(text_store.error());
    TextSearchRequest request;
    request.query = *p.text(1);
    request.filter = TextFilter{{}, {}, {std::string(ns)}};
    request.snippet_tokens = 200;
    request.limit = candidates;
    auto text_hits = (*text_store)->fts_search(request);
    if (!text_hits) return std::unexpected(RuntimeError(text_hits.error()));
    std::vector<VectorHit> vector_hits;
    // Without a default model the search runs on text alone; with one, a failed vector search
    // fails the whole call instead of falling back to text.
    if (!rt.default_model_name().empty()) {
        auto v = vector_search(rt, ns, std::nullopt, *p.text(1), candidates, std::nullopt);
        if (!v) return std::unexpected(v.error());
        vector_hits = std::move(*v);
    }
    // Must be taken before both lists are moved from on the next line. The combined length is
    // passed instead of `limit`, as the filtering and reweighting still lie ahead.
    const std::size_t total = text_hits->size() + vector_hits.size();
    std::vector<FusedHit> fused = fuse_rrf(std::move(*text_hits), std::move(vector_hits), 60, total);

    std::map<Uuid, Note> notes;
    if (!fused.empty()) {
        auto store = rt.note_store(ns);
        if (!store) return std::unexpected(store.error());
        std::vector<Uuid> ids;
        ids.reserve(fused.size());
        for (const auto& hit : fused) ids.push_back(hit.id);
        auto found = (*store)->get_notes_batch(ids);
        if (!found) return std::unexpected(RuntimeError(found.error()));
        for (auto& note : *found) {
            // Hits are checked again against the stored notes; whatever is left out of `notes`
            // here is dropped from the results by the lookup in the scoring loop.
            if (note.namespace_ != ns || note.deleted_at) continue;
            if (*nk && note.kind != **nk) continue;
            // Copied first, because the note is moved from in the same call and the order in which
            // arguments are evaluated is not fixed.
            const Uuid id = note.id;
            notes.emplace(id, std::move(note));
        }
    }
    // Superseded notes are hidden unless asked for; when they are wanted, or no note is left, the
    // graph store is not opened at all.
    if (!p.boolean(6).value_or(false) && !notes.empty()) {
        auto graph = rt.graph_store(ns);
        if (!graph) return std::unexpected(graph.error());
        std::vector<Uuid> ids;
        ids.reserve(notes.size());
        for (const auto& entry : notes) ids.push_back(entry.first);
        auto superseded = (*graph)->edge_targets(ids, {EdgeRelation::Supersedes});
        if (!superseded) return std::unexpected(RuntimeError(superseded.error()));
        for (const auto& id : *superseded) notes.erase(id);
    }
    std::vector<FusedHit> scored;
    for (auto& hit : fused) {
        auto it = notes.find(hit.id);
        if (it == notes.end()) continue;
        const Note& note = it->second;
        // Salience scales the fused score: 0 halves it, 1 keeps it whole, and a note without one
        // gets 0.75, the same as a salience of 0.5.
        const double m = note.salience ? 0.5 + 0.5 * *note.salience : 0.75;
        hit.score = to_fixed(fixed_to_double(hit.score) * m);
        if (!hit.title) hit.title = note_label(note);
        if (!hit.snippet) hit.snippet = content_excerpt(note.content);
        scored.push_back(std::move(hit));
    }
    // The weights can change the order of the fused list, so sorting has to follow the
    // reweighting, and the cut to `limit` has to follow the sort.
    std::sort(scored.begin(), scored.end(), fused_order);
    if (scored.size() > limit) scored.resize(limit);
    json out = json::array();
    for (const auto& hit : scored) {
        const double score = fixed_to_double(hit.score);
        if (!(score >= floor)) continue;
        const auto it = notes.find(hit.id);
        out.push_back(json{{"id", format_uuid(hit.id)},
                           {"note_kind", it == notes.end() ? json() : json(it->second.kind)},
                           {"score", std::isfinite(score) ? json(score) : json()},
                           {"snippet", hit.snippet ? json(*hit.snippet) : json()},
                           {"title", hit.title ? json(*hit.title) : json()}});
    }
    return out;
}

// Equal JSON values, an integer never equal to a floating-point number.
bool same_value(const json& a, const json& b) {
    // Needed because the library's == treats 1 and 1.0 as equal. Arrays and objects recurse
    // through this function, so the rule also holds for nested values such as [1] against [1.0].
    if (a.is_number_float() != b.is_number_float()) return false;
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_value(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object() && b.is_object()) {
        // With equal sizes, finding each key of `a` in `b` proves that the key sets are the same,
        // so no second pass is needed.
        if (a.size() != b.size()) return false;
        for (const auto& [key, value] : a.items()) {
            auto it = b.find(key);
            if (it == b.end() || !same_value(value, *it)) return false;
        }
        return true;
    }
    return a == b;
}

}  // namespace

// Subset match on top-level keys: the filter {"a":1} accepts {"a":1,"b":2} but rejects {"a":1.0}.
// An empty or non-object filter accepts a record even when it has no properties.
bool properties_match(const std::optional<json>& properties, const json& filter) {
    if (!filter.is_object() || filter.empty()) return true;
    if (!properties || !properties->is_object()) return false;
    for (const auto& [key, value] : filter.items()) {
        auto it = properties->find(key);
        if (it == properties->end() || !same_value(*it, value)) return false;
    }
    return true;
}

std::expected<json, RuntimeError> handle_search(const Runtime& runtime, std::string_view namespace_, const json& params,
                                                const RegisteredKinds& kinds) {
    auto p = read_record(kSearchSpec, params);
    if (!p) return std::unexpected(search_invalid("bad params: " + p.error()));
    if (auto ok = check_query_length(*p->text(1)); !ok) return std::unexpected(ok.error());
    // Defaults to 10 and caps at 100, so a request for 500 is served as 100 without an error.
    const std::uint32_t limit = std::min<std::uint32_t>(p->u32(2).value_or(10), 100);
    auto kind = parse_kind_param(*p->text(0), kinds);
    if (!kind) return std::unexpected(kind.error());
    // A negative min_score is raised to 0, so hits with negative scores are never returned.
    const double floor = std::max(0.0, p->f64(9).value_or(0.0));
    using S = KindParam::Substrate;
    switch (kind->substrate) {
        case S::Edge:
            return std::unexpected(search_invalid(
                "search does not support kind=edge \u2014 use `list(kind=\"edge\", ...)` for edge browsing"));
        case S::Event:
            return std::unexpected(search_invalid(
                "search does not support kind=event \u2014 use `list(kind=\"event\", ...)` for event browsing"));
        case S::Proposal:
            return std::unexpected(search_invalid(
                "search does not support kind=proposal \u2014 use `list(kind=\"proposal\", ...)` for proposal "
                "browsing"));
        case S::Entity: return search_entities(runtime, namespace_, *p, *kind, kinds, limit, floor);
        case S::Note: break;
    }
    return search_notes(runtime, namespace_, *p, *kind, kinds, limit, floor);
}

}  // namespace vantu::kg
