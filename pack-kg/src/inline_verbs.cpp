/*
 * Implements four read-only verbs: listing the verb catalogue, counting a namespace's records,
 * running a graph query and fetching one record by id. Each verb parses its JSON parameters first
 * and returns either a JSON document or a RuntimeError. Fetching resolves the id, tries entities,
 * notes, edges and events in turn, and finally asks the proposal lookup. Querying compiles the
 * text to SQL for the caller's namespace and runs it under a time budget on a scope's connection
 * or a pooled one.
 */
#include "vantu/pack_kg/inline_verbs.hpp"

#include <fmt/format.h>

#include "vantu/db/exec.hpp"
#include "vantu/db/pool.hpp"
#include "vantu/db/sql.hpp"
#include "vantu/query/compile.hpp"
#include "vantu/query/parse.hpp"
#include "vantu/query/time_budget.hpp"
#include "vantu/pack_kg/record_json.hpp"
#include "vantu/pack_kg/resolve.hpp"
#include "vantu/pack_kg/verb_params.hpp"
#include "vantu/runtime/operations.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/storage/entity_store.hpp"
#include "vantu/storage/event_store.hpp"
#include "vantu/storage/graph_store.hpp"
#include "vantu/storage/note_store.hpp"

namespace vantu::kg {

namespace {

using nlohmann::json;

// Folds only A to Z, so bytes outside ASCII have to be identical. Comparing sizes first keeps the
// index valid for both texts.
bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

RuntimeError inline_bad_params(const std::string& message) {
    return RuntimeError::invalid_input("bad params: " + message);
}

// The live edge with that id when it belongs to the namespace; nothing when no
// live edge has it; NotFound when it belongs to another namespace.
std::expected<std::optional<GraphEdge>, RuntimeError> edge_in_namespace(const Runtime& runtime,
                                                                        std::string_view namespace_, const Uuid& id) {
    auto store = runtime.graph_store(namespace_);
    if (!store) return std::unexpected(store.error());
    auto edge = (*store)->get_edge(id);
    if (!edge) return std::unexpected(RuntimeError(edge.error()));
    if (*edge) return *edge;
    // Asked only after the namespace's own lookup came back empty, to tell an edge that lives
    // elsewhere from one that does not exist. The first is an error, while the second lets the
    // caller go on searching.
    auto elsewhere = (*store)->live_edge_anywhere(id);
    if (!elsewhere) return std::unexpected(RuntimeError(elsewhere.error()));
    if (*elsewhere) return std::unexpected(RuntimeError::not_found("not found in this namespace"));
    return std::optional<GraphEdge>{};
}

// The document of the record that `read` finds in a store when the record
// belongs to the namespace: the record as JSON, then shaped by `shape`;
// nothing when the store holds no such record of the namespace; the error of
// the store, of the read or of the conversion when one failed.
template <class Store, class Read, class Shape>
std::expected<std::optional<json>, RuntimeError> document_in_namespace(
    const std::expected<std::shared_ptr<Store>, RuntimeError>& store, std::string_view namespace_, Read&& read,
    Shape&& shape) {
    if (!store) return std::unexpected(store.error());
    // `read` answers in two layers: the outer one says whether the read worked, the inner one
    // whether a record was found. Only the outer failure becomes an error.
    auto record = read(**store);
    if (!record) return std::unexpected(RuntimeError(record.error()));
    // A record of another namespace gets the same empty answer as a missing one, so the response
    // does not reveal that it exists.
    if (!*record || (*record)->namespace_ != namespace_) return std::optional<json>{};
    auto j = shape(**record);
    if (!j) return std::unexpected(std::move(j.error()));
    return std::optional<json>(std::move(*j));
}

// The document of the entity, note, edge or event of the namespace with this
// id, tried in that order; nothing when none has it. Each store is asked only
// after the one before it has answered that it holds no such record, so a
// failed read is that read's error, never a record's absence.
std::expected<std::optional<json>, RuntimeError> get_record_document(const Runtime& runtime,
                                                                     std::string_view namespace_, const Uuid& id) {
    using Found = std::optional<json>;
    auto entity = get_entity(runtime, namespace_, id);
    if (entity) {
        auto j = entity_json(*entity);
        if (!j) return std::unexpected(std::move(j.error()));
        return Found(tag_record_kind("entity", render_record_timestamps(std::move(*j))));
    }
    // Only NotFound lets the search move on to notes; any other failure is returned at once, since
    // it does not show that the entity is absent.
    if (entity.error().kind() != RuntimeError::Kind::NotFound) return std::unexpected(std::move(entity.error()));

    auto note = document_in_namespace(
        runtime.note_store(namespace_), namespace_, [&](NoteStore& store) { return store.get_note(id); },
        [](const Note& n) -> std::expected<json, RuntimeError> {
            auto j = note_json(n);
            if (!j) return j;
            return tag_record_kind("note", lift_property_status(render_record_timestamps(std::move(*j))));
        });
    // Covers two outcomes at once: a failed read and a found note both end here, and only a
    // successful but empty answer goes on to the edges.
    if (!note || *note) return note;

    auto edge = edge_in_namespace(runtime, namespace_, id);
    // An edge that belongs to another namespace also ends here, with NotFound, so neither the
    // events nor the proposals are consulted for that id.
    if (!edge) return std::unexpected(edge.error());
    if (*edge) {
        auto j = edge_json(**edge);
        if (!j) return std::unexpected(std::move(j.error()));
        return Found(tag_record_kind("edge", std::move(*j)));
    }

    // Events come last, so this result stands as it is, including the empty one that tells
    // get_verb to go on to the proposals.
    return document_in_namespace(
        runtime.event_store(namespace_), namespace_, [&](EventStore& store) { return store.get_event(id); },
        [](const Event& e) -> std::expected<json, RuntimeError> {
            auto j = event_json(e);
            if (!j) return j;
            return tag_record_kind("event", render_timestamps_value(std::move(*j)));
        });
}

}  // namespace

// Both filters must match when both are given, and an absent one lets each row pass. Rows keep the
// order of the catalogue.
std::vector<json> filter_verb_catalog(const std::vector<CatalogRow>& rows, const std::optional<std::string>& category,
                                      const std::optional<std::string>& pack) {
    std::vector<json> out;
    for (const auto& row : rows) {
        if (category && !same_ignoring_ascii_case(row.category, *category)) continue;
        if (pack && !same_ignoring_ascii_case(row.pack, *pack)) continue;
        out.push_back(
            {{"verb", row.verb}, {"pack", row.pack}, {"description", row.description}, {"category", row.category}});
    }
    return out;
}

std::expected<json, RuntimeError> verbs_verb(const json& params, const std::vector<CatalogRow>& catalogue) {
    auto p = read_verbs_params(params);
    if (!p) return std::unexpected(RuntimeError::invalid_input(p.error()));
    auto rows = filter_verb_catalog(catalogue, p->category, p->pack);
    json out = json::object();
    // Taken before `rows` is moved from on the next line; it counts the rows left after filtering,
    // not the whole catalogue.
    out["total"] = rows.size();
    out["verbs"] = std::move(rows);
    return out;
}

std::expected<json, RuntimeError> stats_verb(const Runtime& runtime, std::string_view namespace_, const json& params) {
    // The parsed parameters are not used afterwards; the call is made only to refuse malformed
    // ones.
    if (auto p = read_stats_params(params); !p) return std::unexpected(inline_bad_params(p.error()));
    auto entities = runtime.entity_store(namespace_);
    if (!entities) return std::unexpected(entities.error());
    auto entity_count = (*entities)->count_entities(namespace_, EntityFilter{});
    if (!entity_count) return std::unexpected(RuntimeError(entity_count.error()));
    auto graph = runtime.graph_store(namespace_);
    if (!graph) return std::unexpected(graph.error());
    // Takes no namespace argument, unlike the entity and note counts; the namespace was given when
    // the graph store was obtained.
    auto edge_count = (*graph)->count_edges(EdgeFilter{});
    if (!edge_count) return std::unexpected(RuntimeError(edge_count.error()));
    auto notes = runtime.note_store(namespace_);
    if (!notes) return std::unexpected(notes.error());
    auto note_count = (*notes)->count_notes(namespace_, std::nullopt);
    if (!note_count) return std::unexpected(RuntimeError(note_count.error()));
    return json{{"edges", *edge_count}, {"entities", *entity_count}, {"notes", *note_count}};
}

std::expected<json, RuntimeError> query_verb(const Runtime& runtime, std::string_view namespace_, const json& params) {
    auto p = read_query_params(params);
    if (!p) return std::unexpected(inline_bad_params(p.error()));
    // Defaults to 500 rows and caps at 10000, so a request for 25000 is compiled with 10000 and no
    // error is raised.
    const std::uint64_t limit = std::min<std::uint64_t>(p->limit.value_or(500), 10000);
    auto pattern = parse_query(p->query);
    if (!pattern) return std::unexpected(RuntimeError(pattern.error()));
    // The namespace enters at compile time through the options; the code that runs the statement
    // below does not check it again.
    auto compiled = compile_query(*pattern, CompileOptions{{std::string(namespace_)}, limit});
    if (!compiled) return std::unexpected(RuntimeError(compiled.error()));

    SqlStatement statement{compiled->sql, {}, std::nullopt};
    // Values are passed as parameters beside the SQL instead of being written into it, and they
    // are appended in the compiler's order, which must be kept.
    for (const auto& param : compiled->params) {
        statement.params.push_back(std::visit(
            [](const auto& v) -> SqlValue {
                using T = std::decay_t<decltype(v)>;
                // One branch per alternative of the variant. Whatever is not null, integer, real
                // or text falls to the last branch and is bound as a blob, so a new alternative
                // needs its own branch.
                if constexpr (std::is_same_v<T, std::monostate>)
                    return SqlValue::null();
                else if constexpr (std::is_same_v<T, std::int64_t>)
                    return SqlValue::integer(v);
                else if constexpr (std::is_same_v<T, double>)
                    return SqlValue::real(v);
                else if constexpr (std::is_same_v<T, std::string>)
                    return SqlValue::text(v);
                else
                    return SqlValue::blob(v);
            },
            param));
    }

    // Inside a write scope the query reads through the scope's connection and
    // sees its writes; otherwise it takes a pooled reader.
    std::optional<ReaderGuard> reader;
    // Borrowed from either the scope or `reader`, and never closed here. The guard is declared
    // outside the branch so that a pooled connection stays held until the rows have been read.
    sqlite3* db = nullptr;
    if (runtime.scope()) {
        db = runtime.scope()->connection();
    } else {
        auto taken = runtime.storage().pool->acquire_reader();
        if (!taken) return std::unexpected(RuntimeError(StorageError::pool("query", taken.error().to_string())));
        reader.emplace(std::move(*taken));
        db = reader->connection();
    }
    // Must be in place before the query starts. Being declared after `reader`, it is destroyed
    // first, while the connection is still held.
    QueryTimeBudget budget(db, kQueryTimeBudget);
    auto rows = sql_query_all(db, statement);
    if (!rows) {
        // A query that fails after its time ran out also arrives as a failed result, so the budget
        // is asked first; otherwise a timeout would be reported as a driver error.
        if (budget.exceeded()) return std::unexpected(RuntimeError(StorageError::timeout(budget.message())));
        return std::unexpected(RuntimeError(StorageError::driver(StorageCapability::Sql, "query", rows.error())));
    }
    return query_result_json(*rows, compiled->warnings);
}

std::expected<json, RuntimeError> get_verb(const Runtime& runtime, std::string_view namespace_, const json& params,
                                           const ProposalLookup& proposals) {
    auto p = read_get_params(params);
    if (!p) return std::unexpected(inline_bad_params(p.error()));

    // A text that names no single record is looked for among the proposals;
    // a lookup that failed ends the call with its error.
    auto id = resolve_record_id(runtime, namespace_, p->id);
    if (!id && !names_no_single_record(id.error())) return std::unexpected(std::move(id.error()));
    // An id that resolves but matches none of the four record types does not end the call; it
    // falls through to the proposals as well.
    if (id) {
        auto found = get_record_document(runtime, namespace_, *id);
        if (!found) return std::unexpected(std::move(found.error()));
        if (*found) return std::move(**found);
    }

    // The lookup may be empty, in which case this step is skipped. It receives the text as the
    // caller wrote it, because there may be no resolved id at this point.
    if (proposals) {
        auto found = proposals(p->id);
        if (!found) return std::unexpected(found.error());
        if (*found) return std::move(**found);
    }
    return std::unexpected(RuntimeError::not_found(p->id));
}

}  // namespace vantu::kg
