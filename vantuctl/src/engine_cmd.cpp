// `engine list` and `engine status ENGINE`: the rows of the embedding-model
// registry `_embedding_models`; `engine migrate` and `engine drift-check` are
// not available.

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "vantu/db/sql.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/types/log.hpp"

namespace vantu::ctl {

namespace {

constexpr std::string_view kEngineLog = "vantuctl::engine";

// One usable row of the registry. read_registry_row fills it by position, so a field added or
// moved here has to be matched there. The two timestamps are the only fields that may be absent.
struct EngineModelRecord {
    std::string engine_name;
    std::string model_id;
    std::string key_version;
    std::uint32_t dimensions = 0;
    std::string status;
    std::optional<std::int64_t> activated_at;
    std::optional<std::int64_t> superseded_at;
};

// An absent timestamp is written as null rather than left out, so every record carries the same
// seven keys, in this order.
nlohmann::ordered_json record_json(const EngineModelRecord& r) {
    nlohmann::ordered_json j;
    j["engine_name"] = r.engine_name;
    j["model_id"] = r.model_id;
    j["key_version"] = r.key_version;
    j["dimensions"] = r.dimensions;
    j["status"] = r.status;
    j["activated_at"] = r.activated_at ? nlohmann::ordered_json(*r.activated_at) : nlohmann::ordered_json(nullptr);
    j["superseded_at"] = r.superseded_at ? nlohmann::ordered_json(*r.superseded_at) : nlohmann::ordered_json(nullptr);
    return j;
}

// The text column, or a warning naming it and nothing.
std::optional<std::string> text_column(const SqlRow& row, const char* column) {
    // A column missing from the row and a value that is not text are handled alike; the warning
    // shows "None" for the first and the value itself for the second.
    const SqlValue* v = row.get(column);
    if (v != nullptr && v->as_text() != nullptr) return *v->as_text();
    log_warn(kEngineLog, "skipping registry row: unexpected type",
             {{"column", column}, {"value", v ? v->debug() : std::string("None")}});
    return std::nullopt;
}

// Unlike text_column this logs nothing: a NULL timestamp is an ordinary state of a row. A value of
// another type also becomes nothing and does not cost the row.
std::optional<std::int64_t> integer_or_null(const SqlRow& row, const char* column) {
    const SqlValue* v = row.get(column);
    if (v != nullptr && v->as_integer() != nullptr) return *v->as_integer();
    return std::nullopt;
}

// Reads the columns one at a time and gives up at the first that does not fit, so a bad row
// produces one warning and no record. The caller drops such rows and keeps the rest.
std::optional<EngineModelRecord> read_registry_row(const SqlRow& row) {
    EngineModelRecord r;
    auto engine = text_column(row, "engine_name");
    if (!engine) return std::nullopt;
    auto model = text_column(row, "model_id");
    if (!model) return std::nullopt;
    auto key = text_column(row, "key_version");
    if (!key) return std::nullopt;
    const SqlValue* dim = row.get("dim");
    if (dim == nullptr || dim->as_integer() == nullptr) {
        log_warn(kEngineLog, "skipping registry row: unexpected type",
                 {{"column", "dim"}, {"value", dim ? dim->debug() : std::string("None")}});
        return std::nullopt;
    }
    // The range is checked before the cast below, which would otherwise wrap: 4294967296 would
    // turn into 0 and -1 into 4294967295. The largest value let through is 4294967295.
    if (*dim->as_integer() < 0 || *dim->as_integer() > UINT32_MAX) {
        log_warn(kEngineLog, "skipping registry row: dim out of u32 range", {{"dim", *dim->as_integer()}});
        return std::nullopt;
    }
    auto status = text_column(row, "status");
    if (!status) return std::nullopt;
    return EngineModelRecord{std::move(*engine),
                             std::move(*model),
                             std::move(*key),
                             static_cast<std::uint32_t>(*dim->as_integer()),
                             std::move(*status),
                             integer_or_null(row, "activated_at"),
                             integer_or_null(row, "superseded_at")};
}

// Settles the path, opens the store, and reads the registry rows, limited to one engine when a
// name is given. An empty list means there is no default database, no registry table or no usable
// row; other failures come back as errors.
std::expected<std::vector<EngineModelRecord>, CtlError> list_embedding_models(
    const std::optional<std::filesystem::path>& db, const std::optional<std::string>& engine) {
    std::filesystem::path path;
    std::error_code ec;
    if (db) {
        // A path the user named must exist, while a missing default file further down just means
        // that nothing is registered yet. With the error code overload, exists does not throw and
        // gives false when the lookup itself fails.
        if (!std::filesystem::exists(*db, ec))
            return std::unexpected(CtlError("database file does not exist: " + db->string()));
        path = *db;
    } else {
        const char* home = std::getenv("HOME");
        // Without HOME the default is looked for under the current directory, as
        // ./.vantu/vantu-graph.db.
        path = std::filesystem::path(home ? home : ".") / ".vantu" / "vantu-graph.db";
        if (!std::filesystem::exists(path, ec)) return std::vector<EngineModelRecord>{};
    }
    RuntimeConfig config = RuntimeConfig::defaults();
    config.db_path = path;
    auto store = open_store_for_engines(std::move(config));
    if (!store) return std::unexpected(CtlError::from(store.error()));
    auto reader = store->sql_access()->reader();
    if (!reader) return std::unexpected(CtlError::from(reader.error()));
    std::string sql =
        "SELECT engine_name, model_id, key_version, dim, status, activated_at, superseded_at FROM _embedding_models";
    std::vector<SqlValue> params;
    // The engine name is bound as a parameter instead of being joined into the SQL text, so quotes
    // in it are just characters of the name.
    if (engine) {
        sql += " WHERE engine_name = ?1";
        params.push_back(SqlValue::text(*engine));
    }
    // `activated_at IS NULL` is 0 for a dated row and 1 for an undated one. Within an engine, 200,
    // NULL and 100 therefore come out as 100, 200, NULL, where SQLite alone would put the NULL
    // first. engine_status depends on this order when it takes the first match.
    sql += " ORDER BY engine_name, activated_at IS NULL, activated_at";
    auto rows = (*reader)->query_all(SqlStatement{sql, params, std::string("list_embedding_models")});
    if (!rows) {
        const std::string text = rows.error().to_string();
        // A database without the registry table counts as one with no models. The case is
        // recognised by the text of SQLite's message, so renaming the table means changing this
        // string along with the query.
        if (text.find("no such table: _embedding_models") != std::string::npos) return std::vector<EngineModelRecord>{};
        return std::unexpected(CtlError(text));
    }
    std::vector<EngineModelRecord> out;
    for (const auto& row : *rows) {
        if (auto record = read_registry_row(row)) out.push_back(std::move(*record));
    }
    return out;
}

CtlResult engine_list(const EngineListArgs& args) {
    VANTU_LET(records, list_embedding_models(args.db, std::nullopt));
    if (args.human) {
        std::string out;
        for (const auto& r : records) {
            out += fmt::format("  {:<20} model={:<30} status={} key_version={} dim={}\n", r.engine_name, r.model_id,
                               r.status, r.key_version, r.dimensions);
        }
        return print_out(out);
    }
    // The array is created explicitly so that no records print as [] and not as null.
    auto list = nlohmann::ordered_json::array();
    for (const auto& r : records) list.push_back(record_json(r));
    return print_out(list.dump() + "\n");
}

// Picks the first active and the first pending record in query order, so among several active rows
// the one activated earliest is shown. Both pointers refer into records, which must stay unchanged
// until the output is built.
CtlResult engine_status(const EngineStatusArgs& args) {
    VANTU_LET(records, list_embedding_models(args.db, args.engine));
    const EngineModelRecord* active = nullptr;
    const EngineModelRecord* pending = nullptr;
    for (const auto& r : records) {
        if (active == nullptr && r.status == "active") active = &r;
        if (pending == nullptr && r.status == "pending") pending = &r;
    }
    if (args.human) {
        // Without an active model the text form stops here, successfully, even if a pending one
        // exists. The JSON form below reports both sides, with null for whichever is absent.
        if (active == nullptr) return print_out("engine: " + args.engine + " \u2014 no active model registered\n");
        return print_out(fmt::format(
            "engine: {}\n  active model:         {}\n  key_version:          {}\n  dimensions:           {}\n"
            "  migration_in_progress:{}\n",
            args.engine, active->model_id, active->key_version, active->dimensions, pending ? "true" : "false"));
    }
    nlohmann::ordered_json status;
    status["engine_name"] = args.engine;
    status["active_model"] = active ? record_json(*active) : nlohmann::ordered_json(nullptr);
    status["migration_in_progress"] = pending != nullptr;
    status["pending_model"] = pending ? record_json(*pending) : nlohmann::ordered_json(nullptr);
    return print_out(status.dump() + "\n");
}

}  // namespace

// Only `list` and `status` reach the database. The other two commands return an error at once, and
// the last return serves drift-check, the alternative left after the three tests.
CtlResult run_engine(const EngineCommand& command) {
    if (const auto* list = std::get_if<EngineListArgs>(&command.command)) return engine_list(*list);
    if (const auto* status = std::get_if<EngineStatusArgs>(&command.command)) return engine_status(*status);
    if (std::holds_alternative<EngineMigrateArgs>(command.command)) {
        return std::unexpected(
            CtlError("engine migrate is not yet implemented (EmbedMigrationWorker deferred to follow-up #380). Use "
                     "'vantuctl engine list' / 'status' to inspect registered models."));
    }
    return std::unexpected(
        CtlError("engine drift-check is not yet implemented (quarvel_transport integration deferred). Track "
                 "follow-up #380."));
}

}  // namespace vantu::ctl
