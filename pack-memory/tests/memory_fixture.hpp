// The memory pack beside the kg pack over a runtime on a fresh database file,
// with helpers that call the memory pack's dispatcher.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "../../pack-kg/tests/kg_fixture.hpp"
#include "../../runtime/tests/axis_embedder.hpp"
#include "vantu/db/sql.hpp"
#include "vantu/pack_memory/memory_pack.hpp"

namespace vantu::memory {

// Registers the kg pack and the memory pack in one registry over one runtime. The memory pack gets
// a loader lambda that shares the flags, hooks and counters at the end of the class with the test
// body, so a test sets them before the call that starts a load.
class MemoryDispatchTest : public kg::KgRuntimeTest {
public:
    // Every background load, as "namespace/model".
    std::vector<std::string> loads() {
        // Returns a copy made under the lock, so a caller can walk the list while loads still
        // append to it.
        std::lock_guard lock(loads_mutex_);
        return loads_;
    }

    void open_runtime(RuntimeConfig config,
                      const EmbedderProviderFactory& providers = native_embedder_provider) override {
        // The registry holds the pack, and the pack holds a runtime clone and a loader bound to
        // this fixture. All of that goes before the base class replaces the runtime.
        registry_.reset();
        pack_ = nullptr;
        kg::KgRuntimeTest::open_runtime(std::move(config), providers);
        if (!rt_) return;
        DispatchSettings settings = default_dispatch_settings();
        settings.packs.push_back(kg::kg_pack_factory().create(rt_->clone()));
        auto pack = std::make_unique<MemoryPack>(rt_->clone(),
                                                 [this](const Runtime& rt, std::string_view ns, std::string_view model,
                                                        AnnState& state) -> std::expected<AnnOutcome, RuntimeError> {
                                                     {
                                                         // The lock has its own block and covers the list
                                                         // only, so a before_load_ hook that blocks holds up
                                                         // neither loads() nor another load.
                                                         std::lock_guard lock(loads_mutex_);
                                                         loads_.push_back(std::string(ns) + "/" + std::string(model));
                                                     }
                                                     const int now = ++in_flight_;
                                                     if (now > most_in_flight_) most_in_flight_ = now;
                                                     if (before_load_) before_load_();
                                                     // The inner lambda folds the three outcomes into one
                                                     // value, so the decrement below follows whichever
                                                     // return is taken. fail_loads_ is tested before
                                                     // real_loads_ and wins; with neither set, the load
                                                     // reports an empty corpus.
                                                     auto outcome = [&]() -> std::expected<AnnOutcome, RuntimeError> {
                                                         if (fail_loads_)
                                                             return std::unexpected(RuntimeError::internal("no index"));
                                                         if (real_loads_)
                                                             return ensure_ann(rt, state, ns, model, after_build_);
                                                         return AnnOutcome{AnnOutcome::Kind::EmptyCorpus};
                                                     }();
                                                     --in_flight_;
                                                     return outcome;
                                                 });
        // Taken before the move, which empties the unique_ptr. The pack itself stays at the same
        // heap address.
        pack_ = pack.get();
        settings.packs.push_back(std::move(pack));
        auto reg = VerbRegistry::build(std::move(settings));
        ASSERT_TRUE(reg) << reg.error().to_string();
        registry_.emplace(std::move(*reg));
        // Runs the packs' schema statements, so their tables exist before the first verb call.
        registry_->apply_schema_plans(*rt_->storage().pool);
    }

    // Replaces the runtime by one on a new file with the deterministic axis
    // model registered.
    void open_with_axis_model() {
        RuntimeConfig model = config("model.db");
        model.embedding_model = testing::kAxisModel;
        open_runtime(model, [](EmbeddingModel) { return std::make_shared<testing::AxisProvider>(); });
    }

    // The registry goes first, so the pack is destroyed while the runtime it was built on is still
    // up.
    void TearDown() override {
        registry_.reset();
        kg::KgRuntimeTest::TearDown();
    }

    // Goes straight to the pack instead of looking the verb up in the registry, so subhandler
    // verbs and unknown names reach the dispatcher too. Needs pack_ and registry_ to be set.
    std::expected<nlohmann::json, RuntimeError> call(std::string_view verb, nlohmann::json params,
                                                     std::string ns = "local") {
        return pack_->dispatch(verb, std::move(params), *registry_, DispatchContext{std::move(ns), default_actor()});
    }
    nlohmann::json remember(nlohmann::json params, std::string ns = "local") {
        // A failed call is recorded without ending the test, and the caller gets a null JSON
        // value.
        auto r = call("memory.remember", std::move(params), std::move(ns));
        EXPECT_TRUE(r) << r.error().to_string();
        return r ? *r : nlohmann::json();
    }
    // The error text, or "succeeded: " and the reply.
    std::string fail(nlohmann::json params, std::string ns = "local") {
        auto r = call("memory.remember", std::move(params), std::move(ns));
        // The prefix keeps an unexpected success from matching an expected error text.
        return r ? "succeeded: " + r->dump() : r.error().to_string();
    }

    std::unique_ptr<SqlWriter> sql() {
        auto w = rt_->sql_access()->writer();
        EXPECT_TRUE(w);
        return std::move(*w);
    }
    std::int64_t count(const std::string& query, std::vector<SqlValue> params = {}) {
        auto v = sql()->query_scalar(SqlStatement{query, std::move(params), std::nullopt});
        EXPECT_TRUE(v) << v.error().to_string();
        // A query error, a missing value and a non-integer value all give -1, which no row count
        // can equal.
        return v && *v && (*v)->as_integer() ? *(*v)->as_integer() : -1;
    }

    std::optional<VerbRegistry> registry_;
    // Borrowed from the registry, which owns the pack. A pointer saved before open_runtime is
    // stale afterwards.
    MemoryPack* pack_ = nullptr;
    bool fail_loads_ = false;
    bool real_loads_ = false;             // background loads run ensure_ann
    std::function<void()> before_load_;   // runs at the start of every background load
    std::function<void()> after_build_;   // handed to ensure_ann
    std::atomic<int> in_flight_{0};       // loads running now
    std::atomic<int> most_in_flight_{0};  // most loads seen running at once

private:
    std::mutex loads_mutex_;
    std::vector<std::string> loads_;
};

}  // namespace vantu::memory
