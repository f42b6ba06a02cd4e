/*
 * Moves a graph between the database, a KgArchive and the line files of a repository. export_kg
 * reads one namespace into an archive, import_kg merges an archive into an existing store within
 * one write unit, and sync_ndjson_to_db builds a new database beside the target and renames it
 * into place. Both writing paths refuse repeated ids before they write, then store entities, edges
 * and text documents in that order through shared slice helpers. An edge with an end that is not
 * live is skipped with a warning and does not fail the call.
 */
#include "vantu/vcs/portability.hpp"

#include <sqlite3.h>

#include <cmath>
#include <algorithm>
#include <iterator>
#include <limits>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "vantu/db/connection.hpp"
#include "vantu/db/pool.hpp"
#include "vantu/db/sql.hpp"
#include "vantu/pack_kg/vocabulary.hpp"
#include "vantu/runtime/dispatch.hpp"
#include "vantu/storage/entity_store.hpp"
#include "vantu/storage/graph_store.hpp"
#include "vantu/storage/text_search.hpp"
#include "vantu/types/log.hpp"
#include "vantu/types/try.hpp"
#include "vantu/types/namespace.hpp"
#include "vantu/vcs/json_text.hpp"
#include "vantu/vcs/ndjson.hpp"

namespace vantu::vcs {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPortabilityLog = "vantu_runtime::portability";

// An empty description counts as none, so the body is then just the name, without a trailing
// space.
std::string entity_body(const std::string& name, const std::optional<std::string>& description) {
    return description && !description->empty() ? name + " " + *description : name;
}

// The time is a parameter because the callers differ: import_kg passes the moment of the import,
// sync_ndjson_to_db the entity's own update time. It is in nanoseconds, whereas Entity holds
// microseconds.
TextDocument entity_document(const Entity& e, std::int64_t updated_nanos) {
    TextDocument doc;
    doc.subject_id = e.id;
    doc.kind = SubstrateKind::Entity;
    doc.title = e.name;
    doc.body = entity_body(e.name, e.description);
    doc.tags = e.tags;
    doc.namespace_ = e.namespace_;
    doc.metadata = e.properties;
    doc.updated_at = TextTime(std::chrono::nanoseconds(updated_nanos));
    return doc;
}

// Rounds down and not toward zero, so times before the epoch keep their order: -1 ns becomes -1
// µs, while -1000 ns is exactly -1 µs.
std::int64_t micros_of(std::int64_t nanos) { return nanos / 1000 - (nanos % 1000 < 0 ? 1 : 0); }

// Turns a store's error type into the runtime's, so that store calls can be used with VANTU_TRY
// and VANTU_LET in functions that return RuntimeError.
template <class T>
std::expected<T, RuntimeError> storage_result(std::expected<T, StorageError> r) {
    if (!r) return std::unexpected(RuntimeError(std::move(r.error())));
    // The void case needs its own branch, since there is no value to move out of the result.
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*r);
    }
}

// Rows handed to one store call inside a write unit. Each store call of a unit
// runs under a savepoint, and SQLite copies every page first changed under an
// open savepoint into its journal and walks that journal as each statement
// ends: whole tables in one call make loading quadratic, short slices keep it
// linear. The unit stays one transaction. Outside a unit a store call is a
// transaction of its own without a savepoint, and whole tables go at once.
constexpr std::size_t kRowsPerStepInUnit = 64;
// As a slice size it exceeds any row count, so in_store_slices makes a single call with all the
// rows.
constexpr std::size_t kWholeTable = std::numeric_limits<std::size_t>::max();

// Calls `write(first, last)` for consecutive slices of `count` rows.
template <class Write>
std::expected<void, RuntimeError> in_store_slices(std::size_t count, std::size_t slice, Write&& write) {
    // The step is limited to the rows left, so `first` ends exactly on `count` and adding
    // kWholeTable cannot overflow. With 150 rows and slices of 64 the calls get [0,64), [64,128)
    // and [128,150); with no rows there is no call.
    for (std::size_t first = 0; first < count; first += std::min(slice, count - first))
        VANTU_TRY(write(first, first + std::min(slice, count - first)));
    return {};
}

// Writes the entities slice by slice; the rows stored.
std::expected<std::uint64_t, RuntimeError> write_entity_rows(EntityStore& store, std::vector<Entity>& rows,
                                                             std::size_t slice) {
    std::uint64_t stored = 0;
    VANTU_TRY(in_store_slices(
        rows.size(), slice, [&](std::size_t first, std::size_t last) -> std::expected<void, RuntimeError> {
            // The entities are moved out, so `rows` keeps its size but its elements must not be
            // used afterwards. Both callers build their text documents before they get here.
            std::vector<Entity> slice(std::make_move_iterator(rows.begin() + first),
                                      std::make_move_iterator(rows.begin() + last));
            VANTU_LET(written, storage_result(store.upsert_entities(std::move(slice))));
            // The store can report failed rows inside a successful result. One such row is turned
            // into an error here, which also stops the slices that follow.
            if (written.failed > 0)
                return std::unexpected(RuntimeError::internal("upsert entity: " + written.first_error));
            stored += written.affected;
            return {};
        }));
    return stored;
}

std::expected<void, RuntimeError> write_text_documents(TextSearch& text, const std::vector<TextDocument>& documents,
                                                       std::size_t slice) {
    return in_store_slices(documents.size(), slice, [&](std::size_t first, std::size_t last) {
        return storage_result(text.fts_upsert_all({documents.begin() + first, documents.begin() + last}));
    });
}

// Writes the edges; the rows stored: edges of one (source, target, relation)
// share a row (their ids are distinct).
std::expected<std::uint64_t, RuntimeError> write_edge_rows(GraphStore& graph, const std::vector<GraphEdge>& edges,
                                                           std::size_t slice) {
    // The count comes from the distinct keys of the input and not from the store's answer, because
    // two edges with one key would otherwise count twice. The set spans all slices, so a key that
    // recurs in a later slice is still counted once.
    std::set<std::tuple<Uuid, Uuid, EdgeRelation>> rows;
    for (const GraphEdge& e : edges) {
        // For a symmetric relation A to B and B to A are the same row, so the smaller id is put
        // first before counting. Directed relations keep their ends as given, and the two
        // directions count as two.
        const bool swap = is_symmetric(e.relation) && e.target_id < e.source_id;
        rows.emplace(swap ? e.target_id : e.source_id, swap ? e.source_id : e.target_id, e.relation);
    }
    VANTU_TRY(in_store_slices(
        edges.size(), slice, [&](std::size_t first, std::size_t last) -> std::expected<void, RuntimeError> {
            VANTU_TRY(storage_result(graph.upsert_edges({edges.begin() + first, edges.begin() + last})));
            return {};
        }));
    return rows.size();
}

// The first identifier that the records give twice, with the 1-based
// positions of its first and second record.
struct RepeatedId {
    Uuid id;
    std::size_t first = 0;
    std::size_t second = 0;
};

// Finds the repeat whose second record comes earliest. `id_of` picks the identifier, so one
// function serves archive records and file lines, for entities and edges alike.
template <class Record, class IdOf>
std::optional<RepeatedId> first_repeated_id(const std::vector<Record>& records, IdOf id_of) {
    std::unordered_map<Uuid, std::size_t> seen;
    seen.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        // emplace leaves an existing entry alone, so `at` still holds the position of the first
        // record. For ids x, y, x the third step finds 1 and returns the positions 1 and 3.
        auto [at, fresh] = seen.emplace(id_of(records[i]), i + 1);
        if (!fresh) return RepeatedId{at->first, at->second, i + 1};
    }
    return std::nullopt;
}

// "{what} {id} is given twice ({positions} {a} and {b}); ids must be unique".
std::string repeated_id_text(const char* what, const RepeatedId& r, const char* positions) {
    return std::string(what) + " " + format_uuid(r.id) + " is given twice (" + positions + " " +
           std::to_string(r.first) + " and " + std::to_string(r.second) + "); ids must be unique";
}

// An edge whose end is not a live entity of the namespace is left out, with
// a warning, by every path that moves a graph: archives and repository files
// hold only edges between the entities they hold.
void warn_skipped_edge(const char* operation, const char* end, const std::string& namespace_, const Uuid& source,
                       const Uuid& target, EdgeRelation relation) {
    log_warn(kPortabilityLog,
             std::string(operation) + ": skipping edge \u2014 " + end + " entity not found in namespace " + namespace_,
             {{"source", format_uuid(source)}, {"target", format_uuid(target)}, {"relation", as_str(relation)}});
}

}  // namespace

// Collects the entities of one namespace and the edges between live ones. An edge is carried as
// its id, its ends, its relation and its weight.
std::expected<KgArchive, RuntimeError> export_kg(const Runtime& runtime, const std::string& namespace_) {
    VANTU_LET(entities, runtime.entity_store(namespace_));
    // The largest 32-bit page size from offset 0 fetches the entities in one query, without a
    // paging loop.
    VANTU_LET(page, storage_result(entities->query_entities(namespace_, EntityFilter{}, PageRequest{0, UINT32_MAX})));
    KgArchive archive;
    archive.namespace_ = namespace_;
    for (auto& e : page.items) {
        // The store keeps microseconds and the archive nanoseconds, hence the factor 1000;
        // import_kg divides it out again with micros_of, so exported times survive the round trip.
        archive.entities.push_back(ExportedEntity{e.id, e.kind, e.entity_type, e.name, e.description, e.properties,
                                                  e.tags, e.created_at * 1000, e.updated_at * 1000});
    }
    // Without entities there can be no edges between them, so the graph store is not even opened.
    if (!archive.entities.empty()) {
        VANTU_LET(graph, runtime.graph_store(namespace_));
        VANTU_LET(edges, storage_result(graph->edges_between_live_entities()));
        for (const auto& e : edges) archive.edges.push_back({e.id, e.source_id, e.target_id, e.relation, e.weight});
    }
    archive.exported_at = now_nanos();
    return archive;
}

// Merges into what the namespace already holds: entities are upserted by id, and those the archive
// does not mention are left alone. The tests on the archive alone run before the write unit opens.
std::expected<ImportSummary, RuntimeError> import_kg(const Runtime& runtime, const KgArchive& archive,
                                                     const std::string& namespace_) {
    if (archive.format != kArchiveFormat) {
        return std::unexpected(
            RuntimeError::invalid_input("unsupported archive format " + archive.format + "; expected \"vantu-kg\""));
    }
    if (archive.version != kArchiveVersion) {
        return std::unexpected(
            RuntimeError::invalid_input("unsupported archive version " + archive.version + "; supported: \"0.1\""));
    }
    // Repeated ids are refused here because an upsert would let a later record quietly take the
    // place of an earlier one. The positions in the message count from 1.
    if (auto repeated = first_repeated_id(archive.entities, [](const ExportedEntity& e) { return e.id; })) {
        return std::unexpected(RuntimeError::invalid_input(repeated_id_text("entity", *repeated, "entities")));
    }
    if (auto repeated = first_repeated_id(archive.edges, [](const ExportedEdge& e) { return e.edge_id; })) {
        return std::unexpected(RuntimeError::invalid_input(repeated_id_text("edge", *repeated, "edges")));
    }
    for (const auto& a : archive.edges) {
        // The finite test is needed besides the bounds, since NaN compares false with both 0.0 and
        // 1.0 and would slip through.
        if (!std::isfinite(a.weight) || a.weight < 0.0 || a.weight > 1.0) {
            return std::unexpected(RuntimeError::invalid_input("edge weight must be finite and in [0.0, 1.0], got " +
                                                               plain_decimal(a.weight)));
        }
    }
    // The work inside must go through `rt`, the runtime handed in by the write unit, and not
    // through the outer `runtime`, so that its writes belong to the unit.
    return runtime.write_unit([&](const Runtime& rt) -> std::expected<ImportSummary, RuntimeError> {
        ImportSummary summary;
        VANTU_LET(entities, rt.entity_store(namespace_));
        std::vector<Uuid> ids;
        ids.reserve(archive.entities.size());
        for (const auto& e : archive.entities) ids.push_back(e.id);
        // An id that lives in another namespace stops the import before the first row is written;
        // otherwise the upsert by id could touch an entity that is not part of this namespace.
        VANTU_LET(foreign, storage_result(entities->ids_in_other_namespaces(namespace_, ids)));
        if (!foreign.empty()) {
            return std::unexpected(RuntimeError::invalid_input("entity " + format_uuid(foreign.front()) +
                                                               " belongs to another namespace"));
        }
        VANTU_LET(text, rt.entity_text_store(namespace_));
        const std::int64_t now = now_nanos();
        std::vector<Entity> rows;
        std::vector<TextDocument> documents;
        rows.reserve(archive.entities.size());
        documents.reserve(archive.entities.size());
        for (const auto& a : archive.entities) {
            // A kind the runtime does not accept ends the import while the rows are still being
            // gathered, so no store call has been made yet.
            VANTU_TRY(rt.check_entity_kind(a.kind));
            Entity e;
            e.id = a.id;
            e.namespace_ = namespace_;
            e.kind = a.kind;
            e.entity_type = a.entity_type;
            e.name = a.name;
            e.description = a.description;
            e.properties = a.properties;
            e.tags = a.tags;
            e.created_at = micros_of(a.created_at);
            e.updated_at = micros_of(a.updated_at);
            // Built before `e` is moved into `rows` in the next step; the other way round it would
            // copy from an emptied entity.
            documents.push_back(entity_document(e, now));
            rows.push_back(std::move(e));
        }
        VANTU_LET(stored, write_entity_rows(*entities, rows, kRowsPerStepInUnit));
        summary.entities_imported = stored;

        // An end is live when the archive brings it or the namespace holds it live.
        std::unordered_map<Uuid, bool> live;
        // Starts with the archive's ids, all true because their rows have just been written. The
        // map also remembers store lookups, so an outside entity shared by many edges is fetched
        // once.
        live.reserve(ids.size());
        for (const Uuid& id : ids) live.emplace(id, true);
        auto is_live = [&](const Uuid& id) -> std::expected<bool, RuntimeError> {
            if (auto it = live.find(id); it != live.end()) return it->second;
            VANTU_LET(found, storage_result(entities->get_entity(id)));
            // An entity found under another namespace counts as not live here, so an edge cannot
            // link across namespaces.
            const bool alive = found && found->namespace_ == namespace_;
            live.emplace(id, alive);
            return alive;
        };
        VANTU_LET(graph, rt.graph_store(namespace_));
        const std::int64_t now_micros = micros_of(now);
        std::vector<GraphEdge> edges;
        edges.reserve(archive.edges.size());
        for (const auto& a : archive.edges) {
            VANTU_LET(source_live, is_live(a.source));
            bool target_live = false;
            // The target is looked up only when the source is live, which saves a query. When both
            // ends are missing the warning therefore names the source.
            if (source_live) {
                VANTU_LET(alive, is_live(a.target));
                target_live = alive;
            }
            if (!source_live || !target_live) {
                warn_skipped_edge("import_kg", source_live ? "target" : "source", namespace_, a.source, a.target,
                                  a.relation);
                ++summary.edges_skipped;
                continue;
            }
            GraphEdge edge;
            edge.namespace_ = namespace_;
            edge.id = a.edge_id;
            edge.source_id = a.source;
            edge.target_id = a.target;
            edge.relation = a.relation;
            edge.weight = a.weight;
            // The archive holds no times for edges, so each imported edge is stamped with the
            // moment of the import.
            edge.created_at = edge.updated_at = now_micros;
            edges.push_back(std::move(edge));
        }
        // May be lower than the number of edges handed over, since edges with the same ends and
        // relation share a row. Skipped edges are counted apart in edges_skipped.
        VANTU_LET(linked, write_edge_rows(*graph, edges, kRowsPerStepInUnit));
        summary.edges_imported = linked;
        // The text index last: no statement after it makes it write its
        // pending terms early.
        VANTU_TRY(write_text_documents(*text, documents, kRowsPerStepInUnit));
        return summary;
    });
}

// Checks kinds and weights without a runtime and changes nothing. It stops at the first problem
// and names the entity or edge id, where import_kg reports a bad weight by its value.
std::expected<void, Failure> validate_archive_for_import(const KgArchive& archive) {
    for (const auto& e : archive.entities) {
        // A kind is accepted if it is in the kg list or if entity_kind_from_str knows it, so
        // either source of names is enough.
        const bool kg_kind =
            std::find(kg::KG_ENTITY_KINDS.begin(), kg::KG_ENTITY_KINDS.end(), e.kind) != kg::KG_ENTITY_KINDS.end();
        if (!kg_kind && !entity_kind_from_str(e.kind)) {
            return std::unexpected(
                Failure("unknown entity kind " + quoted_text(e.kind) + " on entity " + format_uuid(e.id)));
        }
    }
    for (const auto& e : archive.edges) {
        const std::string id = format_uuid(e.edge_id);
        if (!std::isfinite(e.weight)) {
            return std::unexpected(Failure("edge " + id + " weight " + plain_decimal(e.weight) +
                                           " is not finite (NaN or infinity not allowed)"));
        }
        if (e.weight < 0.0 || e.weight > 1.0) {
            return std::unexpected(Failure("edge " + id + " weight " + plain_decimal(e.weight) +
                                           " is outside the valid range [0.0, 1.0]"));
        }
    }
    return {};
}

namespace {

// Ignores all errors, because it also runs from a destructor and for files that were never
// created. Removing a missing file is not an error for fs::remove.
void remove_database_files(const fs::path& db) {
    std::error_code ec;
    fs::remove(db, ec);
    for (std::string_view suffix : kDatabaseSideFileSuffixes) fs::remove(path_with_suffix(db, std::string(suffix)), ec);
}

// Removes the temporary database of a sync, and the files beside it, when the
// sync ends; after the rename that made it the target only its side files
// can be left.
class SyncTempFiles {
public:
    // Also clears what an interrupted sync may have left under the same name, so the new database
    // does not start from old tables or an old log.
    explicit SyncTempFiles(fs::path temp) : temp_(std::move(temp)) { remove_database_files(temp_); }
    ~SyncTempFiles() { remove_database_files(temp_); }
    // Not copyable, because the destructor of a copy would delete the database while the sync is
    // still building it.
    SyncTempFiles(const SyncTempFiles&) = delete;
    SyncTempFiles& operator=(const SyncTempFiles&) = delete;

private:
    fs::path temp_;
};

// Holds an exclusive lock on the target while it is replaced; refuses a
// target that another connection has open.
class TargetLock {
public:
    static std::expected<TargetLock, Failure> take(const fs::path& db) {
        std::error_code ec;
        TargetLock lock;
        // With no target there is nothing to lock, and an empty lock is returned as success.
        if (!fs::exists(db, ec)) return lock;
        // SQLite keeps these files beside a database in WAL mode while connections are open, so
        // their presence is taken as use. The test must come before the open below, which could
        // create them itself.
        if (fs::exists(path_with_suffix(db, "-wal"), ec) || fs::exists(path_with_suffix(db, "-shm"), ec)) {
            return std::unexpected(Failure("target database is in use"));
        }
        auto conn = open_connection(db.string(), SQLITE_OPEN_READWRITE);
        if (!conn) return std::unexpected(Failure::from(conn.error()).context("target database is in use"));
        // With a timeout of zero a held lock is reported at once and the sync does not wait for
        // it.
        sqlite3_busy_timeout(conn->get(), 0);
        if (sqlite3_exec(conn->get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
            return std::unexpected(Failure("target database is in use"));
        }
        // The open transaction lives in the connection, so the lock lasts as long as this object;
        // closing the connection ends both.
        lock.conn_ = std::move(*conn);
        return lock;
    }

private:
    Connection conn_;
};

}  // namespace

// The target is replaced as a whole: rows it held before, in any namespace, are gone unless the
// files bring them. Until the final rename the work goes into the temporary database, so an
// earlier error leaves the target as it was.
std::expected<SyncReport, Failure> sync_ndjson_to_db(const fs::path& repo, const fs::path& db,
                                                     const std::string& namespace_) {
    const fs::path entity_path = entities_file(repo);
    const fs::path edge_path = edges_file(repo);
    auto entities = read_entities_ndjson(entity_path);
    if (!entities) return std::unexpected(std::move(entities.error()).context("reading " + entity_path.string()));
    auto edges = read_edges_ndjson(edge_path);
    if (!edges) return std::unexpected(std::move(edges.error()).context("reading " + edge_path.string()));
    std::vector<EdgeRelation> relations;
    for (std::size_t i = 0; i < edges->size(); ++i) {
        // All relations are parsed before the temporary database is created. `relations` stays
        // parallel to `edges`, and the edge loop below relies on that when it uses relations[i].
        auto relation = edge_relation_from_str((*edges)[i].relation);
        if (!relation) {
            return std::unexpected(Failure(relation.error().to_string())
                                       .context("invalid edge relation " + quoted_text((*edges)[i].relation) +
                                                " at record " + std::to_string(i + 1) +
                                                " \u2014 sync aborted before any DB write"));
        }
        relations.push_back(*relation);
    }
    if (auto repeated = first_repeated_id(*entities, [](const NdjsonEntity& e) { return e.id; })) {
        return std::unexpected(
            Failure(repeated_id_text("entity", *repeated, "records")).context("reading " + entity_path.string()));
    }
    if (auto repeated = first_repeated_id(*edges, [](const NdjsonEdge& e) { return e.edge_id; })) {
        return std::unexpected(
            Failure(repeated_id_text("edge", *repeated, "records")).context("reading " + edge_path.string()));
    }
    // The new database starts empty, so the ids of the file are the complete set of live ends and
    // no store lookup is needed, unlike in import_kg.
    std::unordered_set<Uuid> entity_ids;
    entity_ids.reserve(entities->size());
    for (const auto& e : *entities) entity_ids.insert(e.id);
    const fs::path temp = path_with_suffix(db, ".tmp");
    const SyncTempFiles temp_files(temp);  // declared before the runtime: removed after it closes
    auto parsed = Namespace::parse(namespace_);
    if (!parsed) {
        return std::unexpected(
            Failure("invalid namespace " + quoted_text(namespace_) + ": " + parsed.error().to_string()));
    }
    SyncReport report;
    report.db_path = db.string();
    {
        // The runtime is confined to this block, since its connections have to be closed before
        // the file is renamed.
        RuntimeConfig config = RuntimeConfig::defaults();
        config.default_namespace = parsed->as_str();
        config.db_path = temp;
        config.embedding_model.reset();
        auto runtime = bootstrap_store(std::move(config));
        if (!runtime)
            return std::unexpected(Failure::from(runtime.error()).context("building runtime for " + temp.string()));
        auto ctx = authorize(*runtime, parsed->as_str());
        if (!ctx) return std::unexpected(Failure::from(ctx.error()));
        const std::string ns = ctx->namespace_;
        // Each table in one transaction of its own, without a savepoint around
        // it: the new database becomes visible whole, or not at all, by the
        // rename below.
        auto written = [&](const Runtime& rt) -> std::expected<void, RuntimeError> {
            // Names the store that failed to open. The surrounding lambda returns RuntimeError so
            // that the shared helpers fit in, and its result is turned into a Failure once, after
            // the call.
            auto fail = [](std::string context, const auto& error) {
                return RuntimeError::internal(context + ": " + error.to_string());
            };
            auto store = rt.entity_store(ns);
            if (!store) return std::unexpected(fail("opening entity store", store.error()));
            auto text = rt.entity_text_store(ns);
            if (!text) return std::unexpected(fail("opening text store", text.error()));
            std::vector<Entity> rows;
            std::vector<TextDocument> documents;
            rows.reserve(entities->size());
            documents.reserve(entities->size());
            for (const auto& line : *entities) {
                Entity e;
                e.id = line.id;
                e.namespace_ = ns;
                e.kind = line.kind;
                e.name = line.name;
                e.description = line.description;
                e.properties = line.properties;
                e.tags = line.tags;
                e.created_at = parse_timestamp_or_now(line.created_at);
                e.updated_at = parse_timestamp_or_now(line.updated_at);
                // Goes from the microseconds of Entity back to the nanoseconds the document
                // expects. If the line had no usable date, the time chosen for the row is reused,
                // so row and document agree.
                documents.push_back(entity_document(e, e.updated_at * 1000));
                rows.push_back(std::move(e));
            }
            VANTU_LET(stored, write_entity_rows(**store, rows, kWholeTable));
            report.entities = stored;
            auto graph = rt.graph_store(ns);
            if (!graph) return std::unexpected(fail("opening graph store", graph.error()));
            std::vector<GraphEdge> rows_of_edges;
            rows_of_edges.reserve(edges->size());
            for (std::size_t i = 0; i < edges->size(); ++i) {
                const auto& line = (*edges)[i];
                const bool source_live = entity_ids.contains(line.source);
                if (!source_live || !entity_ids.contains(line.target)) {
                    warn_skipped_edge("sync", source_live ? "target" : "source", ns, line.source, line.target,
                                      relations[i]);
                    continue;
                }
                GraphEdge edge;
                edge.namespace_ = ns;
                edge.id = line.edge_id;
                edge.source_id = line.source;
                edge.target_id = line.target;
                edge.relation = relations[i];
                edge.weight = line.weight;
                edge.created_at = edge.updated_at = parse_timestamp_or_now(line.created_at);
                rows_of_edges.push_back(std::move(edge));
            }
            VANTU_LET(linked, write_edge_rows(**graph, rows_of_edges, kWholeTable));
            report.edges = linked;
            // The text index last, as import writes it.
            return write_text_documents(**text, documents, kWholeTable);
        }(*runtime);
        if (!written) return std::unexpected(Failure::from(written.error()));
        auto writer = runtime->sql_access()->writer();
        if (!writer) return std::unexpected(Failure::from(writer.error()).context("checkpoint WAL before rename"));
        // The rename moves just the main file, so rows still in the write-ahead log have to be
        // brought into it first. TRUNCATE also cuts the log to zero length.
        if (auto done = (*writer)->execute_script("PRAGMA wal_checkpoint(TRUNCATE);"); !done)
            return std::unexpected(Failure::from(done.error()).context("checkpoint WAL before rename"));
    }  // every connection to the temporary database closes here
    std::error_code ec;
    if (fs::exists(path_with_suffix(temp, "-wal"), ec)) {
        return std::unexpected(
            Failure("write-ahead log " + path_with_suffix(temp, "-wal").string() + " remains after closing")
                .context("checkpoint WAL before rename"));
    }
    if (db.has_parent_path() && !fs::exists(db.parent_path(), ec)) {
        fs::create_directories(db.parent_path(), ec);
        if (ec) return std::unexpected(Failure(ec.message()).context("creating " + db.parent_path().string()));
    }
    // Taken late, so the target stays usable while the new database is built. `lock` remains in
    // scope until the return and so covers the rename.
    auto lock = TargetLock::take(db);
    if (!lock) return std::unexpected(std::move(lock.error()));
    // Both names share a directory, so the rename stays within one file system. From here on
    // temp_files finds no main file under the old name.
    fs::rename(temp, db, ec);
    if (ec) return std::unexpected(Failure(ec.message()).context("renaming " + temp.string() + " -> " + db.string()));
    return report;
}

}  // namespace vantu::vcs
