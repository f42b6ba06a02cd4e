/*
 * Defines the memory pack: the table of verbs with their parameters, the factory that builds a
 * pack for a runtime, and the pack's shared parts. A verb call goes from the table to a thin
 * wrapper here, which passes the pack and the needed pieces of the call on to a handler. The pack
 * holds the ANN state, the query embedding cache, the recall workers and one background worker,
 * which runs the scheduled index warms and the snapshot stores.
 */
#include "vantu/pack_memory/memory_pack.hpp"

#include <algorithm>
#include <thread>

#include "background.hpp"
#include "vantu/db/retrieval_snapshots.hpp"
#include "vantu/pack_memory/recall.hpp"
#include "vantu/pack_memory/remember.hpp"

namespace vantu::memory {

namespace {

using C = VerbCategory;
using V = Visibility;

// These texts describe the parameters; the table itself enforces no default or range. The 69 days
// follow from exponential decay: ln 2 / 0.01 = 69.3.
constexpr ParamDef kRemember[] = {
    {"content", "string", "Memory content to store.", true},
    {"salience", "number", "Salience weight 0.0\u20131.0 (default 0.5).", false},
    {"decay_factor", "number",
     "Decay rate >= 0 (default 0.01). Higher = faster decay. At 0.01 the effective half-life is ~69 days.", false},
    {"memory_type", "string",
     "Memory type tag: \"episodic\" | \"semantic\" (default \"episodic\"). Other values are rejected.", false},
    {"source_id", "string", "UUID or 8-char short ID of the entity or note this memory annotates.", false},
    {"embedding_model", "string",
     "Model name for vector embedding (must be registered). Defaults to pack-configured model.", false},
    {"tags", "array", "Tag values to filter by. Matched against properties.tags on stored memories.", false},
};

// The RRF note reflects score_candidate, which multiplies relevance by k + 1 so that first place
// in one list becomes 1.0. The texts repeat scoring behaviour, so they need an update when it
// changes.
constexpr ParamDef kRecall[] = {
    {"query", "string", "Semantic recall query.", true},
    {"limit", "integer", "Maximum memories to return (default 10).", false},
    {"top_k", "integer", "Override result limit (max 100). Takes priority over limit.", false},
    {"min_score", "number",
     "Minimum composite score to include (default 0.0). Composite scores are always in [0,1]: relevance is "
     "normalized to [0,1] per strategy (RRF rank-1 \u2192 1.0; Weighted scores are [0,1] natively), and all three "
     "weighted contributions sum to at most 1.0. Typical production floor: 0.3\u20130.7.",
     false},
    {"score_floor", "number",
     "Alias for min_score. Filter out hits below this composite score. Scores are always in [0,1] regardless of "
     "fusion strategy.",
     false},
    {"min_salience", "number", "Minimum salience score filter.", false},
    {"memory_type", "string", "Filter to this memory_type.", false},
    {"fusion_strategy", "string",
     "Fusion strategy: \"rrf\" | \"weighted\" | \"union\" | \"vector_only\" | \"keyword_only\". Weighted values "
     "come from pack config.",
     false},
    {"embedding_model", "string",
     "Model name for vector recall (must be registered). Defaults to pack-configured model.", false},
    {"include_breakdown", "boolean", "Include per-component score breakdowns in results.", false},
    {"entity_names", "array",
     "Entity names to boost in scoring. Memories mentioning these entities receive a 1.3\u00d7 score multiplier.",
     false},
    {"full_content", "boolean", "When false, content is truncated to 200 chars in results. Default true.", false},
    {"tags", "array",
     "Filter results to memories whose stored tags include at least one (any) or all (all) of these values. "
     "Matched against properties.tags.",
     false},
    {"tag_mode", "string",
     "Tag filter mode: \"any\" (OR, default) or \"all\" (AND). Only applies when tags is non-empty.", false},
};

constexpr ParamDef kRecallEmbed[] = {
    {"include_embeddings", "boolean",
     "When true, include full embedding vector arrays in the response. Default false \u2014 only model name and "
     "dimension metadata are returned.",
     false},
};

// The wrapper owns `call`, so it can move the parameters out. The namespace comes from the call's
// context, not from the parameters.
VerbResult memory_remember_verb(const MemoryPack& pack, VerbCall call) {
    return handle_remember(pack, call.runtime, std::move(call.params), call.ctx.namespace_);
}

VerbResult memory_recall_verb(const MemoryPack& pack, VerbCall call) {
    return handle_recall(pack, call.runtime, call.params, call.ctx.namespace_);
}
// Passes neither runtime nor namespace: the handler is given the pack and the parameters alone.
VerbResult memory_recall_embed_verb(const MemoryPack& pack, VerbCall call) {
    return handle_recall_embed(pack, call.params);
}
VerbResult memory_recall_candidates_verb(const MemoryPack& pack, VerbCall call) {
    return handle_recall_candidates(pack, call.runtime, call.params, call.ctx.namespace_);
}
VerbResult memory_recall_fuse_verb(const MemoryPack& pack, VerbCall call) {
    return handle_recall_fuse(pack, call.runtime, call.params, call.ctx.namespace_);
}
VerbResult memory_recall_rerank_verb(const MemoryPack& pack, VerbCall call) {
    return handle_recall_rerank(pack, call.params);
}
VerbResult memory_recall_score_verb(const MemoryPack& pack, VerbCall call) {
    return handle_recall_score(pack, call.params);
}

constexpr VerbHandler kRememberHandler = &pack_handler<MemoryPack, memory_remember_verb>;

// A row joins a name, help text, parameter list, category, visibility and handler. Remember and
// recall are Public; the five recall stages are Subhandler, and four of them have an empty
// parameter list. The handlers are template instances, so the whole table is a compile-time
// constant.
constexpr VerbDef kVerbTable[] = {
    {"memory.remember", "Create a memory note with salience and decay", kRemember, C::Commissive, V::Public,
     kRememberHandler},
    {"memory.recall", "Recall memory notes with decay-aware hybrid ranking", kRecall, C::Assertive, V::Public,
     &pack_handler<MemoryPack, memory_recall_verb>},
    {"memory.recall_embed", "Return the embedding vector used by memory recall", kRecallEmbed, C::Assertive,
     V::Subhandler, &pack_handler<MemoryPack, memory_recall_embed_verb>},
    {"memory.recall_candidates",
     "Return raw memory recall candidates by retrieval source",
     {},
     C::Assertive,
     V::Subhandler,
     &pack_handler<MemoryPack, memory_recall_candidates_verb>},
    {"memory.recall_fuse",
     "Return fused memory recall candidates before final scoring",
     {},
     C::Assertive,
     V::Subhandler,
     &pack_handler<MemoryPack, memory_recall_fuse_verb>},
    {"memory.recall_rerank",
     "Apply configured rerankers to fused candidates",
     {},
     C::Assertive,
     V::Subhandler,
     &pack_handler<MemoryPack, memory_recall_rerank_verb>},
    {"memory.recall_score",
     "Score a memory recall candidate and return score breakdown",
     {},
     C::Assertive,
     V::Subhandler,
     &pack_handler<MemoryPack, memory_recall_score_verb>},
};

constexpr std::string_view kNoteKinds[] = {"memory"};
constexpr std::string_view kRequires[] = {"kg"};
// The table of the memory indexes' snapshots, so that every remember can
// invalidate them, also before any index was built.
constexpr std::string_view kMemorySchema[] = {kRetrievalSnapshotsSchema};

// Lets the name and requirements be read before a pack exists. This class and MemoryPack both
// return kRequires, so the two answers cannot differ.
class MemoryFactory final : public PackFactory {
public:
    std::string_view name() const override { return "memory"; }
    std::span<const std::string_view> requires_() const override { return kRequires; }
    std::unique_ptr<Pack> create(Runtime runtime) const override {
        return std::make_unique<MemoryPack>(std::move(runtime));
    }
};

// Has static lifetime, since memory_pack_factory returns a reference to it.
const MemoryFactory kFactory;

}  // namespace

std::span<const VerbDef> memory_verbs() { return kVerbTable; }

// Recalls get half the hardware threads, but at least two workers: 16 threads give 8, and a count
// of 0, which the standard library may return when it cannot tell, gives 2. The body runs after
// the ANN state and the worker have both been created, so it can connect them.
MemoryPack::MemoryPack(Runtime runtime, AnnLoader loader)
    : runtime_(std::move(runtime)),
      ann_(std::make_shared<AnnState>(kMemoryAnn)),
      query_embeddings_(std::make_shared<QueryEmbeddingCache>()),
      loader_(std::move(loader)),
      recall_workers_(std::make_unique<RecallWorkers>(std::max(2U, std::thread::hardware_concurrency() / 2))),
      worker_(std::make_unique<BackgroundWorker>()) {
    // A recall that builds an index does not wait for the writer to store it.
    ann_->store_snapshots_on(*worker_);
}

// Defined here, where background.hpp is included, because deleting through a unique_ptr needs the
// complete type.
MemoryPack::~MemoryPack() = default;

std::span<const std::string_view> MemoryPack::note_kinds() const { return kNoteKinds; }

std::span<const std::string_view> MemoryPack::requires_() const { return kRequires; }

SchemaPlan MemoryPack::schema_plan() const { return SchemaPlan{"memory", kMemorySchema}; }

// Returns a copy made under the lock, so a caller keeps one consistent set of values even if
// config_ is replaced meanwhile.
RecallConfig MemoryPack::recall_config() const {
    std::lock_guard lock(config_mutex_);
    return config_;
}

void MemoryPack::warmup() const { warm_ann_with_vectors(runtime_, loader_, *ann_); }

// The key joins namespace and model, so each pair has its own index. The load runs on the worker,
// and the caller does not wait for it.
void MemoryPack::schedule_memory_ann_warm(std::string_view namespace_, std::string_view model) const {
    schedule_ann_warm(*worker_, runtime_, loader_, *ann_, ann_key(namespace_, model));
}

// Blocks until the worker is idle; snapshot stores already handed to it are finished by then.
void MemoryPack::wait_for_background_work() const { worker_->wait_idle(); }

const PackFactory& memory_pack_factory() { return kFactory; }

void register_memory_pack() { register_pack(kFactory); }

}  // namespace vantu::memory
