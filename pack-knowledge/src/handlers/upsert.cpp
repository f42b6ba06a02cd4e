/*
 * Creates or updates atoms and domains in bulk, with the slug deciding which row an item lands on.
 * Both entry points read their parameters and hand a per-item function to one shared loop, which
 * runs it in a single write scope and counts the rows created and updated. A domain is written
 * together with a mirror atom under the same slug. An item that fails stops the loop, but the
 * items before it stay written although the caller gets the error.
 */
#include <algorithm>

#include "../handlers.hpp"
#include "vantu/pack_knowledge/inputs.hpp"
#include "vantu/pack_knowledge/store.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/types/text.hpp"

namespace vantu::knowledge {

using nlohmann::json;

namespace {

// The error text in upsert_atoms spells out this number, so the two must be changed together.
constexpr std::size_t kMaxAtomsPerCall = 5000;

// Counts of one upsert call, and the error that ended it after the items
// before it were written.
struct UpsertProgress {
    // Each item adds to exactly one of the two counts unless it stops the loop, so on success they
    // add up to the number of items.
    std::uint64_t created = 0;
    std::uint64_t updated = 0;
    std::optional<RuntimeError> stop;
};

json upsert_reply(const UpsertProgress& p, std::size_t total) {
    return json{{"created", p.created}, {"total", total}, {"updated", p.updated}};
}

// Text that is empty or only whitespace becomes no value; " a " becomes "a".
std::optional<std::string> trimmed_or_null(const std::optional<std::string>& v) {
    if (!v) return std::nullopt;
    std::string_view t = trim_unicode_whitespace(*v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// Writes one atom: an update of the live row holding the slug, the revival
// of a deleted one, or a new row. True when a row was created.
std::expected<bool, RuntimeError> write_one_atom(KnowledgeStore& store, AtomWrite& a) {
    auto slot = store.atom_slot(a.namespace_, a.slug, "upsert_atoms lookup");
    if (!slot) return std::unexpected(std::move(slot.error()));
    if (*slot && !(*slot)->deleted) {
        a.id = (*slot)->id;
        auto done = store.update_atom(a, "upsert_atoms update");
        if (!done) return std::unexpected(std::move(done.error()));
        return false;
    }
    if (*slot) {
        a.id = (*slot)->id;
        auto done = store.revive_atom(a, "upsert_atoms update");
        if (!done) return std::unexpected(std::move(done.error()));
        return true;
    }
    a.id = format_uuid(new_uuid_v4());
    auto done = store.insert_atom(a, "upsert_atoms insert");
    if (!done) return std::unexpected(std::move(done.error()));
    return true;
}

// The domain and its mirror atom, written together. An atom that holds the
// slug must be a mirror (of this domain or a leftover one).
std::expected<bool, RuntimeError> write_one_domain(const Runtime& rt, DomainWrite& d) {
    KnowledgeStore store(rt);
    auto existing = store.live_domain_id(d.namespace_, d.slug, "upsert_domains lookup");
    if (!existing) return std::unexpected(std::move(existing.error()));
    auto slot = store.atom_slot(d.namespace_, d.slug, "upsert_domains lookup");
    if (!slot) return std::unexpected(std::move(slot.error()));
    // Refuses to overwrite an ordinary atom. A mirror passes, and so does an atom whose id is that
    // of the live domain with this slug.
    if (*slot && !(*slot)->mirror && !(*existing && (*slot)->id == **existing))
        return std::unexpected(RuntimeError::invalid_input("domain slug " + quoted_input(d.slug) +
                                                           " is already taken by an atom that is not a domain"));
    // A scope of its own inside the loop's scope, so that the domain and its mirror succeed or
    // fail as one step. The writes go through the runtime handed to this scope, not through rt.
    return rt.write_unit([&](const Runtime& unit) -> std::expected<bool, RuntimeError> {
        KnowledgeStore writer(unit);
        if (*existing) {
            d.id = **existing;
            auto done = writer.update_domain(d, "upsert_domains update");
            if (!done) return std::unexpected(std::move(done.error()));
            auto mirror = writer.write_mirror(d, true, "upsert_domains atom mirror update");
            if (!mirror) return std::unexpected(std::move(mirror.error()));
            return false;
        }
        d.id = format_uuid(new_uuid_v4());
        auto done = writer.insert_domain(d, "upsert_domains insert");
        if (!done) return std::unexpected(std::move(done.error()));
        // The flag says whether an atom row already holds the slug: true for a leftover mirror,
        // which is then reused, and false for a free slug.
        auto mirror = writer.write_mirror(d, slot->has_value(), "upsert_domains atom mirror insert");
        if (!mirror) return std::unexpected(std::move(mirror.error()));
        return true;
    });
}

// Runs `each(rt, i)` for every item inside one write scope; an item's error
// ends the loop, and the items before it are committed before it is returned.
template <class Each>
VerbResult run_upsert_loop(const Runtime& runtime, std::size_t n, Each&& each) {
    // An item's error is carried out in stop, as part of a successful result. Returning it as the
    // scope's own error would not commit the earlier items.
    auto progress = runtime.write_unit([&](const Runtime& rt) -> std::expected<UpsertProgress, RuntimeError> {
        UpsertProgress p;
        for (std::size_t i = 0; i < n; ++i) {
            auto created = each(rt, i);
            if (!created) {
                p.stop = std::move(created.error());
                break;
            }
            // Picks the counter by the item's result: true means created, false updated.
            ++(*created ? p.created : p.updated);
        }
        return p;
    });
    // This is a failure of the write scope itself; the next line handles an item that stopped the
    // loop.
    if (!progress) return std::unexpected(std::move(progress.error()));
    if (progress->stop) return std::unexpected(std::move(*progress->stop));
    return upsert_reply(*progress, n);
}

}  // namespace

// Writes atoms in list order. If a slug appears twice in one call, the second item finds the row
// the first wrote and updates it, giving created 1, updated 1, total 2. written_ids may be null;
// otherwise an id is added as each item is written, so it can hold ids even when an error is
// returned, and the same id twice for a repeated slug.
VerbResult upsert_atoms(const Runtime& runtime, std::string_view ns, const json& params,
                        std::vector<std::string>* written_ids) {
    auto read = read_upsert_atoms_params(params);
    if (!read) return std::unexpected(bad_params(read.error()));
    const auto& atoms = read->atoms;
    if (atoms.empty()) return std::unexpected(RuntimeError::invalid_input("atoms list must not be empty"));
    if (atoms.size() > kMaxAtomsPerCall)
        return std::unexpected(RuntimeError::invalid_input("max 5000 atoms per request"));
    const std::int64_t now = now_micros();
    std::optional<KnowledgeStore> store;
    return run_upsert_loop(runtime, atoms.size(), [&](const Runtime& rt, std::size_t i) {
        // The store must use the runtime of the write scope, which exists only once the loop runs,
        // so it is built at the first item and reused for the rest.
        if (!store) store.emplace(rt);
        const AtomInput& in = atoms[i];
        AtomWrite a;
        a.slug = std::string(trim_unicode_whitespace(in.slug));
        // Checked inside the loop and not up front, so an empty slug in the third item still
        // leaves the first two written.
        if (a.slug.empty())
            return std::expected<bool, RuntimeError>(
                std::unexpected(RuntimeError::invalid_input("atom slug must not be empty")));
        a.namespace_ = std::string(ns);
        a.name = in.name;
        a.description = in.description;
        a.content = in.content.value_or("");
        a.tags = tags_json_text(in.tags);
        if (in.properties) a.properties = in.properties->dump();
        a.source_uri = trimmed_or_null(in.source_uri);
        a.source_type = trimmed_or_null(in.source_type);
        a.finalized = in.finalized.value_or(false);
        // The status follows from the finalized flag alone, and a missing flag counts as false, so
        // such an atom is written as a draft.
        a.status = a.finalized ? "reviewed" : "draft";
        a.now = now;
        auto created = write_one_atom(*store, a);
        if (created && written_ids) written_ids->push_back(std::move(a.id));
        return created;
    });
}

VerbResult handle_upsert_atoms(const Pack&, VerbCall call) {
    return upsert_atoms(call.runtime, call.ctx.namespace_, call.params);
}

// Unlike atoms, domains have their name trimmed and must have one left after that. The checks run
// per item, so a bad domain ends the call at its place in the list.
VerbResult handle_upsert_domains(const Pack&, VerbCall call) {
    auto read = read_upsert_domains_params(call.params);
    if (!read) return std::unexpected(bad_params(read.error()));
    const auto& domains = read->domains;
    if (domains.empty()) return std::unexpected(RuntimeError::invalid_input("domains list must not be empty"));
    const std::int64_t now = now_micros();
    const std::string& ns = call.ctx.namespace_;
    return run_upsert_loop(call.runtime, domains.size(), [&](const Runtime& rt, std::size_t i) {
        const DomainInput& in = domains[i];
        DomainWrite d;
        d.slug = std::string(trim_unicode_whitespace(in.slug));
        d.name = std::string(trim_unicode_whitespace(in.name));
        if (d.slug.empty())
            return std::expected<bool, RuntimeError>(
                std::unexpected(RuntimeError::invalid_input("domain slug must not be empty")));
        if (d.name.empty())
            return std::expected<bool, RuntimeError>(
                std::unexpected(RuntimeError::invalid_input("domain name must not be empty")));
        std::vector<std::string> tags = in.tags.value_or(std::vector<std::string>{});
        // Adds the domain tag only when the caller has not given it, so it does not appear twice.
        if (std::find(tags.begin(), tags.end(), kDomainTag) == tags.end()) tags.emplace_back(kDomainTag);
        const std::vector<std::string> members = in.members.value_or(std::vector<std::string>{});
        d.namespace_ = ns;
        d.description = in.description;
        d.tags = tags_json_text(tags);
        d.members = tags_json_text(members);
        // The members are stored twice, as the domain's own list and inside the mirror atom's
        // properties. With none given, the properties are {"members":[]}.
        d.mirror_properties = json{{"members", members}}.dump();
        d.now = now;
        return write_one_domain(rt, d);
    });
}

}  // namespace vantu::knowledge
