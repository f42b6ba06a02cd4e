#pragma once

// The runtime handle that every pack, runtime operation and the dispatcher
// hold: the configuration, the shared storage, the embedder registry, the
// edge rules of the loaded packs and the kind registries. Copies (clones) copy
// the configuration and share everything else.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vantu/db/schema.hpp"
#include "vantu/db/write_scope.hpp"
#include "vantu/embed/service.hpp"
#include "vantu/runtime/embedder_registry.hpp"
#include "vantu/runtime/error.hpp"
#include "vantu/runtime/link_rules.hpp"
#include "vantu/runtime/runtime_config.hpp"

namespace vantu {

class Pool;
class SqlAccess;
class NoteStore;
class EntityStore;
class EventStore;
class GraphStore;
class TextSearch;
class VectorStore;
class AuditQueue;

// The pool and whether it was opened on a database file (false for the
// in-memory database, where all work goes through the writer connection).
struct StorageBackend {
    std::shared_ptr<Pool> pool;
    bool file_backed = false;

    StoreBackend store_backend(WriteScope* scope = nullptr) const { return StoreBackend{pool, file_backed, scope}; }
};

// Store handles kept per namespace for the life of the process: each store's
// schema is ensured the first time it is asked for, not on every call.
class StoreCache {
public:
    std::shared_ptr<void> find(const std::string& key) const;
    void keep(const std::string& key, std::shared_ptr<void> store);

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<void>> stores_;
};

// A list of kind names behind a reader-writer lock. An empty registry accepts
// every kind; otherwise a kind must equal a registered name byte for byte.
class KindRegistry {
public:
    // `label` names the kind in messages: "note" or "entity".
    explicit KindRegistry(std::string label, std::vector<std::string> names = {})
        : label_(std::move(label)), names_(std::move(names)) {}

    // Refuses with "unknown {label} kind {kind}; valid: {names joined by ', '}".
    std::expected<void, RuntimeError> check(std::string_view kind) const;
    std::vector<std::string> names() const;

private:
    std::string label_;
    mutable std::shared_mutex mutex_;
    std::vector<std::string> names_;
};

// The edge rules of the loaded packs; installed once at start-up.
class EdgeRuleList {
public:
    std::vector<EdgeRule> get() const;
    void set(std::vector<EdgeRule> rules);

private:
    mutable std::shared_mutex mutex_;
    std::vector<EdgeRule> rules_;
};

// Everything that clones of one runtime share.
struct RuntimeShared {
    StorageBackend storage;
    std::shared_ptr<EmbedderRegistry> embedders;
    std::string default_model_name;  // model key of the primary model, or empty
    EdgeRuleList edge_rules;
    KindRegistry entity_kinds{"entity"};
    KindRegistry note_kinds{"note"};
    StoreCache stores;
    // The audit writer whose queue event reads wait for; set once at start-up.
    std::shared_ptr<AuditQueue> audit_queue;
};

class Runtime {
public:
    Runtime(RuntimeConfig config, std::shared_ptr<RuntimeShared> shared)
        : config_(std::move(config)), shared_(std::move(shared)) {}

    // A second handle: the configuration copied, everything else shared.
    Runtime clone() const { return *this; }

    // A handle whose stores, SQL access and operations all join `scope`:
    // their reads see its writes and their writes commit with it. The
    // handle must not outlive the scope nor be used by two threads at once.
    Runtime in_scope(WriteScope& scope) const {
        Runtime bound = *this;
        bound.scope_ = &scope;
        return bound;
    }
    // The scope this handle joins, or null.
    WriteScope* scope() const { return scope_; }
    // A handle that joins no scope (for work that outlives the request).
    Runtime unscoped() const {
        Runtime free = *this;
        free.scope_ = nullptr;
        return free;
    }

    // Runs `work(rt)` (returning std::expected<T, RuntimeError>) as one
    // all-or-nothing unit of writes, `rt` bound to the unit's scope. Inside a
    // scope the unit is a savepoint of it; otherwise it is a new scope,
    // committed when `work` succeeds (then its after-commit actions run) and
    // rolled back when it fails.
    template <class Work>
    auto write_unit(Work&& work) const -> decltype(work(*this));

    const RuntimeConfig& config() const { return config_; }
    const StorageBackend& storage() const { return shared_->storage; }
    const std::shared_ptr<EmbedderRegistry>& embedders() const { return shared_->embedders; }
    const std::string& default_model_name() const { return shared_->default_model_name; }
    const KindRegistry& note_kinds() const { return shared_->note_kinds; }
    const KindRegistry& entity_kinds() const { return shared_->entity_kinds; }

    // Store openers for the namespace text. The store is opened (its schema
    // ensured) once per process and kept; a handle bound to a scope gets a
    // copy bound to the scope. A store that cannot be opened (a blank
    // namespace among other things) is RuntimeError::Sqlite.
    std::expected<std::shared_ptr<NoteStore>, RuntimeError> note_store(std::string_view ns) const;
    std::expected<std::shared_ptr<EntityStore>, RuntimeError> entity_store(std::string_view ns) const;
    std::expected<std::shared_ptr<EventStore>, RuntimeError> event_store(std::string_view ns) const;
    // What the namespace's event store answers to ids_with_prefix once the
    // audit rows queued before the call are written, without waiting for
    // them (see AuditQueue::ids_with_prefix_of).
    std::expected<std::vector<std::string>, RuntimeError> event_ids_with_prefix(std::string_view ns,
                                                                                std::string_view id_start,
                                                                                std::uint32_t limit) const;
    std::expected<std::shared_ptr<GraphStore>, RuntimeError> graph_store(std::string_view ns) const;
    // Full-text stores of the namespace's notes and entities, on the tables
    // "fts_notes_{key}" and "fts_entities_{key}" with the trigram tokenizer.
    // Namespaces whose keys are equal ignoring ASCII letter case ("a-b" and
    // "a_b", "Acme" and "acme") share one table: every read of it names the
    // namespace in its filter.
    std::expected<std::shared_ptr<TextSearch>, RuntimeError> note_text_store(std::string_view ns) const;
    std::expected<std::shared_ptr<TextSearch>, RuntimeError> entity_text_store(std::string_view ns) const;

    // Installs the audit writer at start-up, before any verb runs.
    void set_audit_queue(std::shared_ptr<AuditQueue> queue) const { shared_->audit_queue = std::move(queue); }

    // New raw-SQL access over the runtime's storage (joining the handle's
    // scope, if any).
    std::shared_ptr<SqlAccess> sql_access() const;

    std::vector<EdgeRule> edge_rules() const { return shared_->edge_rules.get(); }
    void set_edge_rules(std::vector<EdgeRule> rules) const { shared_->edge_rules.set(std::move(rules)); }

    std::expected<void, RuntimeError> check_note_kind(std::string_view kind) const {
        return shared_->note_kinds.check(kind);
    }
    std::expected<void, RuntimeError> check_entity_kind(std::string_view kind) const {
        return shared_->entity_kinds.check(kind);
    }

    // --- embedding models

    // Embeds one text with the named model (a catalogue name in any of its
    // written forms, or a registry key as it stands). The model's service is
    // built on first use.
    std::expected<EmbeddingVector, RuntimeError> embed_with_model(std::string_view model_name,
                                                                  std::string_view text) const;
    // Embeds with the primary model; Unconfigured "embedding_model" without one.
    std::expected<EmbeddingVector, RuntimeError> embed_text(std::string_view text) const;
    // One vector per text, in order, with the primary model. An empty list
    // gives an empty result without looking at the model.
    std::expected<EmbeddingBatch, RuntimeError> embed_batch(std::span<const std::string> texts) const;
    // The same with the named model, in one call of its service.
    std::expected<EmbeddingBatch, RuntimeError> embed_batch_with_model(std::string_view model_name,
                                                                       std::span<const std::string> texts) const;

    // The registered model that the name denotes, or without a name the
    // primary model.
    std::expected<EmbeddingModel, RuntimeError> resolve_embedding_model(
        const std::optional<std::string_view>& name) const;
    std::vector<std::string> registered_embedding_models() const;

    // The namespace's vector store of a model, on the table "vec_{key}" with the
    // model's native dimension.
    std::expected<std::shared_ptr<VectorStore>, RuntimeError> vector_store_for_model(std::string_view ns,
                                                                                     EmbeddingModel model) const;
    // As above for a registered model name; a registry key outside the
    // catalogue opens the table of that key with its provider's dimension.
    std::expected<std::shared_ptr<VectorStore>, RuntimeError> vector_store_for_model_name(
        std::string_view ns, std::string_view model_name) const;
    // The vector store of the primary model.
    std::expected<std::shared_ptr<VectorStore>, RuntimeError> vector_store_for(std::string_view ns) const;

private:
    struct ServiceLookup {
        std::shared_ptr<EmbeddingService> service;
        EmbeddingModel model;  // what the service is asked for
    };
    // The built service registered for a model name, building it if needed.
    std::expected<ServiceLookup, RuntimeError> service_for(std::string_view model_name) const;

    std::expected<std::shared_ptr<VectorStore>, RuntimeError> open_vector_store(std::string_view ns,
                                                                                std::string_view model_name,
                                                                                std::uint32_t dimensions) const;
    template <class Store, class Open>
    auto kept_store(std::string key, Open&& open) const
        -> std::expected<std::shared_ptr<typename Store::Interface>, RuntimeError>;

    RuntimeConfig config_;
    std::shared_ptr<RuntimeShared> shared_;
    WriteScope* scope_ = nullptr;
};

template <class Work>
auto Runtime::write_unit(Work&& work) const -> decltype(work(*this)) {
    if (scope_) {
        return scope_->step([&] { return work(*this); },
                            [](SqliteError e) { return RuntimeError(DbError::from_sqlite(std::move(e))); });
    }
    auto scope = WriteScope::begin(*shared_->storage.pool);
    if (!scope) return std::unexpected(RuntimeError(std::move(scope.error())));
    auto result = work(in_scope(**scope));
    if (!result) return result;
    if (auto committed = (*scope)->commit(); !committed)
        return std::unexpected(RuntimeError(std::move(committed.error())));
    return result;
}

// Builds the runtime at start-up: the database's parent directory, the vector
// extension, the pool, pending migrations, the `_embedding_models` rows of the
// configured models and their (unbuilt) embedders. A database path of
// ":memory:" (or an empty one) opens the in-memory database. `providers` makes
// the provider of each configured model.
std::expected<Runtime, RuntimeError> bootstrap_store(
    RuntimeConfig config, const EmbedderProviderFactory& providers = native_embedder_provider);

// As `bootstrap_store` for commands that only inspect a database: the parent
// directory is never created and no model rows are written; migrations run.
std::expected<Runtime, RuntimeError> open_store_for_engines(
    RuntimeConfig config, const EmbedderProviderFactory& providers = native_embedder_provider);

}  // namespace vantu
