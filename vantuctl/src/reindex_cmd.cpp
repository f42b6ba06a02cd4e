// `reindex`: recomputes the vectors of one model for every live entity and
// note of a namespace, walking the records in id order one page at a time,
// then deletes the namespace's stored Vamana snapshots.

#include <chrono>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "vantu/db/sql.hpp"
#include "vantu/runtime/dispatch.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/storage/entity_store.hpp"
#include "vantu/storage/note_store.hpp"
#include "vantu/storage/vector_store.hpp"
#include "vantu/types/log.hpp"
#include "vantu/types/namespace.hpp"
#include "vantu/types/text.hpp"

namespace vantu::ctl {

namespace {

constexpr std::string_view kReindexLog = "vantuctl::reindex";
// A limit in bytes, not characters, on the text sent for each record; embed_batch applies it
// through utf8_prefix.
constexpr std::size_t kMaxEmbeddedBytes = 32768;
// Upper end of the clamp in run_reindex. It limits the database page and the embedding batch
// alike, as each page is embedded as one batch.
constexpr std::uint32_t kMaxReindexBatch = 500;

// Collects the result of both phases. The counts can overlap: a record that was embedded but not
// stored appears among the processed and among the errors. A default-made report is what
// run_reindex prints when there is no model.
struct ReindexReport {
    std::uint64_t entities_processed = 0;
    std::uint64_t notes_processed = 0;
    std::optional<std::string> model_used;
    std::uint64_t elapsed_ms = 0;
    std::uint64_t errors_skipped = 0;
};

// One record of a page: its id and the text to embed (empty: not embedded).
struct ReindexItem {
    Uuid id;
    std::string text;
};

// What differs between the entity and the note phase.
struct PhaseSpec {
    SubstrateKind kind;
    // Stored with each vector to name the part of the record it was made from.
    const char* field;
    const char* id_field;
    const char* filter_failed;
    const char* embed_failed;
    const char* count_mismatch;
    const char* store_failed;
    const char* insert_failed;
};

// The initialisers are positional, so their order must follow the members of PhaseSpec; the texts
// are all plain strings, and the compiler would not notice a swap.
constexpr PhaseSpec kEntityPhase{SubstrateKind::Entity,
                                 "entity.body",
                                 "entity_id",
                                 "filter_unembedded failed; skipping entity batch to honour --keep-existing",
                                 "entity embed_batch failed",
                                 "embedding count mismatch for entity batch",
                                 "failed to get vector store for model",
                                 "entity vector insert failed"};
constexpr PhaseSpec kNotePhase{SubstrateKind::Note,
                               "note.content",
                               "note_id",
                               "filter_unembedded failed; skipping note batch to honour --keep-existing",
                               "note embed_batch failed",
                               "embedding count mismatch for note batch",
                               "failed to get vector store for model (notes)",
                               "note vector insert failed"};

// An empty text is blank as well, because the search then finds nothing and returns npos. Just the
// six ASCII whitespace characters count.
bool is_blank(const std::string& text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string::npos; }

// The ids without a vector of the store's model in the namespace; all of them
// when the backend cannot tell.
std::expected<std::vector<Uuid>, std::string> filter_unembedded(VectorStore& store, const std::vector<Uuid>& ids,
                                                                const std::string& ns) {
    auto existing = store.vec_batch_exists(ids, ns);
    if (!existing) {
        // With a backend that cannot answer, --keep-existing has no effect: every id is returned
        // and embedded again. Other errors go to the caller, which skips the batch.
        if (existing.error().kind == StorageError::Kind::Unsupported) return ids;
        return std::unexpected(existing.error().to_string());
    }
    std::vector<Uuid> out;
    for (const auto& id : ids)
        if (!existing->contains(id)) out.push_back(id);
    return out;
}

// Holds what stays the same through both phases and keeps the runtime by reference, so it must not
// outlive the runtime. run_phase reads the pages and passes their non-blank records to
// embed_batch, which logs and counts its failures without ending the run.
class Reindexer {
public:
    Reindexer(const Runtime& runtime, std::string ns, std::string model, bool keep_existing)
        : runtime_(runtime), ns_(std::move(ns)), model_(std::move(model)), keep_existing_(keep_existing) {}

    // Embeds one page's batch; returns how many records count as processed.
    std::uint64_t embed_batch(const PhaseSpec& spec, std::vector<ReindexItem> batch, std::uint64_t& errors) {
        if (keep_existing_) {
            // If the store cannot be opened here, the filter is passed over; the same lookup
            // further down then reports the failure and counts the batch.
            if (auto store = runtime_.vector_store_for_model_name(ns_, model_)) {
                std::vector<Uuid> ids;
                for (const auto& item : batch) ids.push_back(item.id);
                auto missing = filter_unembedded(**store, ids, ns_);
                if (!missing) {
                    log_error(kReindexLog, spec.filter_failed, {{"error", missing.error()}});
                    // Without knowing which vectors exist, going on could replace ones the user
                    // asked to keep, so the whole batch is counted as errors and left alone.
                    errors += batch.size();
                    return 0;
                }
                std::unordered_set<Uuid> keep(missing->begin(), missing->end());
                // Shrinks the batch itself, so the texts, vectors and records built below all line
                // up with the remaining items.
                std::erase_if(batch, [&](const ReindexItem& item) { return !keep.contains(item.id); });
                // Records that already have a vector count neither as processed nor as errors. A
                // page of 100 with 100 existing vectors adds 0 to both.
                if (batch.empty()) return 0;
            }
        }
        std::vector<std::string> texts;
        texts.reserve(batch.size());
        for (const auto& item : batch) texts.emplace_back(utf8_prefix(item.text, kMaxEmbeddedBytes));
        auto vectors = runtime_.embed_batch_with_model(model_, texts);
        if (!vectors) {
            log_warn(kReindexLog, spec.embed_failed, {{"error", vectors.error().to_string()}});
            errors += batch.size();
            return 0;
        }
        // Vectors are matched to records by position alone, so with a different count a vector
        // could be stored under the wrong id.
        if (vectors->size() != batch.size()) {
            log_warn(kReindexLog, spec.count_mismatch);
            errors += batch.size();
            return 0;
        }
        auto store = runtime_.vector_store_for_model_name(ns_, model_);
        if (!store) {
            log_warn(kReindexLog, spec.store_failed, {{"error", store.error().to_string()}});
            errors += batch.size();
            return 0;
        }
        // One transaction for the batch; each record replaces its old vector.
        std::vector<VectorRecord> records;
        records.reserve(batch.size());
        for (std::size_t i = 0; i < batch.size(); ++i) {
            // Takes the vector out of the result by move, which is why the size check has to be
            // done before this loop. Item i of the batch owns vector i.
            records.push_back(VectorRecord{batch[i].id, spec.kind, ns_, spec.field, {std::move((*vectors)[i])}});
        }
        auto written = (*store)->vec_insert_batch(records);
        if (!written) {
            log_warn(kReindexLog, spec.insert_failed, {{"error", written.error().to_string()}});
            // An error of the whole call counts the full batch, while the branch below counts just
            // the records the store reports as failed.
            errors += batch.size();
        } else if (written->failed > 0) {
            log_warn(kReindexLog, spec.insert_failed, {{"failed", written->failed}, {"error", written->first_error}});
            errors += written->failed;
        }
        // Counts the embedded records, whatever became of the insert. A batch of 100 with 3 failed
        // inserts returns 100 and adds 3 to the errors.
        return batch.size();
    }

    // Pages through the records with `read_page(after, limit)`.
    template <class ReadPage>
    std::expected<std::uint64_t, CtlError> run_phase(const PhaseSpec& spec, std::uint32_t batch_size,
                                                     ReadPage&& read_page, std::uint64_t& errors) {
        // Pages by the last id seen and not by an offset. With a batch size of 100, 250 records
        // give pages of 100, 100 and 50, and the short page ends the loop; 200 records give two
        // full pages and an empty third one that ends it.
        std::uint64_t processed = 0;
        std::optional<Uuid> after;
        for (;;) {
            auto page = read_page(after, batch_size);
            // A page that cannot be read ends the phase with an error, because there is no id to
            // continue from. Embedding failures, in contrast, are counted and passed over.
            if (!page) return std::unexpected(std::move(page.error()));
            if (page->empty()) break;
            // Taken from the last row of the page before blank items are dropped, so a page ending
            // in blank records still moves the position forward.
            after = page->back().id;
            // The row count as read, blanks included. Comparing the filtered batch with the limit
            // instead would end the phase early at the first page that has a blank record.
            const std::size_t page_length = page->size();
            std::vector<ReindexItem> batch;
            for (auto& item : *page)
                if (!is_blank(item.text)) batch.push_back(std::move(item));
            if (!batch.empty()) processed += embed_batch(spec, std::move(batch), errors);
            if (page_length < batch_size) break;
        }
        return processed;
    }

private:
    const Runtime& runtime_;
    std::string ns_;
    std::string model_;
    bool keep_existing_;
};

// Removes the rows whose namespace starts with "<ns>::vamana::". For "local" the prefix is
// "local::vamana::", 15 characters long, so "local2::vamana::x" does not match. Every failure in
// here is logged and not returned, so the reindex is still reported as done.
void invalidate_vamana_snapshots(const Runtime& runtime, const std::string& ns) {
    auto writer = runtime.sql_access()->writer();
    if (!writer) {
        log_warn(kReindexLog, "failed to invalidate Vamana snapshots after reindex",
                 {{"error", "open SQL writer for Vamana snapshot invalidation: " + writer.error().to_string()}});
        return;
    }
    // A plain prefix comparison: no character of the namespace is a wildcard.
    auto deleted =
        (*writer)->execute(SqlStatement{"DELETE FROM retrieval_snapshots WHERE substr(namespace, 1, length(?1)) = ?1",
                                        {SqlValue::text(ns + "::vamana::")},
                                        std::string("invalidate_vamana_snapshots")});
    if (deleted) {
        log_info(kReindexLog, "invalidated Vamana snapshots after reindex", {{"deleted", *deleted}, {"namespace", ns}});
        return;
    }
    const std::string text = deleted.error().to_string();
    // The missing table is recognised by SQLite's message text. A database without that table has
    // no snapshots to drop, so this is logged at debug level and not as a warning.
    if (text.find("no such table") != std::string::npos) {
        log_debug(kReindexLog, "retrieval_snapshots absent; no Vamana snapshots to invalidate");
        return;
    }
    log_warn(kReindexLog, "failed to invalidate Vamana snapshots after reindex", {{"error", text}});
}

// Prints either a sentence for people or one line of JSON with a fixed key order.
CtlResult print_reindex_report(const ReindexReport& report, bool human) {
    if (human) {
        std::string out = "Reindex complete: " + std::to_string(report.entities_processed) + " entities, " +
                          std::to_string(report.notes_processed) + " notes (" + std::to_string(report.errors_skipped) +
                          " errors skipped) in " + std::to_string(report.elapsed_ms) + "ms\n";
        if (report.model_used) out += "Model: " + *report.model_used + "\n";
        return print_out(out);
    }
    nlohmann::ordered_json j;
    j["entities_processed"] = report.entities_processed;
    j["notes_processed"] = report.notes_processed;
    // Both branches are wrapped so that they share one type; a missing model becomes null, while
    // the human form leaves the model line out.
    j["model_used"] = report.model_used ? nlohmann::ordered_json(*report.model_used) : nlohmann::ordered_json(nullptr);
    j["elapsed_ms"] = report.elapsed_ms;
    j["errors_skipped"] = report.errors_skipped;
    return print_out(j.dump() + "\n");
}

// The text to embed is the name, followed by a blank and the description if there is one. An empty
// description is treated as absent, which avoids a trailing blank.
std::string entity_text(const Entity& e) {
    return e.description && !e.description->empty() ? e.name + " " + *e.description : e.name;
}

// Puts a non-empty name in front of the content. A note with neither gives an empty text, which
// run_phase drops as blank.
std::string note_text(const Note& n) { return n.name && !n.name->empty() ? *n.name + " " + n.content : n.content; }

}  // namespace

// Opens the store, settles namespace and model, then runs the entity phase and the note phase one
// after the other with the same Reindexer. The snapshots are deleted after both phases, and the
// report is printed last.
CtlResult run_reindex(const ReindexArgs& args) {
    RuntimeConfig config = RuntimeConfig::defaults();
    // The default path from RuntimeConfig stays in force when --db is not given.
    if (args.db) config.db_path = args.db;
    auto runtime = bootstrap_store(std::move(config));
    if (!runtime) return std::unexpected(CtlError::from(runtime.error()));
    auto parsed = Namespace::parse(args.ns);
    if (!parsed) return std::unexpected(CtlError::from(parsed.error()));
    auto ctx = authorize(*runtime, parsed->as_str());
    if (!ctx) return std::unexpected(CtlError::from(ctx.error()).context("failed to authorize namespace"));
    const std::string ns = ctx->namespace_;

    // An empty --model is treated like an omitted one and falls back to the runtime's default,
    // which may itself be empty.
    const std::string model = args.model && !args.model->empty() ? *args.model : runtime->default_model_name();
    if (model.empty()) {
        // Having no model is not an error: a report of zeros goes to stdout, the warning to
        // stderr, and the command succeeds without touching vectors or snapshots.
        VANTU_TRY(print_reindex_report(ReindexReport{}, args.human));
        print_stderr("warning: no embedding model configured\n");
        return {};
    }
    // Out-of-range sizes are corrected silently: 0 becomes 1 and 2000 becomes 500. The lower bound
    // matters, since a limit of 0 would ask for empty pages and end each phase at once.
    const std::uint32_t batch_size = std::clamp<std::uint32_t>(args.batch_size, 1, kMaxReindexBatch);
    // A steady clock, so a change of the system time during a long run does not distort the
    // duration.
    const auto started = std::chrono::steady_clock::now();

    ReindexReport report;
    report.model_used = model;
    Reindexer reindexer(*runtime, ns, model, args.keep_existing);

    auto entities = runtime->entity_store(ns);
    if (!entities) return std::unexpected(CtlError::from(entities.error()));
    // Gives run_phase a uniform view of the entities as id and text. It must return the rows in id
    // order, starting after the given id, and include blank ones, since the paging depends on the
    // last row and the row count.
    auto entity_page = [&](const std::optional<Uuid>& after,
                           std::uint32_t limit) -> std::expected<std::vector<ReindexItem>, CtlError> {
        auto rows = (*entities)->entities_after(ns, after, limit);
        if (!rows) return std::unexpected(CtlError::from(rows.error()));
        std::vector<ReindexItem> items;
        for (const auto& e : *rows) items.push_back({e.id, entity_text(e)});
        return items;
    };
    // The error counter is passed by reference and shared with the note phase, so errors_skipped
    // is the total of both.
    VANTU_LET(entities_done, reindexer.run_phase(kEntityPhase, batch_size, entity_page, report.errors_skipped));
    report.entities_processed = entities_done;

    auto notes = runtime->note_store(ns);
    if (!notes) return std::unexpected(CtlError::from(notes.error()));
    // The counterpart of entity_page for notes, with the same demands on order and completeness.
    auto note_page = [&](const std::optional<Uuid>& after,
                         std::uint32_t limit) -> std::expected<std::vector<ReindexItem>, CtlError> {
        auto rows = (*notes)->notes_after(ns, after, limit);
        if (!rows) return std::unexpected(CtlError::from(rows.error()));
        std::vector<ReindexItem> items;
        for (const auto& n : *rows) items.push_back({n.id, note_text(n)});
        return items;
    };
    VANTU_LET(notes_done, reindexer.run_phase(kNotePhase, batch_size, note_page, report.errors_skipped));
    report.notes_processed = notes_done;

    // Measured before the snapshots are deleted, so the reported time covers the two phases and
    // not the cleanup.
    report.elapsed_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    // Runs after the last vector is written, so a snapshot stored while the phases were running is
    // removed too.
    invalidate_vamana_snapshots(*runtime, ns);
    return print_reindex_report(report, args.human);
}

}  // namespace vantu::ctl
