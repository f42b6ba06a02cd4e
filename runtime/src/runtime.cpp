#include "vantu/runtime/runtime.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "vantu/db/bridge.hpp"
#include "vantu/db/entity_store.hpp"
#include "vantu/db/event_store.hpp"
#include "vantu/db/graph_store.hpp"
#include "vantu/db/migrations.hpp"
#include "vantu/db/note_store.hpp"
#include "vantu/db/pool.hpp"
#include "vantu/db/schema_check.hpp"
#include "vantu/db/sqlite_fts_store.hpp"
#include "vantu/db/vector_extension.hpp"

namespace vantu {
namespace {

// The database path to open as a file, or nothing for the in-memory database.
std::optional<std::filesystem::path> file_path(const RuntimeConfig& config) {
    if (!config.db_path) return std::nullopt;
    const std::string text = config.db_path->string();
    if (text.empty() || text == ":memory:") return std::nullopt;
    return *config.db_path;
}

std::expected<StorageBackend, RuntimeError> open_storage(const RuntimeConfig& config, bool create_parent) {
    auto path = file_path(config);
    if (!path) {
        auto pool = open_default_pool();
        if (!pool) return std::unexpected(RuntimeError(std::move(pool.error())));
        return StorageBackend{std::move(*pool), false};
    }
    if (create_parent && path->has_parent_path()) {
        std::error_code ignored;  // opening the pool reports a directory that is really missing
        std::filesystem::create_directories(path->parent_path(), ignored);
    }
    register_vector_extension();
    // Read first: a file that is not this program's database, or whose schema
    // was changed, is refused before anything (even the journal mode) is written.
    if (auto checked = check_database_file(*path, std::chrono::seconds(30)); !checked)
        return std::unexpected(RuntimeError(std::move(checked.error())));
    PoolConfig pool_config;
    pool_config.path = *path;
    pool_config.busy_timeout = std::chrono::seconds(30);
    pool_config.acquire_timeout = std::chrono::seconds(5);
    pool_config.max_readers = default_max_readers();
    pool_config.wal = true;
    auto pool = Pool::open(std::move(pool_config));
    if (!pool) return std::unexpected(RuntimeError(naming_database(std::move(pool.error()), *path)));
    return StorageBackend{std::move(*pool), true};
}

std::expected<void, DbError> migrate(Pool& pool) {
    auto writer = pool.lock_writer();
    if (!writer) return std::unexpected(std::move(writer.error()));
    auto migrated = run_migrations(writer->connection());
    writer->unlock();
    if (!migrated) return std::unexpected(std::move(migrated.error()));
    return {};
}

std::expected<void, DbError> register_models(const StorageBackend& storage, const std::vector<EmbeddingModel>& models) {
    for (EmbeddingModel model : models) {
        auto registered = register_embedding_model(storage.pool, model_name(model), model_id(model),
                                                   key_version(model), model_dimensions(model));
        if (!registered) return std::unexpected(std::move(registered.error()));
    }
    return {};
}

// A start-up failure on a database file names the file.
RuntimeError database_failure(DbError error, const RuntimeConfig& config) {
    if (auto path = file_path(config)) error = naming_database(std::move(error), *path);
    return RuntimeError(std::move(error));
}

std::expected<Runtime, RuntimeError> build_runtime(RuntimeConfig config, const EmbedderProviderFactory& providers,
                                                   bool bootstrap) {
    auto storage = open_storage(config, bootstrap);
    if (!storage) return std::unexpected(std::move(storage.error()));
    if (auto migrated = migrate(*storage->pool); !migrated)
        return std::unexpected(database_failure(std::move(migrated.error()), config));

    const std::vector<EmbeddingModel> models = config.embedding_models();
    if (bootstrap) {
        if (auto registered = register_models(*storage, models); !registered)
            return std::unexpected(database_failure(std::move(registered.error()), config));
    }

    auto shared = std::make_shared<RuntimeShared>();
    shared->storage = std::move(*storage);
    shared->embedders = std::make_shared<EmbedderRegistry>();
    for (EmbeddingModel model : models) shared->embedders->insert(std::string(model_name(model)), providers(model));
    if (config.embedding_model) shared->default_model_name = model_name(*config.embedding_model);
    return Runtime(std::move(config), std::move(shared));
}

std::string joined(const std::vector<std::string>& names, std::string_view separator) {
    std::string out;
    for (const std::string& name : names) {
        if (!out.empty()) out += separator;
        out += name;
    }
    return out;
}

}  // namespace

// ------------------------------------------------------------ registries

std::expected<void, RuntimeError> KindRegistry::check(std::string_view kind) const {
    std::shared_lock lock(mutex_);
    if (names_.empty()) return {};
    for (const std::string& name : names_)
        if (name == kind) return {};
    return std::unexpected(RuntimeError::invalid_input("unknown " + label_ + " kind " + std::string(kind) +
                                                       "; valid: " + joined(names_, ", ")));
}

std::vector<std::string> KindRegistry::names() const {
    std::shared_lock lock(mutex_);
    return names_;
}

std::vector<EdgeRule> EdgeRuleList::get() const {
    std::shared_lock lock(mutex_);
    return rules_;
}

void EdgeRuleList::set(std::vector<EdgeRule> rules) {
    std::unique_lock lock(mutex_);
    rules_ = std::move(rules);
}

// ------------------------------------------------------------ construction

std::expected<Runtime, RuntimeError> bootstrap_store(RuntimeConfig config, const EmbedderProviderFactory& providers) {
    return build_runtime(std::move(config), providers, true);
}

std::expected<Runtime, RuntimeError> open_store_for_engines(RuntimeConfig config,
                                                            const EmbedderProviderFactory& providers) {
    return build_runtime(std::move(config), providers, false);
}

// ------------------------------------------------------------ storage access

namespace {

template <class T>
std::expected<std::shared_ptr<T>, RuntimeError> opened(std::expected<std::shared_ptr<T>, DbError> store) {
    if (!store) return std::unexpected(RuntimeError(std::move(store.error())));
    return std::move(*store);
}

}  // namespace

std::expected<std::shared_ptr<NoteStore>, RuntimeError> Runtime::note_store(std::string_view ns) const {
    return opened(SqliteNoteStore::open(shared_->storage.store_backend(), ns));
}

std::expected<std::shared_ptr<EntityStore>, RuntimeError> Runtime::entity_store(std::string_view ns) const {
    return opened(SqliteEntityStore::open(shared_->storage.store_backend(), ns));
}

std::expected<std::shared_ptr<EventStore>, RuntimeError> Runtime::event_store(std::string_view ns) const {
    return opened(SqliteEventStore::open(shared_->storage.store_backend(), ns));
}

std::expected<std::shared_ptr<GraphStore>, RuntimeError> Runtime::graph_store(std::string_view ns) const {
    return opened(SqliteGraphStore::open(shared_->storage.store_backend(), ns));
}

std::expected<std::shared_ptr<TextSearch>, RuntimeError> Runtime::note_text_store(std::string_view ns) const {
    return opened(SqliteFtsStore::create(shared_->storage.store_backend(), notes_text_table_key(ns), "trigram"));
}

std::expected<std::shared_ptr<TextSearch>, RuntimeError> Runtime::entity_text_store(std::string_view ns) const {
    return opened(SqliteFtsStore::create(shared_->storage.store_backend(), entities_text_table_key(ns), "trigram"));
}

std::shared_ptr<SqlAccess> Runtime::sql_access() const {
    return vantu::sql_access(shared_->storage.pool, shared_->storage.file_backed);
}

}  // namespace vantu
