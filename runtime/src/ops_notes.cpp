// Note creation: the row, its text row, its vectors and its annotation edges.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <fmt/format.h>
#include <future>

#include "vantu/storage/event_store.hpp"
#include "vantu/storage/graph_store.hpp"
#include "vantu/storage/text_search.hpp"
#include "vantu/storage/vector_store.hpp"
#include "vantu/runtime/operations.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/storage/note_store.hpp"
#include "vantu/types/text.hpp"

namespace vantu {

// Creates notes in two phases. prepare_note checks the whole input, builds the note and computes
// one vector per model; write_prepared_note then stores the row, text row, vectors and annotation
// edges in one write unit. create_note and create_note_inner run the two in sequence. The slow
// embedding work thus stays outside the transaction, and the list of models and the list of
// vectors must keep the same order between the phases.
std::expected<void, RuntimeError> check_note_numbers(std::optional<double> salience,
                                                     std::optional<double> decay_factor) {
    // An unset value passes, and both bounds are allowed: 0.0 and 1.0 are accepted, 1.2 and NaN
    // are refused.
    if (salience && !(std::isfinite(*salience) && *salience >= 0.0 && *salience <= 1.0))
        return std::unexpected(RuntimeError::invalid_input(
            fmt::format("salience must be a finite value in [0.0, 1.0]; got {}", format_float(*salience))));
    // There is no upper bound, so 3.5 is accepted. Infinity would pass the comparison with zero,
    // and only the finite test refuses it.
    if (decay_factor && !(std::isfinite(*decay_factor) && *decay_factor >= 0.0))
        return std::unexpected(RuntimeError::invalid_input(
            fmt::format("decay_factor must be a finite value >= 0.0; got {}", format_float(*decay_factor))));
    return {};
}

namespace {

TextDocument note_text_row(const Note& note) {
    TextDocument doc;
    doc.subject_id = note.id;
    doc.kind = SubstrateKind::Note;
    doc.title = note.name;
    // The name is put in front of the content so that a search over bodies finds it as well:
    // "Plan" with "buy milk" gives "Plan buy milk". The vectors are computed from the content
    // alone.
    doc.body = note.name ? *note.name + " " + note.content : note.content;
    doc.namespace_ = note.namespace_;
    doc.metadata = note.properties;
    // Taken from the clock when the row is built, not from the note, and cast explicitly because
    // the tick of the system clock differs between platforms.
    doc.updated_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    return doc;
}

// One vector of `content` per model, in the order of `models`. Several models
// are embedded at once, each on its own thread.
std::expected<std::vector<EmbeddingVector>, RuntimeError> embed_all(const Runtime& rt,
                                                                    const std::vector<std::string>& models,
                                                                    const std::string& content) {
    std::vector<EmbeddingVector> vectors;
    // A single model is embedded on the calling thread, which saves starting a thread that would
    // only be waited for.
    if (models.size() == 1) {
        auto vector = rt.embed_with_model(models.front(), content);
        if (!vector) return std::unexpected(std::move(vector.error()));
        vectors.push_back(std::move(*vector));
        return vectors;
    }
    std::vector<std::future<std::expected<EmbeddingVector, RuntimeError>>> tasks;
    tasks.reserve(models.size());
    // Each task owns a clone of the runtime and copies of the model name and content, so it
    // depends on no local variable of this function.
    for (const std::string& model : models)
        tasks.push_back(std::async(std::launch::async,
                                   [rt = rt.clone(), model, content] { return rt.embed_with_model(model, content); }));
    // Results are collected in the order of the models, not in the order they finish, so
    // vectors[i] belongs to models[i]. If several models fail, the error of the first one in the
    // list is returned. Returning early still waits for the other tasks, because a future from
    // std::async blocks in its destructor.
    for (auto& task : tasks) {
        // Starts as an error only so that it can be declared outside the try block; get() replaces
        // it or throws.
        std::expected<EmbeddingVector, RuntimeError> vector = std::unexpected(RuntimeError::internal(""));
        try {
            // get() rethrows what the task threw, which is turned into an internal error so that
            // callers see one kind of failure.
            vector = task.get();
        } catch (const std::exception& e) {
            return std::unexpected(RuntimeError::internal(std::string("embed task panicked: ") + e.what()));
        }
        if (!vector) return std::unexpected(std::move(vector.error()));
        vectors.push_back(std::move(*vector));
    }
    return vectors;
}

}  // namespace

Note with_name(Note note, std::string_view name) {
    note.name = std::string(name);
    return note;
}

// The short form for callers that set neither a decay factor nor an embedding model. With no model
// named, the note gets a vector from each registered one.
std::expected<Note, RuntimeError> create_note(const Runtime& rt, std::string_view ns, std::string kind,
                                              std::optional<std::string> name, std::string content,
                                              std::optional<double> salience, std::optional<nlohmann::json> properties,
                                              std::vector<Uuid> annotates) {
    return create_note_inner(rt, ns,
                             NewNote{std::move(kind), std::move(name), std::move(content), salience, std::nullopt,
                                     std::move(properties), std::move(annotates), std::nullopt});
}

std::expected<Note, RuntimeError> create_note_inner(const Runtime& rt, std::string_view ns, NewNote input) {
    auto prepared = prepare_note(rt, ns, std::move(input));
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    return write_prepared_note(rt, ns, *prepared);
}

// Does everything that can fail without touching the database for writing. The checks come first,
// so bad input is refused before any embedding is computed.
std::expected<PreparedNote, RuntimeError> prepare_note(const Runtime& rt, std::string_view ns, NewNote input) {
    if (auto ok = rt.check_note_kind(input.kind); !ok) return std::unexpected(std::move(ok.error()));
    // Each annotated target must resolve in this namespace. One missing target refuses the whole
    // note, so no note is stored with only part of its edges.
    for (const Uuid& target : input.annotates) {
        auto found = resolve_endpoint(rt, ns, target);
        if (!found) return std::unexpected(std::move(found.error()));
        if (!*found)
            return std::unexpected(RuntimeError::not_found(
                fmt::format("create_note annotates target {} not found in namespace", format_uuid(target))));
    }
    if (auto ok = check_note_numbers(input.salience, input.decay_factor); !ok)
        return std::unexpected(std::move(ok.error()));
    // Only the success of the lookup matters here: a model that cannot be resolved ends the call
    // before the note is built.
    if (input.embedding_model)
        if (auto model = rt.resolve_embedding_model(*input.embedding_model); !model)
            return std::unexpected(std::move(model.error()));

    Note note;
    note.id = new_uuid_v4();
    note.namespace_ = std::string(ns);
    note.kind = std::move(input.kind);
    note.status = "active";
    note.content = std::move(input.content);
    // Both times come from one clock reading, so a new note has equal creation and update times.
    note.created_at = note.updated_at = now_micros();
    if (input.salience) note.salience = std::clamp(*input.salience, 0.0, 1.0);
    // Raising to at least zero turns a negative zero into 0.0.
    if (input.decay_factor) note.decay_factor = *input.decay_factor <= 0.0 ? 0.0 : *input.decay_factor;
    if (input.name) note = with_name(std::move(note), *input.name);
    note.properties = std::move(input.properties);

    // Every vector is computed before the write transaction opens: a failing
    // embedding writes nothing.
    PreparedNote prepared{std::move(note), std::move(input.annotates), {}, {}};
    // A named model is used alone; otherwise all registered ones are. With none registered the
    // list is empty, embedding is skipped and the note is stored without vectors.
    prepared.models =
        input.embedding_model ? std::vector<std::string>{*input.embedding_model} : rt.registered_embedding_models();
    if (!prepared.models.empty()) {
        auto embedded = embed_all(rt, prepared.models, prepared.note.content);
        if (!embedded) return std::unexpected(std::move(embedded.error()));
        prepared.vectors = std::move(*embedded);
    }
    return prepared;
}

// Writes what prepare_note produced and computes no embeddings, so the transaction stays short. It
// expects one vector for each model, in the same order.
std::expected<Note, RuntimeError> write_prepared_note(const Runtime& rt, std::string_view ns,
                                                      const PreparedNote& prepared) {
    const Note& note = prepared.note;
    // The note, its text row, its vectors and its annotation edges are one unit.
    return rt.write_unit([&](const Runtime& tx) -> std::expected<Note, RuntimeError> {
        auto store = tx.note_store(ns);
        if (!store) return std::unexpected(std::move(store.error()));
        if (auto written = (*store)->upsert_note(note); !written) return std::unexpected(RuntimeError(written.error()));

        auto text = tx.note_text_store(ns);
        if (!text) return std::unexpected(std::move(text.error()));
        if (auto written = (*text)->fts_upsert(note_text_row(note)); !written)
            return std::unexpected(RuntimeError(written.error()));

        // The index pairs each model's store with its own vector. A vector in another model's
        // store would be compared with vectors it has nothing in common with.
        for (std::size_t i = 0; i < prepared.models.size(); ++i) {
            auto vec_store = tx.vector_store_for_model_name(ns, prepared.models[i]);
            if (!vec_store) return std::unexpected(std::move(vec_store.error()));
            if (auto written = (*vec_store)
                                   ->vec_insert(note.id, SubstrateKind::Note, note.namespace_, "note.content",
                                                {prepared.vectors[i]});
                !written)
                return std::unexpected(RuntimeError(written.error()));
        }

        // The edges come after the note row, which is the source of each of them, and go through
        // the same transaction. A failing edge therefore fails the unit along with the note.
        for (const Uuid& target : prepared.annotates) {
            auto edge = upsert_edge(tx, ns, note.id, target, EdgeRelation::Annotates, 1.0, std::nullopt);
            if (!edge) return std::unexpected(std::move(edge.error()));
        }
        return note;
    });
}

}  // namespace vantu
