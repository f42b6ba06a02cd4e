/*
 * Opens the database, builds a Runtime on it and gives access to its stores. Both public
 * constructors go through build_runtime, which opens storage, runs migrations, registers the
 * embedding models if asked, and puts storage and embedders into one shared state. The store
 * getters rely on kept_store, which caches a store by a text key and binds it to the runtime's
 * scope when there is one. A new getter needs a key that settles its store type, its table and its
 * namespace. The kind and edge-rule registries guard their lists with reader-writer locks and
 * return copies.
 */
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
#include "vantu/db/sqlite_vec_store.hpp"
#include "vantu/db/vector_extension.hpp"
#include "vantu/runtime/audit_queue.hpp"

namespace vantu {
namespace {

// The database path to open as a file, or nothing for the in-memory database.
std::optional<std::filesystem::path> file_path(const RuntimeConfig& config) {
    if (!config.db_path) return std::nullopt;
    // An empty path and ":memory:" count as no path, so neither is opened as a file on disk.
    const std::string text = config.db_path->string();
    if (text.empty() || text == ":memory:") return std::nullopt;
    return *config.db_path;
}

// The flag in the result records whether a file backs the pool. create_parent matters only for a
// file.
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
    // Comes before the check and the pool, so that the extension is registered when this branch
    // first opens the file.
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
    // Write-ahead logging lets readers go on while one connection writes. It is asked for only
    // here, after the check has accepted the file.
    pool_config.wal = true;
    auto pool = Pool::open(std::move(pool_config));
    // The path was copied into the pool's config, not moved, because this error still names it.
    if (!pool) return std::unexpected(RuntimeError(naming_database(std::move(pool.error()), *path)));
    return StorageBackend{std::move(*pool), true};
}

// Holds the pool's writer for the whole run and gives it back before looking at the outcome, on
// failure too, so that registration afterwards does not find it taken.
std::expected<void, DbError> migrate(Pool& pool) {
    auto writer = pool.lock_writer();
    if (!writer) return std::unexpected(std::move(writer.error()));
    auto migrated = run_migrations(writer->connection());
    writer->unlock();
    if (!migrated) return std::unexpected(std::move(migrated.error()));
    return {};
}

std::expected<void, DbError> register_models(const StorageBackend& storage, const std::vector<EmbeddingModel>& models) {
    // Stops at the first model that fails; the ones after it are not tried.
    for (EmbeddingModel model : models) {
        auto registered = register_embedding_model(storage.pool, model_name(model), model_id(model), key_version(model),
                                                   model_dimensions(model));
        if (!registered) return std::unexpected(std::move(registered.error()));
    }
    return {};
}

// A start-up failure on a database file names the file.
RuntimeError database_failure(DbError error, const RuntimeConfig& config) {
    // An in-memory database has no path, so its errors pass through as they are.
    if (auto path = file_path(config)) error = naming_database(std::move(error), *path);
    return RuntimeError(std::move(error));
}

// bootstrap controls two things: creating the parent directory and registering the models.
// Migrations run either way. The error paths and later steps still read config, so it is moved
// only in the last line.
std::expected<Runtime, RuntimeError> build_runtime(RuntimeConfig config, const EmbedderProviderFactory& providers,
                                                   bool bootstrap) {
    auto storage = open_storage(config, bootstrap);
    if (!storage) return std::unexpected(std::move(storage.error()));
    if (auto migrated = migrate(*storage->pool); !migrated)
        return std::unexpected(database_failure(std::move(migrated.error()), config));

    // The list is sorted and free of duplicates, and it includes the default model, so the default
    // name set below has an entry in the embedder registry.
    const std::vector<EmbeddingModel> models = config.embedding_models();
    if (bootstrap) {
        if (auto registered = register_models(*storage, models); !registered)
            return std::unexpected(database_failure(std::move(registered.error()), config));
    }

    auto shared = std::make_shared<RuntimeShared>();
    shared->storage = std::move(*storage);
    shared->embedders = std::make_shared<EmbedderRegistry>();
    for (EmbeddingModel model : models) shared->embedders->insert(std::string(model_name(model)), providers(model));
    // With no default model in the config, default_model_name stays as RuntimeShared created it.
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
    // An empty registry accepts any kind; checking starts once a name is present.
    if (names_.empty()) return {};
    for (const std::string& name : names_)
        if (name == kind) return {};
    // names_ is read directly because names() would lock the same mutex again on this thread,
    // which is undefined behaviour for a standard shared mutex.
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
    // Waits for readers to finish and replaces the whole list at once; copies that get() returned
    // earlier keep the old rules.
    std::unique_lock lock(mutex_);
    rules_ = std::move(rules);
}

// ------------------------------------------------------------ construction

std::expected<Runtime, RuntimeError> bootstrap_store(RuntimeConfig config, const EmbedderProviderFactory& providers) {
    return build_runtime(std::move(config), providers, true);
}

// Skips both bootstrap steps: a missing parent directory is not created and models are not
// registered, though migrations still run and the embedders are still set up.
std::expected<Runtime, RuntimeError> open_store_for_engines(RuntimeConfig config,
                                                            const EmbedderProviderFactory& providers) {
    return build_runtime(std::move(config), providers, false);
}

// ------------------------------------------------------------ storage access

std::shared_ptr<void> StoreCache::find(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = stores_.find(key);
    // The copied shared_ptr keeps the store alive after the lock is released.
    return it == stores_.end() ? nullptr : it->second;
}

void StoreCache::keep(const std::string& key, std::shared_ptr<void> store) {
    std::lock_guard lock(mutex_);
    // emplace leaves an existing entry alone. Two threads may both miss in find() and open the
    // same store; the first to arrive here is kept, and the other caller goes on with its own.
    stores_.emplace(key, std::move(store));
}

// Looks the key up first and opens a store only on a miss. The cached pointer is void, so nothing
// checks the cast back to Store: a key must stay tied to one store type, which prefixes such as
// "notes\n" and "graph\n" see to.
template <class Store, class Open>
auto Runtime::kept_store(std::string key, Open&& open) const
    -> std::expected<std::shared_ptr<typename Store::Interface>, RuntimeError> {
    if (auto kept = shared_->stores.find(key)) {
        auto& store = *static_cast<Store*>(kept.get());
        // Outside a scope callers share the cached store itself; inside one they get a store bound
        // to that scope.
        if (!scope_) return std::shared_ptr<typename Store::Interface>(std::static_pointer_cast<Store>(kept));
        return store.bound_to(scope_);
    }
    // Opening ensures the schema; inside a scope the schema is part of the
    // scope's transaction, so the store is kept only once that commits.
    std::expected<std::shared_ptr<typename Store::Interface>, DbError> opened =
        open(shared_->storage.store_backend(scope_));
    if (!opened) return std::unexpected(RuntimeError(std::move(opened.error())));
    // The cache outlives the scope, so it gets a store bound to none. This must happen before
    // opened is moved out below.
    auto unbound = std::static_pointer_cast<Store>(*opened)->bound_to(nullptr);
    // Holds the shared state by value, so the cache still exists if this Runtime is gone when the
    // commit comes.
    auto keep = [shared = shared_, key, unbound] { shared->stores.keep(key, unbound); };
    if (scope_)
        scope_->after_commit(std::move(keep));
    else
        keep();
    return std::move(*opened);
}

std::expected<std::shared_ptr<NoteStore>, RuntimeError> Runtime::note_store(std::string_view ns) const {
    // The key uses the trimmed namespace, so spellings that trim to the same text share one store;
    // open gets ns as given.
    const std::string trimmed = trim_namespace(ns);
    return kept_store<SqliteNoteStore>("notes\n" + trimmed,
                                       [&](const StoreBackend& b) { return SqliteNoteStore::open(b, ns); });
}

std::expected<std::shared_ptr<EntityStore>, RuntimeError> Runtime::entity_store(std::string_view ns) const {
    const std::string trimmed = trim_namespace(ns);
    return kept_store<SqliteEntityStore>("entities\n" + trimmed,
                                         [&](const StoreBackend& b) { return SqliteEntityStore::open(b, ns); });
}

std::expected<std::shared_ptr<EventStore>, RuntimeError> Runtime::event_store(std::string_view ns) const {
    // Audit rows still queued are written first, so that event reads see
    // them. Inside a scope the writer is taken: its reads go without them.
    if (shared_->audit_queue && !scope_) shared_->audit_queue->flush();
    const std::string trimmed = trim_namespace(ns);
    return kept_store<SqliteEventStore>("events\n" + trimmed,
                                        [&](const StoreBackend& b) { return SqliteEventStore::open(b, ns); });
}

// Uses the same key as event_store() but does not go through it, so the queue is not flushed here.
// Outside a scope a present queue answers with the help of the store; otherwise the store answers
// alone.
std::expected<std::vector<std::string>, RuntimeError> Runtime::event_ids_with_prefix(std::string_view ns,
                                                                                     std::string_view id_start,
                                                                                     std::uint32_t limit) const {
    const std::string trimmed = trim_namespace(ns);
    auto store = kept_store<SqliteEventStore>("events\n" + trimmed,
                                              [&](const StoreBackend& b) { return SqliteEventStore::open(b, ns); });
    if (!store) return std::unexpected(std::move(store.error()));
    auto ids = shared_->audit_queue && !scope_
                   ? shared_->audit_queue->ids_with_prefix_of(**store, trimmed, id_start, limit)
                   : (*store)->ids_with_prefix(id_start, limit);
    if (!ids) return std::unexpected(RuntimeError(std::move(ids.error())));
    return std::move(*ids);
}

std::expected<std::shared_ptr<GraphStore>, RuntimeError> Runtime::graph_store(std::string_view ns) const {
    const std::string trimmed = trim_namespace(ns);
    return kept_store<SqliteGraphStore>("graph\n" + trimmed,
                                        [&](const StoreBackend& b) { return SqliteGraphStore::open(b, ns); });
}

std::expected<std::shared_ptr<TextSearch>, RuntimeError> Runtime::note_text_store(std::string_view ns) const {
    // Note and entity text stores share the "fts\n" prefix, so only their table keys keep them
    // apart.
    const std::string key = notes_text_table_key(ns);
    return kept_store<SqliteFtsStore>("fts\n" + key,
                                      [&](const StoreBackend& b) { return SqliteFtsStore::create(b, key, "trigram"); });
}

std::expected<std::shared_ptr<TextSearch>, RuntimeError> Runtime::entity_text_store(std::string_view ns) const {
    const std::string key = entities_text_table_key(ns);
    return kept_store<SqliteFtsStore>("fts\n" + key,
                                      [&](const StoreBackend& b) { return SqliteFtsStore::create(b, key, "trigram"); });
}

std::expected<std::shared_ptr<VectorStore>, RuntimeError> Runtime::open_vector_store(std::string_view ns,
                                                                                     std::string_view model_name,
                                                                                     std::uint32_t dimensions) const {
    // The table key comes from the model name alone, and the namespace goes to the store
    // separately. The cache key also holds the dimensions, so asking for 384 and then 768 makes
    // two entries.
    const std::string table_key = vector_table_key(model_name);
    const std::string key = "vec\n" + table_key + "\n" + std::string(model_name) + "\n" + std::to_string(dimensions) +
                            "\n" + trim_namespace(ns);
    return kept_store<SqliteVecStore>(
        key, [&](const StoreBackend& b) { return SqliteVecStore::create(b, table_key, model_name, dimensions, ns); });
}

std::shared_ptr<SqlAccess> Runtime::sql_access() const {
    // The vantu:: qualifier is needed because the method's own name hides the free function.
    return vantu::sql_access(shared_->storage.pool, shared_->storage.file_backed, scope_);
}

}  // namespace vantu
