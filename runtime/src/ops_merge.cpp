// Entity and note merges: the transaction on the writer connection that
// rewrites the survivor, moves the loser's edges and refreshes the text rows,
// and what follows the commit (re-indexing, the event).

#include "vantu/runtime/ops_merge.hpp"

#include <algorithm>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "ops_stores.hpp"
#include "vantu/runtime/embedder_registry.hpp"
#include "vantu/runtime/link_rules.hpp"
#include "vantu/runtime/operations.hpp"
#include "vantu/runtime/ops_update.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/storage/entity_store.hpp"
#include "vantu/storage/graph_store.hpp"
#include "vantu/storage/note_store.hpp"
#include "vantu/storage/text_search.hpp"
#include "vantu/storage/vector_store.hpp"
#include "vantu/types/event.hpp"
#include "vantu/types/json_read.hpp"
#include "vantu/types/try.hpp"
#include "vantu/types/text.hpp"

namespace vantu {

// Merges two records of the same kind into one survivor, for entities and for notes. merge_entity
// and merge_notes first read both records and compute the survivor's vector outside the
// transaction, then open a write unit. Inside it the merge_*_in_unit functions read both rows
// again, build the survivor from the two, write it, and pass a text document to
// move_merged_record, which shifts edges and drops the loser's search rows. The loser is marked as
// merged after that, and the new vector is written from the survivor handed back. The entity path
// also appends an event in the same unit.
nlohmann::json merge_outcome_json(const MergeOutcome& o) {
    return nlohmann::json{{"kept_id", format_uuid(o.kept_id)}, {"removed_id", format_uuid(o.removed_id)},
                          {"edges_rewired", o.edges_rewired},  {"properties_merged", o.properties_merged},
                          {"tags_unioned", o.tags_unioned},    {"content_appended", o.content_appended}};
}

// The spelling that merge_entity puts under "policy" in its event payload. It differs from
// history_name, which spells the same strategy for a note's stored history, so the two are not
// interchangeable.
std::string_view merge_strategy_name(MergeStrategy strategy) {
    switch (strategy) {
        case MergeStrategy::PreferInto: return "prefer_into";
        case MergeStrategy::PreferFrom: return "prefer_from";
        case MergeStrategy::Union: return "union";
    }
    // Reached only by a value outside the enumerators, which is then reported like PreferInto.
    return "prefer_into";
}

// Unions the tags while keeping order: the survivor's list stays as it is and the loser's new tags
// follow in their own order. The second value counts only the tags that were added. For survivor
// [a, b] and loser [b, c, c] the result is [a, b, c] with a count of 1.
std::pair<std::vector<std::string>, std::uint64_t> merge_tags(const std::vector<std::string>& survivor,
                                                              const std::vector<std::string>& loser) {
    std::vector<std::string> tags = survivor;
    std::set<std::string> seen(survivor.begin(), survivor.end());
    std::uint64_t added = 0;
    // The insert both tests and records a tag, so a tag that the loser holds twice is added and
    // counted once.
    for (const std::string& tag : loser)
        if (seen.insert(tag).second) {
            tags.push_back(tag);
            ++added;
        }
    return {std::move(tags), added};
}

// Returns a copy of the properties with one more record of a merge under "_merge_history". Earlier
// entries stay in front, so an array with two entries becomes one with three, the newest last.
// Without properties the result is an object that holds just the history.
nlohmann::json append_merge_history(const std::optional<nlohmann::json>& properties, nlohmann::json entry) {
    nlohmann::json out = nlohmann::json::object();
    // The history needs an object to live in. An object is copied as it stands, while any other
    // JSON value is kept under "_value": properties of 5 become {"_value": 5} before the history
    // is added.
    if (properties && properties->is_object())
        out = *properties;
    else if (properties)
        out["_value"] = *properties;
    auto history = out.find("_merge_history");
    if (history == out.end())
        out["_merge_history"] = nlohmann::json::array({std::move(entry)});
    else if (history->is_array())
        history->push_back(std::move(entry));
    return out;
}

namespace {

TextTime merge_text_time(std::int64_t micros) { return TextTime(std::chrono::microseconds(micros)); }

// The live entity `id` of namespace `ns`, read through the unit's store.
std::expected<Entity, RuntimeError> live_entity_for_merge(EntityStore& store, std::string_view ns, const Uuid& id) {
    // Two layers are checked: the outer one carries a failed read, the inner one is empty when no
    // row has this id. They give different errors, and the namespace can be compared only after
    // both have passed.
    auto found = store.get_entity(id);
    if (!found) return std::unexpected(RuntimeError(std::move(found.error())));
    if (!*found)
        return std::unexpected(
            RuntimeError(DbError::invalid_data(fmt::format("entity {} not found", format_uuid(id)))));
    if ((*found)->namespace_ != ns)
        return std::unexpected(RuntimeError(DbError::invalid_data(
            fmt::format("entity {} belongs to namespace '{}', not '{}'", format_uuid(id), (*found)->namespace_, ns))));
    return std::move(**found);
}

// The survivor's name and description after merging `l` into `s`.
std::pair<std::string, std::optional<std::string>> merged_entity_text(const Entity& s, const Entity& l,
                                                                      MergeStrategy strategy) {
    // Only PreferFrom takes the loser's name; Union keeps the survivor's, since a record has a
    // single name and the two cannot be combined.
    std::string name = strategy == MergeStrategy::PreferFrom ? l.name : s.name;
    std::optional<std::string> description;
    // The cases differ in what counts as missing. With an empty survivor description and "x" on
    // the loser, PreferInto keeps the empty text because it is set, while Union treats empty as
    // missing and takes "x". PreferFrom falls back to the survivor only when the loser has no
    // description at all.
    switch (strategy) {
        case MergeStrategy::PreferInto: description = s.description ? s.description : l.description; break;
        case MergeStrategy::PreferFrom: description = l.description ? l.description : s.description; break;
        case MergeStrategy::Union:
            description = (s.description && !s.description->empty()) ? s.description : l.description;
            break;
    }
    return {std::move(name), std::move(description)};
}

// The stores a merge writes, bound to the unit's transaction.
struct MergeStores {
    std::shared_ptr<GraphStore> graph;
    std::shared_ptr<TextSearch> text;
    std::vector<std::shared_ptr<VectorStore>> vectors;
};

// Opens the graph, text and vector stores of the merge on `tx`; the vector
// stores are those of the primary model and of every registered model, from
// which the loser's vectors go.
std::expected<MergeStores, RuntimeError> merge_stores(const Runtime& tx, std::string_view ns, bool notes) {
    MergeStores out;
    VANTU_LET(graph, ops::graph_store(tx, ns));
    out.graph = std::move(graph);
    // The flag picks the text index: notes and entities have separate ones, and the loser's text
    // row has to be deleted from the one that holds it.
    VANTU_LET(text, notes ? tx.note_text_store(ns) : tx.entity_text_store(ns));
    out.text = std::move(text);
    std::vector<std::string> models;
    // The configured model goes in first and registered models are added only if not yet listed. A
    // default model that is also registered thus yields one store, and the loser's vector is
    // deleted from it once.
    if (tx.config().embedding_model) models.push_back(tx.default_model_name());
    for (const std::string& model : tx.registered_embedding_models())
        if (std::find(models.begin(), models.end(), model) == models.end()) models.push_back(model);
    for (const std::string& model : models) {
        VANTU_LET(store, tx.vector_store_for_model_name(ns, model));
        out.vectors.push_back(std::move(store));
    }
    return out;
}

// Moves the loser's edges, replaces the survivor's text row and removes the
// loser's text row and vectors.
std::expected<std::uint64_t, RuntimeError> move_merged_record(const MergeStores& stores, const TextDocument& survivor,
                                                              const Uuid& loser) {
    // The survivor's id is taken from the document, so subject_id must be set before this call.
    // The returned count becomes edges_rewired in the outcome.
    VANTU_LET(rewired, stores.graph->repoint_edges(loser, survivor.subject_id));
    VANTU_TRY(stores.text->fts_upsert(survivor));
    VANTU_TRY(stores.text->fts_delete(survivor.namespace_, loser));
    // Only the loser's vectors are handled here. The survivor's vector is written later by the
    // caller, once this function's steps have succeeded.
    for (const auto& vectors : stores.vectors) VANTU_TRY(vectors->vec_delete(loser));
    return rewired;
}

// Carries the merged row out beside the outcome, because merge_entity needs its final name and
// description to index exactly what was written.
struct EntityMergeResult {
    MergeOutcome outcome;
    Entity survivor;
};

// Does the row work of an entity merge on the transaction's runtime. Both entities are read again
// here instead of being passed in, since they may have changed after merge_entity read them. The
// event id comes from the caller because the loser's row has to name an event that is appended
// later in the same unit.
std::expected<EntityMergeResult, RuntimeError> merge_entities_in_unit(const Runtime& tx, std::string_view ns,
                                                                      const Uuid& into_id, const Uuid& from_id,
                                                                      MergeStrategy strategy, const Uuid& event_id,
                                                                      bool dry_run) {
    VANTU_LET(entities, tx.entity_store(ns));
    VANTU_LET(s, live_entity_for_merge(*entities, ns, into_id));
    VANTU_LET(l, live_entity_for_merge(*entities, ns, from_id));

    EntityMergeResult r;
    r.outcome.kept_id = into_id;
    r.outcome.removed_id = from_id;
    Entity& e = r.survivor;
    // Starting from a full copy of the survivor keeps each field that the merge does not set
    // below, such as its kind.
    e = s;
    auto [props, merged] = merge_property_maps(s.properties, l.properties, strategy);
    e.properties = std::move(props);
    r.outcome.properties_merged = merged;
    std::tie(e.name, e.description) = merged_entity_text(s, l, strategy);
    auto [tags, added] = merge_tags(s.tags, l.tags);
    e.tags = std::move(tags);
    r.outcome.tags_unioned = added;
    // One timestamp serves the survivor's row, its text row and the loser's mark, so the three
    // agree on when the merge took place.
    const std::int64_t now = now_micros();
    e.updated_at = now;
    // The row is written back as a live one, so marks of a deletion or an earlier merge are
    // cleared before the upsert.
    e.deleted_at.reset();
    e.merged_into.reset();
    e.merge_event_id.reset();
    // A dry run stops before the first write in this function. The counts for properties and tags
    // are already real, but edges_rewired has not been set, as edges are counted only by moving
    // them.
    if (dry_run) return r;

    // The stores are opened before the first write, so a store that cannot be opened ends the
    // merge with no row touched.
    VANTU_LET(stores, merge_stores(tx, ns, false));
    VANTU_TRY(entities->upsert_entity(e));
    TextDocument doc;
    doc.subject_id = into_id;
    doc.kind = SubstrateKind::Entity;
    doc.title = e.name;
    // The body comes from the same helper that builds the text for the vector, so text search and
    // vector search see the same wording.
    doc.body = entity_body_text(e.name, e.description);
    doc.tags = e.tags;
    doc.namespace_ = std::string(ns);
    doc.metadata = e.properties;
    doc.updated_at = merge_text_time(now);
    VANTU_LET(rewired, move_merged_record(stores, doc, from_id));
    r.outcome.edges_rewired = rewired;
    VANTU_TRY(entities->mark_merged(from_id, into_id, event_id, now));
    return r;
}

// The spelling stored in a note's "_merge_history". These strings stay in saved properties, so a
// changed name would leave old and new entries that differ for the same strategy.
std::string_view history_name(MergeStrategy s) {
    switch (s) {
        case MergeStrategy::PreferInto: return "PreferInto";
        case MergeStrategy::PreferFrom: return "PreferFrom";
        case MergeStrategy::Union: return "Union";
    }
    return "PreferInto";
}

// The same for the content strategy, which is recorded next to the property strategy since a note
// merge chooses the two independently.
std::string_view history_name(ContentStrategy s) {
    switch (s) {
        case ContentStrategy::Append: return "Append";
        case ContentStrategy::PreferInto: return "PreferInto";
        case ContentStrategy::PreferFrom: return "PreferFrom";
    }
    return "Append";
}

// Returns the greater of two optional values, or the one that is set, or nothing when neither is.
// For 0.3 and 0.8 the result is 0.8; for nothing and 0.8 it is 0.8 too.
template <class T>
std::optional<T> larger(const std::optional<T>& a, const std::optional<T>& b) {
    if (a && b) return std::max(*a, *b);
    return a ? a : b;
}

// The survivor's content after merging `l` into `s`, and whether the loser's
// content was appended.
std::pair<std::string, bool> merged_note_content(const Note& s, const Note& l, ContentStrategy content) {
    switch (content) {
        case ContentStrategy::Append:
            // An empty loser adds nothing, so the separator is left out and the flag stays false.
            // Otherwise "A" and "B" become A, a blank line, three dashes, a blank line, and B,
            // with the flag true.
            if (l.content.empty()) return {s.content, false};
            return {s.content + "\n\n---\n\n" + l.content, true};
        // Both preferences take one side's content whole, even when it is empty, and report false
        // because nothing was joined.
        case ContentStrategy::PreferInto: return {s.content, false};
        case ContentStrategy::PreferFrom: return {l.content, false};
    }
    return {s.content, false};
}

// Carries the merged note out beside the outcome, so that merge_notes can index the content that
// was really written.
struct NoteMergeResult {
    MergeOutcome outcome;
    Note survivor;
};

// The live note `id` of namespace `ns`, read through the unit's store.
std::expected<Note, RuntimeError> live_note_here(NoteStore& store, std::string_view ns, const Uuid& id) {
    auto note = store.get_note(id);
    if (!note) return std::unexpected(RuntimeError(note.error()));
    // A missing note and a deleted one give the same error. The deletion check has to be made here
    // because the store can return a row whose deleted_at is set.
    if (!*note || (*note)->deleted_at) return std::unexpected(RuntimeError::not_found("not found in this namespace"));
    if (auto ok = check_same_namespace((*note)->namespace_, ns); !ok) return std::unexpected(std::move(ok.error()));
    return std::move(**note);
}

// Does the row work of a note merge on the transaction's runtime, in the same order as for
// entities: read again, build, stop if dry, then write. The property strategy also decides the
// name, while the content has a strategy of its own.
std::expected<NoteMergeResult, RuntimeError> merge_notes_in_unit(const Runtime& tx, std::string_view ns,
                                                                 const Uuid& into_id, const Uuid& from_id,
                                                                 MergeStrategy strategy, ContentStrategy content,
                                                                 bool dry_run) {
    VANTU_LET(notes, tx.note_store(ns));
    VANTU_LET(s, live_note_here(*notes, ns, into_id));
    VANTU_LET(l, live_note_here(*notes, ns, from_id));
    // Checked on the rows read inside the unit, so the kinds compared are those of the notes being
    // merged.
    if (s.kind != l.kind)
        return std::unexpected(RuntimeError(
            DbError::invalid_data(fmt::format("cannot merge notes of different kinds: {} vs {}", s.kind, l.kind))));
    const std::int64_t now = now_micros();

    NoteMergeResult r;
    r.outcome.kept_id = into_id;
    r.outcome.removed_id = from_id;
    Note& n = r.survivor;
    n = s;
    std::tie(n.content, r.outcome.content_appended) = merged_note_content(s, l, content);
    // A missing name on the preferred side falls back to the other one. Union acts like PreferInto
    // here, as a note has one name.
    if (strategy == MergeStrategy::PreferFrom)
        n.name = l.name ? l.name : s.name;
    else
        n.name = s.name ? s.name : l.name;
    auto [props, merged] = merge_property_maps(s.properties, l.properties, strategy);
    r.outcome.properties_merged = merged;
    // The entry is added after the property maps are merged, so it lands on the combined history
    // and is not part of the properties_merged count.
    n.properties = append_merge_history(props, nlohmann::json{{"merged_from", format_uuid(from_id)},
                                                              {"merged_at", now},
                                                              {"strategy", history_name(strategy)},
                                                              {"content_strategy", history_name(content)}});
    n.salience = larger(s.salience, l.salience);
    n.expires_at = larger(s.expires_at, l.expires_at);
    n.updated_at = now;
    if (dry_run) return r;

    // From here on the function writes; a dry run has already returned with the merged note and
    // without an edge count.
    VANTU_LET(stores, merge_stores(tx, ns, true));
    VANTU_TRY(notes->upsert_note(n));
    TextDocument doc;
    doc.subject_id = into_id;
    doc.kind = SubstrateKind::Note;
    doc.title = n.name;
    doc.body = n.content;
    doc.namespace_ = std::string(ns);
    doc.metadata = n.properties;
    doc.updated_at = merge_text_time(now);
    VANTU_LET(rewired, move_merged_record(stores, doc, from_id));
    r.outcome.edges_rewired = rewired;
    VANTU_TRY(notes->mark_merged(from_id, now));
    return r;
}

}  // namespace

std::expected<MergeOutcome, RuntimeError> merge_entity(const Runtime& rt, std::string_view ns, const Uuid& into,
                                                       const Uuid& from, MergeStrategy strategy, bool dry_run) {
    // Merging a record into itself has to be stopped early: the later steps would delete the text
    // row just written and mark the survivor itself as merged.
    if (into == from) return std::unexpected(RuntimeError::invalid_input("cannot merge an entity into itself"));
    auto survivor = get_entity(rt, ns, into);
    if (!survivor) return std::unexpected(std::move(survivor.error()));
    auto loser = get_entity(rt, ns, from);
    if (!loser) return std::unexpected(std::move(loser.error()));
    // Checked before any embedding is computed, so a mismatched pair costs two reads and nothing
    // more.
    if (survivor->kind != loser->kind)
        return std::unexpected(RuntimeError::invalid_input(fmt::format(
            "cannot merge entities of different kinds: into={} ({}), from={} ({}); merge requires both entities to "
            "share the same kind",
            format_uuid(into), survivor->kind, format_uuid(from), loser->kind)));

    // The survivor's vector is computed before the unit opens, from the
    // records as read now; the unit embeds again only when they changed.
    const bool reindex = !dry_run && rt.config().embedding_model;
    PreparedIndex prepared;
    if (reindex) {
        // The unit derives its text through the same two helpers, so for unchanged records it
        // arrives at the same string and the prepared vector can be used. Changing how the text is
        // built in one place only would break that match.
        auto [name, description] = merged_entity_text(*survivor, *loser, strategy);
        prepared.text = entity_body_text(name, description);
        auto vector = prepare_index_vector(rt, prepared.text);
        if (!vector) return std::unexpected(std::move(vector.error()));
        prepared.vector = std::move(*vector);
    }

    // The rows, the text rows, the vectors and the event are one unit; the
    // loser's `merge_event_id` names the event.
    Event event = new_event(std::string(ns), "merge", EventKind::EntityMerged, SubstrateKind::Entity);
    return rt.write_unit([&](const Runtime& tx) -> std::expected<MergeOutcome, RuntimeError> {
        auto result = merge_entities_in_unit(tx, ns, into, from, strategy, event.id, dry_run);
        if (!result) return std::unexpected(std::move(result.error()));

        if (reindex) {
            const Entity& kept = result->survivor;
            // The text is rebuilt from the row that the unit wrote. The prepared pair is moved in,
            // since it is needed only this once.
            auto vector = index_vector_for(tx, entity_body_text(kept.name, kept.description), std::move(prepared));
            if (!vector) return std::unexpected(std::move(vector.error()));
            if (auto ok = write_entity_index(tx, ns, kept, std::move(*vector)); !ok)
                return std::unexpected(std::move(ok.error()));
        }

        auto events = ops::event_store(tx, ns);
        if (!events) return std::unexpected(std::move(events.error()));
        event.target_id = into;
        // The payload can be filled only now, as the number of moved edges is known after the
        // merge has run.
        event.payload = nlohmann::json{{"into_id", format_uuid(into)},
                                       {"from_id", format_uuid(from)},
                                       {"policy", std::string(merge_strategy_name(strategy))},
                                       {"edges_rewired", result->outcome.edges_rewired}};
        if (auto appended = (*events)->append_event(event); !appended)
            return std::unexpected(
                RuntimeError::internal("merge_entity: event store write failed: " + appended.error().to_string()));
        return result->outcome;
    });
}

// Follows the same two phases as merge_entity, with the content strategy as an extra input. The
// kinds are compared inside the unit, and no event is appended.
std::expected<MergeOutcome, RuntimeError> merge_notes(const Runtime& rt, std::string_view ns, const Uuid& into,
                                                      const Uuid& from, MergeStrategy strategy, ContentStrategy content,
                                                      bool dry_run) {
    if (into == from) return std::unexpected(RuntimeError::invalid_input("cannot merge a note into itself"));
    auto store = rt.note_store(ns);
    if (!store) return std::unexpected(std::move(store.error()));
    auto survivor = live_note_here(**store, ns, into);
    if (!survivor) return std::unexpected(std::move(survivor.error()));
    auto loser = live_note_here(**store, ns, from);
    if (!loser) return std::unexpected(std::move(loser.error()));

    // The survivor's vector is computed before the unit opens, from the notes
    // as read now; the unit embeds again only when they changed.
    const bool reindex = !dry_run && rt.config().embedding_model;
    PreparedIndex prepared;
    if (reindex) {
        // Only the content is embedded for a note, so a merge that changes just the name or the
        // properties gives the same text. The flag for appended content is dropped here; the unit
        // works it out again.
        prepared.text = merged_note_content(*survivor, *loser, content).first;
        auto vector = prepare_index_vector(rt, prepared.text);
        if (!vector) return std::unexpected(std::move(vector.error()));
        prepared.vector = std::move(*vector);
    }

    // The rows, the text rows and the vectors are one unit.
    return rt.write_unit([&](const Runtime& tx) -> std::expected<MergeOutcome, RuntimeError> {
        auto result = merge_notes_in_unit(tx, ns, into, from, strategy, content, dry_run);
        if (!result) return std::unexpected(std::move(result.error()));
        if (reindex) {
            const Note& kept = result->survivor;
            // Uses the content of the note written in this unit, which differs from the prepared
            // text if either note was edited in between.
            auto vector = index_vector_for(tx, kept.content, std::move(prepared));
            if (!vector) return std::unexpected(std::move(vector.error()));
            if (auto ok = write_note_index(tx, ns, kept, std::move(*vector)); !ok)
                return std::unexpected(std::move(ok.error()));
        }
        return result->outcome;
    });
}

}  // namespace vantu
