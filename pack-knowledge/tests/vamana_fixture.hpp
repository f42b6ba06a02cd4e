// The knowledge pack on a runtime whose primary model embeds with the
// word-hash service (texts of a table embed as chosen vectors), with faults
// that tests switch on: a text holding "BADLEN" embeds one component short,
// so that its vector write fails, and `drop_last` makes every batch return
// one vector fewer. The size of every batch is recorded.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "../../runtime/tests/fake_service_base.hpp"
#include "../../runtime/tests/test_packs.hpp"
#include "knowledge_fixture.hpp"
#include "vantu/db/retrieval_snapshots.hpp"
#include "vantu/pack_knowledge/ann.hpp"
#include "vantu/types/log.hpp"

namespace vantu::knowledge {

// Shared by a test and the services it causes to be built, so a fault can be switched while the
// model is in use. Embedding may run on a background thread: hold the mutex when reading the batch
// sizes, as embed does when adding one.
struct EmbedFaults {
    std::atomic<bool> drop_last{false};
    std::mutex mutex;
    std::vector<std::size_t> batches;
};

// Spoils the result only after the inner service has made it, so the other texts of a batch keep
// their proper vectors.
class FaultyHashService final : public testing::FakeServiceBase {
public:
    FaultyHashService(std::shared_ptr<const testing::HashEmbedderTable> table, std::shared_ptr<EmbedFaults> faults)
        : inner_(std::move(table)), faults_(std::move(faults)) {}

    std::expected<EmbeddingBatch, EmbedError> embed(std::span<const std::string> texts, EmbeddingModel model) override {
        {
            // The size is recorded before embedding, so a batch that fails is counted too. The
            // lock ends with this block and does not serialize the embedding itself.
            std::lock_guard lock(faults_->mutex);
            faults_->batches.push_back(texts.size());
        }
        auto out = inner_.embed(texts, model);
        // The steps below dereference the result, so an error has to leave here.
        if (!out) return out;
        // Relies on one vector per text in the same order. It must run before the last vector is
        // dropped: with three texts and the marker in the third, index 2 would otherwise be out of
        // range.
        for (std::size_t i = 0; i < texts.size(); ++i)
            if (texts[i].find("BADLEN") != std::string::npos) (*out)[i].pop_back();
        // Three texts then yield two vectors. The check for empty is needed because pop_back on an
        // empty vector is undefined.
        if (faults_->drop_last && !out->empty()) out->pop_back();
        return out;
    }
    std::string_view name() const override { return "faulty-word-hash"; }

private:
    testing::HashEmbeddingService inner_;
    std::shared_ptr<EmbedFaults> faults_;
};

class FaultyHashProvider final : public EmbedderProvider {
public:
    FaultyHashProvider(EmbeddingModel model, std::shared_ptr<const testing::HashEmbedderTable> table,
                       std::shared_ptr<EmbedFaults> faults)
        : model_(model), table_(std::move(table)), faults_(std::move(faults)) {}
    std::string name() const override { return std::string(model_name(model_)); }
    std::uint32_t dimensions() const override { return model_dimensions(model_); }
    // A new service for each build, but on the same table and faults, so batch sizes from several
    // services gather in one list.
    std::expected<std::shared_ptr<EmbeddingService>, RuntimeError> build() override {
        return std::make_shared<FaultyHashService>(table_, faults_);
    }

private:
    EmbeddingModel model_;
    std::shared_ptr<const testing::HashEmbedderTable> table_;
    std::shared_ptr<EmbedFaults> faults_;
};

// Call open_index_runtime before the helpers that embed or read the model's vector table.
class VamanaTest : public KnowledgeTest {
public:
    // A runtime on a new file with the faulty word-hash model as primary model.
    void open_index_runtime(std::shared_ptr<const testing::HashEmbedderTable> table = nullptr) {
        RuntimeConfig cfg = config("index.db");
        cfg.embedding_model = EmbeddingModel::BgeSmallEnV15;
        // The factory holds its own shared pointers, so it stays valid after this function
        // returns. Name and dimensions follow the model that the runtime asks for.
        open_runtime(cfg, [table, faults = faults_](EmbeddingModel m) -> std::shared_ptr<EmbedderProvider> {
            return std::make_shared<FaultyHashProvider>(m, table, faults);
        });
        ASSERT_TRUE(rt_->vector_store_for("local"));  // the model's vector table exists
    }

    // The cast is unchecked, so the knowledge pack must stay second in the registry; a change in
    // the order of packs has to be carried over here.
    KnowledgePack& pack() { return static_cast<KnowledgePack&>(*registry_->packs()[1]); }
    KnowledgeAnn& ann() { return pack().ann(); }
    std::string model() const { return rt_->default_model_name(); }
    // Names the graph held in memory, while snapshot_key names its stored row. Both are derived
    // from the namespace and the primary model.
    AnnKey key(const std::string& ns = "local") const { return ann_key(ns, model()); }
    std::string snapshot_key(const std::string& ns = "local") const {
        return ann_snapshot_key(kKnowledgeAnn, ns, model());
    }

    nlohmann::json index(nlohmann::json params = nlohmann::json::object(), const std::string& ns = "local") {
        return ok("knowledge.index", std::move(params), ns);
    }
    void upsert(std::vector<nlohmann::json> atoms, const std::string& ns = "local") {
        ok("knowledge.upsert_atoms", {{"atoms", std::move(atoms)}}, ns);
    }
    std::string id_of(const std::string& slug, const std::string& ns = "local") { return atom_column(slug, "id", ns); }
    // A failure is recorded and an empty vector returned, so the calling test goes on to its next
    // check.
    std::vector<float> embed(const std::string& text) {
        auto v = rt_->embed_text(text);
        EXPECT_TRUE(v) << v.error().to_string();
        return v ? *v : std::vector<float>{};
    }
    // Reads the first column of the first row. No row, or a value that is not an integer, gives
    // -1, which cannot be confused with a count of zero.
    std::int64_t count(const std::string& sql, std::vector<SqlValue> params = {}) {
        auto r = rows(sql, std::move(params));
        return r.empty() || !r[0][0].as_integer() ? -1 : *r[0][0].as_integer();
    }
    // Atom vectors of the namespace in the model's table.
    std::int64_t atom_vectors(const std::string& ns = "local") {
        // A table name cannot be a bound parameter, so it is joined into the SQL; the namespace is
        // bound.
        return count("SELECT count(*) FROM vec_" + vec_table_suffix(model()) +
                         " WHERE namespace = ?1 AND field = 'knowledge.atom'",
                     {SqlValue::text(ns)});
    }
    // The stored vector of a subject; empty when there is none.
    std::vector<float> stored_vector(const std::string& id) {
        auto r = rows("SELECT embedding FROM vec_" + vec_table_suffix(model()) + " WHERE subject_id = ?1",
                      {SqlValue::text(id)});
        if (r.empty() || !r[0][0].as_blob()) return {};
        const SqlBlob& blob = *r[0][0].as_blob();
        // The blob holds raw floats, so 12 bytes make three components. Copying the bytes avoids
        // reading floats from storage that may not be aligned for them.
        std::vector<float> v(blob.size() / sizeof(float));
        std::memcpy(v.data(), blob.data(), v.size() * sizeof(float));
        return v;
    }
    // Writes the row directly, which lets a test plant a damaged document or an odd key. The
    // schema is ensured first because the table may not exist yet.
    void put_snapshot(const std::string& key, std::string_view index_type, const std::string& document) {
        auto writer = rt_->sql_access()->writer();
        ASSERT_TRUE(writer);
        ASSERT_TRUE(ensure_retrieval_snapshots_schema(**writer));
        ASSERT_TRUE(
            put_retrieval_snapshot(**writer, key, index_type, SqlBlob(document.begin(), document.end()), 0, "test"));
    }
    std::string stored_snapshot(const std::string& ns = "local") {
        // Selecting from a table that does not exist would be an error, so its presence is looked
        // up first. No table and no row both give an empty string.
        if (count("SELECT count(*) FROM sqlite_master WHERE name = 'retrieval_snapshots'") == 0) return {};
        auto r = rows("SELECT snapshot FROM retrieval_snapshots WHERE namespace = ?1 AND index_type = 'vamana'",
                      {SqlValue::text(snapshot_key(ns))});
        if (r.empty() || !r[0][0].as_blob()) return {};
        return std::string(r[0][0].as_blob()->begin(), r[0][0].as_blob()->end());
    }

    // The log lines of `work`, debug level and up.
    static std::vector<std::string> logged(const std::function<void()>& work) {
        // Must be open before the work starts; the lines are copied out before it is destroyed.
        testing::LogCapture capture("debug");
        work();
        return capture.lines();
    }
    static bool has_line(const std::vector<std::string>& lines, std::string_view text) {
        return std::ranges::any_of(lines, [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }

    // Members of this class are destroyed before those of its base, so services held by the
    // runtime can outlive this pointer. Shared ownership keeps the faults alive for them.
    std::shared_ptr<EmbedFaults> faults_ = std::make_shared<EmbedFaults>();
};

}  // namespace vantu::knowledge
