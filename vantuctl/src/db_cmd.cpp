// `db check` and `db migrate`: the schema version of a database file against
// the newest migration this program knows. A check (and `migrate --dry-run`
// or `--check`) only reads: it refuses the files the server refuses at open,
// with the server's message, opens the file read-only, applies nothing and
// creates nothing.

#include <sqlite3.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "vantu/db/connection.hpp"
#include "vantu/db/exec.hpp"
#include "vantu/db/migrations.hpp"
#include "vantu/db/schema_check.hpp"
#include "vantu/db/sql.hpp"
#include "vantu/runtime/runtime.hpp"

namespace vantu::ctl {

namespace {

constexpr const char* kVersionSql = "SELECT COALESCE(MAX(version), 0) FROM _schema_migrations";
constexpr const char* kVersionColumn = "COALESCE(MAX(version), 0)";

std::uint32_t latest_schema_version() { return MIGRATIONS.back().version; }

// The version in the first row's version column, when it holds an integer.
std::optional<std::uint32_t> version_of(const std::vector<SqlRow>& rows) {
    if (rows.empty()) return std::nullopt;
    const SqlValue* value = rows.front().get(kVersionColumn);
    if (value == nullptr || value->as_integer() == nullptr || *value->as_integer() < 0) return std::nullopt;
    return static_cast<std::uint32_t>(std::min<std::int64_t>(*value->as_integer(), UINT32_MAX));
}

// A read-only URI of the file. Without a write-ahead log beside it no
// connection has the file open, and it is opened as immutable so that no
// -wal or -shm file is created either.
std::string read_only_uri(const std::filesystem::path& path) {
    std::string uri = "file:";
    for (unsigned char c : std::filesystem::absolute(path).string()) {
        if (c == '%' || c == '?' || c == '#' || c < 0x20 || c >= 0x7F) {
            uri += fmt::format("%{:02X}", c);
        } else {
            uri += static_cast<char>(c);
        }
    }
    std::error_code ec;
    const bool wal_beside = std::filesystem::exists(path.string() + "-wal", ec);
    return uri + (wal_beside ? "?mode=ro" : "?immutable=1");
}

// The applied version of the file, read over a read-only connection of its
// own after the check the server makes before it opens a file, which refuses
// the file with the server's message; 0 when there is no file (or no path),
// no migration table or nothing readable.
std::expected<std::uint32_t, CtlError> read_only_version(const std::optional<std::filesystem::path>& path) {
    std::error_code ec;
    if (!path || path->empty() || path->string() == ":memory:" || !std::filesystem::exists(*path, ec)) return 0;
    const std::string uri = read_only_uri(*path);
    if (auto checked = check_database_file(*path, std::chrono::seconds(30), uri); !checked)
        return std::unexpected(CtlError::from(RuntimeError(std::move(checked.error()))));
    auto conn = open_connection(uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
    if (!conn) return 0;
    auto rows = sql_query_all(conn->get(), SqlStatement{kVersionSql, {}, std::string("db_check_version")});
    if (!rows) return 0;
    return version_of(*rows).value_or(0);
}

std::optional<std::filesystem::path> db_path_for(const std::optional<std::filesystem::path>& db) {
    if (db) return db;
    return RuntimeConfig::defaults().db_path;
}

CtlResult check_version(const std::optional<std::filesystem::path>& db, bool strict, bool human) {
    VANTU_LET(current, read_only_version(db_path_for(db)));
    const std::uint32_t latest = latest_schema_version();
    const bool up_to_date = current >= latest;
    if (human) {
        VANTU_TRY(print_out("main:    V" + std::to_string(current) + " (" +
                            (up_to_date ? std::string("current") : "behind \u2014 run: vantuctl db migrate") + ")\n"));
    } else {
        nlohmann::ordered_json report;
        report["current"] = up_to_date;
        report["current_version"] = current;
        report["latest_version"] = latest;
        report["pending"] = up_to_date ? 0 : latest - current;
        VANTU_TRY(print_out(report.dump() + "\n"));
    }
    if (strict && !up_to_date) {
        return std::unexpected(CtlError("schema is behind: V" + std::to_string(current) + " applied, V" +
                                        std::to_string(latest) +
                                        " is current \u2014 run `vantuctl db migrate` to bring the schema up to date"));
    }
    return {};
}

CtlResult migrate(const DbMigrateArgs& args) {
    RuntimeConfig config = RuntimeConfig::defaults();
    if (args.db) config.db_path = args.db;
    auto runtime = bootstrap_store(std::move(config));
    if (!runtime) return std::unexpected(CtlError::from(runtime.error()));
    auto reader = runtime->sql_access()->reader();
    if (!reader) return std::unexpected(CtlError::from(reader.error()).context("open SQL reader after migration"));
    auto rows = (*reader)->query_all(SqlStatement{kVersionSql, {}, std::string("db_migrate_version")});
    if (!rows) return std::unexpected(CtlError::from(rows.error()));
    const std::uint32_t latest = latest_schema_version();
    const std::uint32_t applied = version_of(*rows).value_or(latest);
    if (args.human) {
        return print_out("schema migrated: version " + std::to_string(applied) + " of " + std::to_string(latest) +
                         " (current)\n");
    }
    nlohmann::ordered_json report;
    report["applied_version"] = applied;
    report["current"] = applied == latest;
    report["latest_version"] = latest;
    return print_out(report.dump() + "\n");
}

}  // namespace

CtlResult run_db(const DbCommand& command) {
    if (const auto* check = std::get_if<DbCheckArgs>(&command.command)) {
        return check_version(check->db, check->strict, check->human);
    }
    const auto& m = std::get<DbMigrateArgs>(command.command);
    if (m.dry_run || m.check) return check_version(m.db, m.check, m.human);
    return migrate(m);
}

}  // namespace vantu::ctl
