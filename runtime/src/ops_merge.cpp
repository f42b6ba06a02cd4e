// Entity and note merges: the transaction on the writer connection that
// rewrites the survivor, moves the loser's edges and refreshes the text rows,
// and what follows the commit (re-indexing, the event).

#include "vantu/runtime/ops_merge.hpp"

#include <algorithm>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "ops_stores.hpp"
#include "ops_tx.hpp"
#include "vantu/db/schema.hpp"
#include "vantu/db/sqlite_fts_store.hpp"
#include "vantu/runtime/embedder_registry.hpp"
#include "vantu/runtime/link_rules.hpp"
#include "vantu/runtime/operations.hpp"
#include "vantu/runtime/ops_update.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/storage/note_store.hpp"
#include "vantu/storage/vector_store.hpp"
#include "vantu/types/event.hpp"
#include "vantu/types/json_read.hpp"
#include "vantu/types/text.hpp"

namespace vantu {

nlohmann::json merge_outcome_json(const MergeOutcome& o) {
    return nlohmann::json{{"kept_id", format_uuid(o.kept_id)}, {"removed_id", format_uuid(o.removed_id)},
                          {"edges_rewired", o.edges_rewired},  {"properties_merged", o.properties_merged},
                          {"tags_unioned", o.tags_unioned},    {"content_appended", o.content_appended}};
}

std::string_view merge_strategy_name(MergeStrategy strategy) {
    switch (strategy) {
        case MergeStrategy::PreferInto: return "prefer_into";
        case MergeStrategy::PreferFrom: return "prefer_from";
        case MergeStrategy::Union: return "union";
    }
    return "prefer_into";
}

std::pair<std::vector<std::string>, std::uint64_t> merge_tags(const std::vector<std::string>& survivor,
                                                              const std::vector<std::string>& loser) {
    std::vector<std::string> tags = survivor;
    std::set<std::string> seen(survivor.begin(), survivor.end());
    std::uint64_t added = 0;
    for (const std::string& tag : loser)
        if (seen.insert(tag).second) {
            tags.push_back(tag);
            ++added;
        }
    return {std::move(tags), added};
}

nlohmann::json append_merge_history(const std::optional<nlohmann::json>& properties, nlohmann::json entry) {
    nlohmann::json out = nlohmann::json::object();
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

using ops::execute;
using ops::query_all;

SqlValue txt(std::string v) { return SqlValue::text(std::move(v)); }

DbError db_error(const ErrorSource& e) { return DbError::invalid_data(e.to_string()); }

struct EdgeRow {
    std::string id, source_id, target_id, relation;
    double weight = 0.0;
    bool deleted = false;
    std::optional<std::string> target_backend, metadata;
};

std::expected<std::vector<EdgeRow>, DbError> edges_touching(sqlite3* db, std::string_view ns, const std::string& id) {
    std::vector<EdgeRow> out;
    std::set<std::string> seen;
    for (const char* column : {"source_id", "target_id"}) {
        auto rows = query_all(db, {fmt::format("SELECT id, source_id, target_id, relation, weight, deleted_at, "
                                               "target_backend, metadata FROM graph_edges WHERE namespace = ?1 "
                                               "AND {} = ?2",
                                               column),
                                   {txt(std::string(ns)), txt(id)}});
        if (!rows) return std::unexpected(std::move(rows.error()));
        for (const SqlRow& r : *rows) {
            const std::string* eid = r[0].as_text();
            const std::string* src = r[1].as_text();
            const std::string* dst = r[2].as_text();
            const std::string* rel = r[3].as_text();
            if (!eid || !src || !dst || !rel) return std::unexpected(DbError::invalid_data("malformed edge row"));
            if (!seen.insert(*eid).second) continue;
            EdgeRow e{*eid, *src, *dst, *rel};
            if (const double* w = r[4].as_float())
                e.weight = *w;
            else if (const std::int64_t* wi = r[4].as_integer())
                e.weight = static_cast<double>(*wi);
            e.deleted = !r[5].is_null();
            if (const std::string* t = r[6].as_text()) e.target_backend = *t;
            if (const std::string* m = r[7].as_text()) e.metadata = *m;
            out.push_back(std::move(e));
        }
    }
    return out;
}

std::expected<void, DbError> delete_edge_row(sqlite3* db, std::string_view ns, const std::string& id) {
    auto done =
        execute(db, {"DELETE FROM graph_edges WHERE namespace = ?1 AND id = ?2", {txt(std::string(ns)), txt(id)}});
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
}

// Moves the loser's edges onto the survivor. Loops are removed together with
// the edges annotating them; an edge that collides with one the survivor
// already has is removed and its annotations move to that edge, which takes
// its values and is live again only when the moving edge was live.
std::expected<std::uint64_t, DbError> repoint_edges(sqlite3* db, std::string_view ns, const std::string& loser,
                                                    const std::string& survivor, const std::vector<EdgeRow>& edges) {
    const std::string n(ns);
    std::uint64_t rewired = 0;
    for (const EdgeRow& e : edges) {
        std::string source = e.source_id == loser ? survivor : e.source_id;
        std::string target = e.target_id == loser ? survivor : e.target_id;
        if (auto rel = edge_relation_from_str(e.relation);
            rel && (*rel == EdgeRelation::CompetesWith || *rel == EdgeRelation::ComposedWith) && target < source)
            std::swap(source, target);
        if (source == target) {
            auto annotations = execute(db, {"DELETE FROM graph_edges WHERE namespace = ?1 AND relation = ?2 AND "
                                            "target_id = ?3",
                                            {txt(n), txt(std::string(as_str(EdgeRelation::Annotates))), txt(e.id)}});
            if (!annotations) return std::unexpected(std::move(annotations.error()));
            if (auto ok = delete_edge_row(db, ns, e.id); !ok) return std::unexpected(std::move(ok.error()));
            continue;
        }
        const std::int64_t t = now_micros();
        auto dup = query_all(db, {"SELECT id FROM graph_edges WHERE namespace = ?1 AND source_id = ?2 AND "
                                  "target_id = ?3 AND relation = ?4 AND id != ?5",
                                  {txt(n), txt(source), txt(target), txt(e.relation), txt(e.id)}});
        if (!dup) return std::unexpected(std::move(dup.error()));
        if (dup->empty()) {
            auto moved = execute(db, {"UPDATE graph_edges SET source_id = ?1, target_id = ?2, updated_at = ?3 "
                                      "WHERE namespace = ?4 AND id = ?5",
                                      {txt(source), txt(target), SqlValue::integer(t), txt(n), txt(e.id)}});
            if (!moved) return std::unexpected(std::move(moved.error()));
            if (*moved > 0) ++rewired;
            continue;
        }
        const std::string* kept = dup->front()[0].as_text();
        if (!kept) return std::unexpected(DbError::invalid_data("graph_edges.id is not text"));
        const std::string d = *kept;
        if (auto ok = delete_edge_row(db, ns, e.id); !ok) return std::unexpected(std::move(ok.error()));
        if (auto ok = ops::move_annotations(db, ns, e.id, d, t); !ok) return std::unexpected(std::move(ok.error()));
        if (e.deleted) continue;  // a deleted edge never overwrites or revives the survivor's
        auto updated =
            execute(db, {"UPDATE graph_edges SET weight = ?1, updated_at = ?2, deleted_at = NULL, "
                         "target_backend = ?3, metadata = ?4 WHERE namespace = ?5 AND id = ?6",
                         {SqlValue::real(e.weight), SqlValue::integer(t), ops::text_or_null(e.target_backend),
                          ops::text_or_null(e.metadata), txt(n), txt(d)}});
        if (!updated) return std::unexpected(std::move(updated.error()));
        if (*updated > 0) ++rewired;
    }
    return rewired;
}

// Replaces the survivor's text row and removes the loser's.
std::expected<void, DbError> refresh_text_rows(sqlite3* db, const std::string& table, const TextDocument& doc,
                                               const std::string& loser) {
    const std::string survivor = format_uuid(doc.subject_id);
    if (auto r = fts_remove_document_rows(db, table, doc.namespace_, survivor); !r)
        return std::unexpected(db_error(r.error()));
    if (auto r = fts_insert_document_row(db, table, doc); !r) return std::unexpected(db_error(r.error()));
    if (auto r = fts_remove_document_rows(db, table, doc.namespace_, loser); !r)
        return std::unexpected(db_error(r.error()));
    return {};
}

// Removes the record's vectors from every given vector table.
std::expected<void, DbError> delete_vectors(sqlite3* db, const std::vector<std::string>& tables, std::string_view ns,
                                            const std::string& id) {
    for (const std::string& table : tables) {
        auto done = execute(db, {"DELETE FROM " + table + " WHERE subject_id = ?1 AND namespace = ?2",
                                 {txt(id), txt(std::string(ns))}});
        if (!done) return std::unexpected(std::move(done.error()));
    }
    return {};
}

TextTime text_time(std::int64_t micros) { return TextTime(std::chrono::microseconds(micros)); }

std::expected<Entity, DbError> load_entity_row(sqlite3* db, const std::string& id, std::string_view ns) {
    auto rows = query_all(
        db, {fmt::format("SELECT {} FROM entities WHERE id = ?1 AND deleted_at IS NULL", ops::kEntityRowColumns),
             {txt(id)}});
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty()) return std::unexpected(DbError::invalid_data(fmt::format("entity {} not found", id)));
    auto e = ops::entity_from_row(rows->front());
    if (!e) return std::unexpected(std::move(e.error()));
    if (e->namespace_ != ns)
        return std::unexpected(
            DbError::invalid_data(fmt::format("entity {} belongs to namespace '{}', not '{}'", id, e->namespace_, ns)));
    return e;
}

// The survivor's name and description after merging `l` into `s`.
std::pair<std::string, std::optional<std::string>> merged_entity_text(const Entity& s, const Entity& l,
                                                                      MergeStrategy strategy) {
    std::string name = strategy == MergeStrategy::PreferFrom ? l.name : s.name;
    std::optional<std::string> description;
    switch (strategy) {
        case MergeStrategy::PreferInto: description = s.description ? s.description : l.description; break;
        case MergeStrategy::PreferFrom: description = l.description ? l.description : s.description; break;
        case MergeStrategy::Union:
            description = (s.description && !s.description->empty()) ? s.description : l.description;
            break;
    }
    return {std::move(name), std::move(description)};
}

struct EntityTxResult {
    MergeOutcome outcome;
    Entity survivor;
};

std::expected<EntityTxResult, DbError> merge_entities_tx(sqlite3* db, std::string_view ns,
                                                         const std::string& text_table,
                                                         const std::vector<std::string>& vec_tables,
                                                         const Uuid& into_id, const Uuid& from_id,
                                                         MergeStrategy strategy, bool dry_run) {
    const std::string into = format_uuid(into_id), from = format_uuid(from_id);
    auto s = load_entity_row(db, into, ns);
    if (!s) return std::unexpected(std::move(s.error()));
    auto l = load_entity_row(db, from, ns);
    if (!l) return std::unexpected(std::move(l.error()));
    auto edges = edges_touching(db, ns, from);
    if (!edges) return std::unexpected(std::move(edges.error()));

    EntityTxResult r;
    r.outcome.kept_id = into_id;
    r.outcome.removed_id = from_id;
    Entity& e = r.survivor;
    e = *s;
    auto [props, merged] = merge_property_maps(s->properties, l->properties, strategy);
    e.properties = std::move(props);
    r.outcome.properties_merged = merged;
    std::tie(e.name, e.description) = merged_entity_text(*s, *l, strategy);
    auto [tags, added] = merge_tags(s->tags, l->tags);
    e.tags = std::move(tags);
    r.outcome.tags_unioned = added;
    const std::int64_t now = now_micros();
    e.updated_at = now;
    e.merged_into.reset();
    e.merge_event_id.reset();
    if (dry_run) return r;

    auto rewired = repoint_edges(db, ns, from, into, *edges);
    if (!rewired) return std::unexpected(std::move(rewired.error()));
    r.outcome.edges_rewired = *rewired;

    nlohmann::json tags_json = e.tags;
    auto written = execute(
        db, {"INSERT OR REPLACE INTO entities (id, namespace, kind, entity_type, name, description, properties, tags, "
             "created_at, updated_at, deleted_at, merged_into, merge_event_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
             "?9, ?10, NULL, NULL, NULL)",
             {txt(into), txt(e.namespace_), txt(e.kind), ops::text_or_null(e.entity_type), txt(e.name),
              ops::text_or_null(e.description), ops::json_or_null(e.properties), txt(tags_json.dump()),
              SqlValue::integer(e.created_at), SqlValue::integer(now)}});
    if (!written) return std::unexpected(std::move(written.error()));

    TextDocument doc;
    doc.subject_id = into_id;
    doc.kind = SubstrateKind::Entity;
    doc.title = e.name;
    doc.body = entity_body_text(e.name, e.description);
    doc.tags = e.tags;
    doc.namespace_ = std::string(ns);
    doc.metadata = e.properties;
    doc.updated_at = text_time(now);
    if (auto ok = refresh_text_rows(db, text_table, doc, from); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = delete_vectors(db, vec_tables, ns, from); !ok) return std::unexpected(std::move(ok.error()));

    auto marked = execute(
        db, {"UPDATE entities SET deleted_at = ?1, merged_into = ?2, merge_event_id = ?3, "
             "updated_at = ?1 WHERE namespace = ?4 AND id = ?5 AND deleted_at IS NULL",
             {SqlValue::integer(now), txt(into), txt(format_uuid(new_uuid_v4())), txt(std::string(ns)), txt(from)}});
    if (!marked) return std::unexpected(std::move(marked.error()));
    return r;
}

std::optional<double> real_of(const SqlValue& v) {
    if (const double* d = v.as_float()) return *d;
    if (const std::int64_t* i = v.as_integer()) return static_cast<double>(*i);
    return std::nullopt;
}

std::optional<std::int64_t> int_of(const SqlValue& v) {
    if (const std::int64_t* i = v.as_integer()) return *i;
    return std::nullopt;
}

std::optional<std::string> text_of(const SqlValue& v) {
    if (const std::string* t = v.as_text()) return *t;
    return std::nullopt;
}

std::expected<Note, DbError> load_note_row(sqlite3* db, const std::string& id, std::string_view ns) {
    auto rows = query_all(db, {"SELECT id, namespace, kind, status, name, content, salience, decay_factor, expires_at, "
                               "properties, created_at, updated_at, deleted_at FROM notes WHERE id = ?1 AND "
                               "deleted_at IS NULL",
                               {txt(id)}});
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty()) return std::unexpected(DbError::invalid_data(fmt::format("note {} not found", id)));
    const SqlRow& r = rows->front();
    Note n;
    auto parsed = parse_uuid(text_of(r[0]).value_or(""));
    if (!parsed) return std::unexpected(DbError::invalid_data(fmt::format("note id {} is not an identifier", id)));
    n.id = *parsed;
    n.namespace_ = text_of(r[1]).value_or("");
    if (n.namespace_ != ns)
        return std::unexpected(
            DbError::invalid_data(fmt::format("note {} belongs to namespace '{}', not '{}'", id, n.namespace_, ns)));
    n.kind = text_of(r[2]).value_or("");
    n.status = text_of(r[3]).value_or("");
    n.name = text_of(r[4]);
    n.content = text_of(r[5]).value_or("");
    n.salience = real_of(r[6]);
    n.decay_factor = real_of(r[7]);
    n.expires_at = int_of(r[8]);
    if (auto props = text_of(r[9])) {
        auto value = read_json_or_discarded(*props);
        if (value.is_discarded())
            return std::unexpected(DbError::invalid_data(fmt::format("note {}: properties are not valid JSON", id)));
        n.properties = std::move(value);
    }
    n.created_at = int_of(r[10]).value_or(0);
    n.updated_at = int_of(r[11]).value_or(0);
    n.deleted_at = int_of(r[12]);
    return n;
}

std::string_view history_name(MergeStrategy s) {
    switch (s) {
        case MergeStrategy::PreferInto: return "PreferInto";
        case MergeStrategy::PreferFrom: return "PreferFrom";
        case MergeStrategy::Union: return "Union";
    }
    return "PreferInto";
}

std::string_view history_name(ContentStrategy s) {
    switch (s) {
        case ContentStrategy::Append: return "Append";
        case ContentStrategy::PreferInto: return "PreferInto";
        case ContentStrategy::PreferFrom: return "PreferFrom";
    }
    return "Append";
}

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
            if (l.content.empty()) return {s.content, false};
            return {s.content + "\n\n---\n\n" + l.content, true};
        case ContentStrategy::PreferInto: return {s.content, false};
        case ContentStrategy::PreferFrom: return {l.content, false};
    }
    return {s.content, false};
}

struct NoteTxResult {
    MergeOutcome outcome;
    Note survivor;
};

std::expected<NoteTxResult, DbError> merge_notes_tx(sqlite3* db, std::string_view ns, const std::string& text_table,
                                                    const std::vector<std::string>& vec_tables, const Uuid& into_id,
                                                    const Uuid& from_id, MergeStrategy strategy,
                                                    ContentStrategy content, bool dry_run) {
    const std::string into = format_uuid(into_id), from = format_uuid(from_id);
    auto s = load_note_row(db, into, ns);
    if (!s) return std::unexpected(std::move(s.error()));
    auto l = load_note_row(db, from, ns);
    if (!l) return std::unexpected(std::move(l.error()));
    if (s->kind != l->kind)
        return std::unexpected(
            DbError::invalid_data(fmt::format("cannot merge notes of different kinds: {} vs {}", s->kind, l->kind)));
    const std::int64_t now = now_micros();
    auto edges = edges_touching(db, ns, from);
    if (!edges) return std::unexpected(std::move(edges.error()));

    NoteTxResult r;
    r.outcome.kept_id = into_id;
    r.outcome.removed_id = from_id;
    Note& n = r.survivor;
    n = *s;
    std::tie(n.content, r.outcome.content_appended) = merged_note_content(*s, *l, content);
    if (strategy == MergeStrategy::PreferFrom)
        n.name = l->name ? l->name : s->name;
    else
        n.name = s->name ? s->name : l->name;
    auto [props, merged] = merge_property_maps(s->properties, l->properties, strategy);
    r.outcome.properties_merged = merged;
    n.properties = append_merge_history(props, nlohmann::json{{"merged_from", from},
                                                              {"merged_at", now},
                                                              {"strategy", history_name(strategy)},
                                                              {"content_strategy", history_name(content)}});
    n.salience = larger(s->salience, l->salience);
    n.expires_at = larger(s->expires_at, l->expires_at);
    n.updated_at = now;
    if (dry_run) return r;

    auto rewired = repoint_edges(db, ns, from, into, *edges);
    if (!rewired) return std::unexpected(std::move(rewired.error()));
    r.outcome.edges_rewired = *rewired;

    auto written = execute(
        db, {"INSERT OR REPLACE INTO notes (id, namespace, kind, status, name, content, salience, decay_factor, "
             "expires_at, properties, created_at, updated_at, deleted_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
             "?10, ?11, ?12, ?13)",
             {txt(into), txt(n.namespace_), txt(n.kind), txt(n.status), ops::text_or_null(n.name), txt(n.content),
              n.salience ? SqlValue::real(*n.salience) : SqlValue::null(),
              n.decay_factor ? SqlValue::real(*n.decay_factor) : SqlValue::null(),
              n.expires_at ? SqlValue::integer(*n.expires_at) : SqlValue::null(), ops::json_or_null(n.properties),
              SqlValue::integer(n.created_at), SqlValue::integer(now),
              n.deleted_at ? SqlValue::integer(*n.deleted_at) : SqlValue::null()}});
    if (!written) return std::unexpected(std::move(written.error()));

    TextDocument doc;
    doc.subject_id = into_id;
    doc.kind = SubstrateKind::Note;
    doc.title = n.name;
    doc.body = n.content;
    doc.namespace_ = std::string(ns);
    doc.metadata = n.properties;
    doc.updated_at = text_time(now);
    if (auto ok = refresh_text_rows(db, text_table, doc, from); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = delete_vectors(db, vec_tables, ns, from); !ok) return std::unexpected(std::move(ok.error()));

    auto marked = execute(db, {"UPDATE notes SET status = 'deleted', deleted_at = ?1, updated_at = ?1 WHERE "
                               "namespace = ?2 AND id = ?3 AND deleted_at IS NULL",
                               {SqlValue::integer(now), txt(std::string(ns)), txt(from)}});
    if (!marked) return std::unexpected(std::move(marked.error()));
    return r;
}

std::expected<Note, RuntimeError> live_note_here(NoteStore& store, std::string_view ns, const Uuid& id) {
    auto note = store.get_note(id);
    if (!note) return std::unexpected(RuntimeError(note.error()));
    if (!*note || (*note)->deleted_at) return std::unexpected(RuntimeError::not_found("not found in this namespace"));
    if (auto ok = check_same_namespace((*note)->namespace_, ns); !ok) return std::unexpected(std::move(ok.error()));
    return std::move(**note);
}

// Opening the stores creates the tables that the transaction writes; gives
// the vector tables of the primary model and of every registered model, from
// which the loser's vectors go.
std::expected<std::vector<std::string>, RuntimeError> open_merge_stores(const Runtime& rt, std::string_view ns,
                                                                        bool notes) {
    if (notes) {
        if (auto s = rt.note_store(ns); !s) return std::unexpected(std::move(s.error()));
    } else if (auto s = rt.entity_store(ns); !s) {
        return std::unexpected(std::move(s.error()));
    }
    if (auto s = ops::graph_store(rt, ns); !s) return std::unexpected(std::move(s.error()));
    auto text = notes ? rt.note_text_store(ns) : rt.entity_text_store(ns);
    if (!text) return std::unexpected(std::move(text.error()));
    std::vector<std::string> models;
    if (rt.config().embedding_model) {
        if (auto s = rt.vector_store_for(ns); !s) return std::unexpected(std::move(s.error()));
        models.push_back(rt.default_model_name());
    }
    for (const std::string& model : rt.registered_embedding_models()) {
        if (std::find(models.begin(), models.end(), model) != models.end()) continue;
        if (auto s = rt.vector_store_for_model_name(ns, model); !s) return std::unexpected(std::move(s.error()));
        models.push_back(model);
    }
    std::vector<std::string> tables;
    for (const std::string& model : models) tables.push_back("vec_" + vector_table_key(model));
    return tables;
}

}  // namespace

std::expected<MergeOutcome, RuntimeError> merge_entity(const Runtime& rt, std::string_view ns, const Uuid& into,
                                                       const Uuid& from, MergeStrategy strategy, bool dry_run) {
    if (into == from) return std::unexpected(RuntimeError::invalid_input("cannot merge an entity into itself"));
    auto survivor = get_entity(rt, ns, into);
    if (!survivor) return std::unexpected(std::move(survivor.error()));
    auto loser = get_entity(rt, ns, from);
    if (!loser) return std::unexpected(std::move(loser.error()));
    if (survivor->kind != loser->kind)
        return std::unexpected(RuntimeError::invalid_input(fmt::format(
            "cannot merge entities of different kinds: into={} ({}), from={} ({}); merge requires both entities to "
            "share the same kind",
            format_uuid(into), survivor->kind, format_uuid(from), loser->kind)));
    const std::string text_table = "fts_" + entities_text_table_key(ns);
    auto vec_tables = open_merge_stores(rt, ns, false);
    if (!vec_tables) return std::unexpected(std::move(vec_tables.error()));

    // The survivor's vector is computed before the unit opens, from the
    // records as read now; the unit embeds again only when they changed.
    const bool reindex = !dry_run && rt.config().embedding_model;
    PreparedIndex prepared;
    if (reindex) {
        auto [name, description] = merged_entity_text(*survivor, *loser, strategy);
        prepared.text = entity_body_text(name, description);
        auto vector = prepare_index_vector(rt, prepared.text);
        if (!vector) return std::unexpected(std::move(vector.error()));
        prepared.vector = std::move(*vector);
    }

    // The rows, the text rows, the vectors and the event are one unit.
    return rt.write_unit([&](const Runtime& tx) -> std::expected<MergeOutcome, RuntimeError> {
        auto result = ops::run_writer_tx(*tx.storage().pool, tx.scope(), [&](sqlite3* db) {
            return merge_entities_tx(db, ns, text_table, *vec_tables, into, from, strategy, dry_run);
        });
        if (!result) return std::unexpected(RuntimeError(std::move(result.error())));

        if (reindex) {
            const Entity& kept = result->survivor;
            auto vector = index_vector_for(tx, entity_body_text(kept.name, kept.description), std::move(prepared));
            if (!vector) return std::unexpected(std::move(vector.error()));
            if (auto ok = write_entity_index(tx, ns, kept, std::move(*vector)); !ok)
                return std::unexpected(std::move(ok.error()));
        }

        auto events = ops::event_store(tx, ns);
        if (!events) return std::unexpected(std::move(events.error()));
        Event event = new_event(std::string(ns), "merge", EventKind::EntityMerged, SubstrateKind::Entity);
        event.target_id = into;
        event.payload = nlohmann::json{{"into_id", format_uuid(into)},
                                       {"from_id", format_uuid(from)},
                                       {"policy", std::string(merge_strategy_name(strategy))},
                                       {"edges_rewired", result->outcome.edges_rewired}};
        if (auto appended = (*events)->append_event(std::move(event)); !appended)
            return std::unexpected(
                RuntimeError::internal("merge_entity: event store write failed: " + appended.error().to_string()));
        return result->outcome;
    });
}

std::expected<MergeOutcome, RuntimeError> merge_notes(const Runtime& rt, std::string_view ns, const Uuid& into,
                                                      const Uuid& from, MergeStrategy strategy, ContentStrategy content,
                                                      bool dry_run) {
    if (into == from) return std::unexpected(RuntimeError::invalid_input("cannot merge a note into itself"));
    const std::string text_table = "fts_" + notes_text_table_key(ns);
    auto store = rt.note_store(ns);
    if (!store) return std::unexpected(std::move(store.error()));
    auto survivor = live_note_here(**store, ns, into);
    if (!survivor) return std::unexpected(std::move(survivor.error()));
    auto loser = live_note_here(**store, ns, from);
    if (!loser) return std::unexpected(std::move(loser.error()));
    auto vec_tables = open_merge_stores(rt, ns, true);
    if (!vec_tables) return std::unexpected(std::move(vec_tables.error()));

    // The survivor's vector is computed before the unit opens, from the notes
    // as read now; the unit embeds again only when they changed.
    const bool reindex = !dry_run && rt.config().embedding_model;
    PreparedIndex prepared;
    if (reindex) {
        prepared.text = merged_note_content(*survivor, *loser, content).first;
        auto vector = prepare_index_vector(rt, prepared.text);
        if (!vector) return std::unexpected(std::move(vector.error()));
        prepared.vector = std::move(*vector);
    }

    // The rows, the text rows and the vectors are one unit.
    return rt.write_unit([&](const Runtime& tx) -> std::expected<MergeOutcome, RuntimeError> {
        auto result = ops::run_writer_tx(*tx.storage().pool, tx.scope(), [&](sqlite3* db) {
            return merge_notes_tx(db, ns, text_table, *vec_tables, into, from, strategy, content, dry_run);
        });
        if (!result) return std::unexpected(RuntimeError(std::move(result.error())));
        if (reindex) {
            const Note& kept = result->survivor;
            auto vector = index_vector_for(tx, kept.content, std::move(prepared));
            if (!vector) return std::unexpected(std::move(vector.error()));
            if (auto ok = write_note_index(tx, ns, kept, std::move(*vector)); !ok)
                return std::unexpected(std::move(ok.error()));
        }
        return result->outcome;
    });
}

}  // namespace vantu
