#include "vantu/pack_memory/ann_state.hpp"

#include <fmt/format.h>

#include "vantu/db/sql.hpp"
#include "vantu/runtime/dispatch.hpp"
#include "vantu/runtime/embedder_registry.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/types/log.hpp"
#include "vantu/types/namespace.hpp"

namespace vantu::memory {

namespace {

constexpr std::string_view kLogTarget = "vantu_pack_memory::ann";

// Erases the entries whose key belongs to the namespace.
template <class Container, class KeyOf>
void erase_namespace(Container& entries, std::string_view namespace_, KeyOf key_of) {
    for (auto it = entries.begin(); it != entries.end();)
        it = key_of(*it).first == namespace_ ? entries.erase(it) : std::next(it);
}

// The namespaces that hold memory-note vectors of the model, as stored texts;
// nothing when the model's table cannot be read.
std::vector<std::string> namespaces_with_vectors(const Runtime& runtime, const std::string& model) {
    auto reader = runtime.sql_access()->reader();
    if (!reader) return {};
    auto rows = (*reader)->query_all(SqlStatement{
        fmt::format("SELECT DISTINCT namespace FROM vec_{} WHERE embedding_model = ?1 AND kind = 'note' AND field = "
                    "'note.content'",
                    vector_table_key(model)),
        {SqlValue::text(model)},
        std::string("memory_ann_warm_namespaces")});
    if (!rows) return {};
    std::vector<std::string> out;
    for (const auto& row : *rows) {
        const SqlValue* value = row.get("namespace");
        if (value == nullptr || value->as_text() == nullptr) continue;
        out.push_back(*value->as_text());
    }
    return out;
}

// Logs one load: DEBUG with its outcome, or WARN with its error.
void log_load(const std::expected<MemoryAnnOutcome, RuntimeError>& outcome, std::string_view done,
              std::string_view failed, const std::string& namespace_, const std::string& model) {
    if (outcome)
        log_debug(kLogTarget, done, {{"status", outcome->debug()}, {"namespace", namespace_}, {"model", model}});
    else
        log_warn(kLogTarget, failed,
                 {{"error", outcome.error().to_string()}, {"namespace", namespace_}, {"model", model}});
}

}  // namespace

MemoryAnnKey memory_ann_key(std::string_view namespace_, std::string_view model) {
    return {std::string(namespace_), std::string(model)};
}

std::string MemoryAnnOutcome::debug() const {
    switch (kind) {
        case Kind::AlreadyLoaded: return "AlreadyLoaded";
        case Kind::LoadedSnapshot: return "LoadedSnapshot";
        case Kind::Built: return fmt::format("Built {{ vectors: {} }}", vectors);
        case Kind::EmptyCorpus: return "EmptyCorpus";
        case Kind::DiscardedStaleBuild: return "DiscardedStaleBuild";
    }
    return "AlreadyLoaded";
}

MemoryAnnState::IndexHandle MemoryAnnState::find(const MemoryAnnKey& key) const {
    std::shared_lock lock(indexes_mutex_);
    auto it = indexes_.find(key);
    return it == indexes_.end() ? nullptr : it->second;
}

bool MemoryAnnState::has_index(const MemoryAnnKey& key) const {
    std::shared_lock lock(indexes_mutex_);
    return indexes_.contains(key);
}

void MemoryAnnState::install(MemoryAnnKey key, IndexHandle index) {
    std::unique_lock lock(indexes_mutex_);
    indexes_[std::move(key)] = std::move(index);
}

void MemoryAnnState::drop_namespace_indexes(std::string_view namespace_) {
    std::unique_lock lock(indexes_mutex_);
    erase_namespace(indexes_, namespace_, [](const auto& entry) -> const MemoryAnnKey& { return entry.first; });
}

bool MemoryAnnState::is_warming(const MemoryAnnKey& key) const {
    std::lock_guard lock(warming_mutex_);
    return warming_.contains(key);
}

bool MemoryAnnState::mark_warming(const MemoryAnnKey& key) {
    std::lock_guard lock(warming_mutex_);
    return warming_.insert(key).second;
}

void MemoryAnnState::unmark_warming(const MemoryAnnKey& key) {
    std::lock_guard lock(warming_mutex_);
    warming_.erase(key);
}

void MemoryAnnState::unmark_namespace(std::string_view namespace_) {
    std::lock_guard lock(warming_mutex_);
    erase_namespace(warming_, namespace_, [](const MemoryAnnKey& key) -> const MemoryAnnKey& { return key; });
}

void memory_ann_background_warm(const Runtime& runtime, const MemoryAnnLoader& loader,
                                const std::shared_ptr<MemoryAnnState>& state, const std::string& namespace_,
                                const std::string& model) {
    if (loader) {
        auto outcome = [&]() -> std::expected<MemoryAnnOutcome, RuntimeError> {
            auto ctx = authorize(runtime, namespace_);
            if (!ctx) return std::unexpected(std::move(ctx.error()));
            return loader(runtime, namespace_, model, *state);
        }();
        log_load(outcome, "memory ANN background warm complete", "memory ANN background build failed", namespace_,
                 model);
    }
    state->unmark_warming(memory_ann_key(namespace_, model));
}

void warm_memory_ann(const Runtime& runtime, const MemoryAnnLoader& loader, MemoryAnnState& state) {
    if (!loader) return;
    for (const std::string& model : runtime.registered_embedding_models()) {
        for (const std::string& text : namespaces_with_vectors(runtime, model)) {
            if (!Namespace::parse(text)) continue;
            if (!authorize(runtime, text)) continue;
            log_load(loader(runtime, text, model, state), "memory ANN warm complete", "memory ANN warm failed", text,
                     model);
        }
    }
}

}  // namespace vantu::memory
