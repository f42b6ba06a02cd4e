/*
 * Answers the calls that read, list, delete and count stored atoms and domains. A handler that
 * takes parameters reads them against its field table first, then builds a KnowledgeStore on the
 * call's runtime and queries it with the namespace of the call context, so no request field
 * chooses the namespace. Errors from the store end the call. Rows become Atom or Domain values
 * before they become JSON: a single lookup treats a row that does not parse as an error, while a
 * list leaves it out.
 */
#include <limits>

#include "../handlers.hpp"
#include "vantu/db/uuid_column.hpp"
#include "vantu/pack_knowledge/inputs.hpp"
#include "vantu/pack_knowledge/store.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/storage/vector_store.hpp"
#include "vantu/types/text.hpp"

namespace vantu::knowledge {

using nlohmann::json;
namespace jr = json_record;

namespace {

using FT = jr::FieldType;
using PR = jr::Presence;

constexpr jr::Field kGetFields[] = {{"id", FT::Text, PR::Required}};
// handle_list reads these by position: 0 type, 1 limit, 2 offset, 3 status, 4 exclude_status. A
// field added or moved here shifts the indexes used there.
constexpr jr::Field kListFields[] = {
    {"type", FT::Text, PR::Optional},  {"limit", FT::U64, PR::Optional},           {"offset", FT::U64, PR::Optional},
    {"status", FT::Any, PR::Optional}, {"exclude_status", FT::Text, PR::Optional},
};
constexpr jr::Field kDeleteAtomsFields[] = {
    {"ids", FT::TextList, PR::Required},
    {"cascade", FT::Bool, PR::Optional},
};
constexpr jr::RecordSpec kGetSpec{"GetParams", kGetFields, jr::UnknownKeys::Ignore};
constexpr jr::RecordSpec kListSpec{"ListParams", kListFields, jr::UnknownKeys::Ignore};
constexpr jr::RecordSpec kDeleteAtomsSpec{"DeleteAtomsParams", kDeleteAtomsFields, jr::UnknownKeys::Ignore};

constexpr std::uint64_t kListDefaultLimit = 20;
constexpr std::uint64_t kListMaxLimit = 500;

// A row that does not parse is an internal error, not a missing record, because the store did find
// it.
VerbResult atom_reply(const SqlRow& row) {
    auto atom = Atom::from_row(row);
    if (!atom) return std::unexpected(RuntimeError::internal("atom row parse failed"));
    return atom_to_json(*atom);
}

VerbResult domain_reply(const SqlRow& row) {
    auto domain = Domain::from_row(row);
    if (!domain) return std::unexpected(RuntimeError::internal("domain row parse failed"));
    return domain_to_json(*domain);
}

// The share of live non-mirror atoms that have a vector of the primary model.
std::expected<double, RuntimeError> stats_embedding_coverage(const Runtime& runtime, KnowledgeStore& store,
                                                             std::string_view ns, std::int64_t total_atoms) {
    // Also keeps the division at the end from running with a zero total.
    if (total_atoms <= 0 || runtime.default_model_name().empty()) return 0.0;
    auto vectors = runtime.vector_store_for(ns);
    if (!vectors) {
        // A runtime with no vector store set up counts as coverage 0, so the other statistics are
        // still returned. Other kinds of error end the call.
        if (vectors.error().kind() == RuntimeError::Kind::Unconfigured) return 0.0;
        return std::unexpected(std::move(vectors.error()));
    }
    auto ids = store.live_atom_ids(ns, "stats embedding coverage");
    if (!ids) return std::unexpected(std::move(ids.error()));
    std::vector<Uuid> subjects;
    subjects.reserve(ids->size());
    for (const auto& text : *ids) {
        // Ids that do not parse are left out of the lookup but still count in total_atoms, so they
        // lower the share: with 10 atoms, 9 parsed ids and 6 vectors found, the result is 0.6.
        if (auto id = parse_uuid_any_form(text)) subjects.push_back(*id);
    }
    auto found = (*vectors)->vec_batch_exists(subjects, std::string(ns));
    if (!found) return std::unexpected(storage_failure("stats embedding coverage", found.error()));
    return static_cast<double>(found->size()) / static_cast<double>(total_atoms);
}

}  // namespace

// Resolves one key to a live atom or domain. A key in UUID form is tried as an id first, atom
// before domain, and if neither matches it is still tried as a slug. By slug the domain comes
// first, because a domain's mirror atom carries the same slug and would otherwise hide it.
VerbResult handle_get(const Pack&, VerbCall call) {
    auto params = read_params(kGetSpec, call.params);
    if (!params) return std::unexpected(std::move(params.error()));
    const std::string key(trim_unicode_whitespace(*params->text(0)));
    const std::string& ns = call.ctx.namespace_;
    KnowledgeStore store(call.runtime);
    if (parse_uuid_any_form(key)) {
        auto atom = store.live_atom_by_id(ns, key, "get atom by id");
        if (!atom) return std::unexpected(std::move(atom.error()));
        if (*atom) return atom_reply(**atom);
        auto domain = store.live_domain_by_id(ns, key, "get domain by id");
        if (!domain) return std::unexpected(std::move(domain.error()));
        if (*domain) return domain_reply(**domain);
    }
    auto domain = store.live_domain_by_slug(ns, key, "get domain by slug");
    if (!domain) return std::unexpected(std::move(domain.error()));
    if (*domain) return domain_reply(**domain);
    auto atom = store.live_atom_by_slug(ns, key, "get atom by slug");
    if (!atom) return std::unexpected(std::move(atom.error()));
    if (*atom) return atom_reply(**atom);
    return std::unexpected(RuntimeError::not_found("atom or domain not found: " + input_excerpt(key)));
}

// Returns one page of atoms or domains and the total for the same selection without paging. The
// status filters are read for atoms only. The reply carries the limit after clamping, but the
// offset as the caller gave it.
VerbResult handle_list(const Pack&, VerbCall call) {
    auto params = read_params(kListSpec, call.params);
    if (!params) return std::unexpected(std::move(params.error()));
    // A missing limit gives 20, 0 gives 1 and 1000 gives 500.
    std::uint64_t limit = std::clamp<std::uint64_t>(params->u64(1).value_or(kListDefaultLimit), 1, kListMaxLimit);
    const std::uint64_t offset = params->u64(2).value_or(0);
    // The store takes a signed offset, so a value above the int64 maximum is held at that maximum;
    // a plain cast would turn it negative.
    const auto sql_offset =
        static_cast<std::int64_t>(std::min<std::uint64_t>(offset, std::numeric_limits<std::int64_t>::max()));
    const std::string type = params->text(0).value_or("atom");
    const std::string& ns = call.ctx.namespace_;
    KnowledgeStore store(call.runtime);
    json results = json::array();
    std::int64_t total = 0;
    if (type == "atom") {
        const auto statuses = parse_status_list(params->raw(3));
        const auto exclude = params->text(4);
        // The last argument is the first parameter number the clause may use. Namespace, limit and
        // offset come before it here, so it is 4; the count below passes only the namespace, so it
        // is 2. Both must move if the store's queries take more values.
        auto rows = store.list_atoms(ns, status_filter_clause(statuses, exclude, 4), static_cast<std::int64_t>(limit),
                                     sql_offset, "list atoms");
        if (!rows) return std::unexpected(std::move(rows.error()));
        for (const auto& row : *rows) {
            // A row that does not parse is skipped but may still be in the total, so a page can
            // hold fewer results than the total suggests.
            if (auto atom = Atom::from_row(row)) results.push_back(atom_to_json(*atom));
        }
        auto count = store.count_atoms(ns, status_filter_clause(statuses, exclude, 2), "list atoms count");
        if (!count) return std::unexpected(std::move(count.error()));
        total = *count;
    } else if (type == "domain") {
        auto rows = store.list_domains(ns, static_cast<std::int64_t>(limit), sql_offset, "list domains");
        if (!rows) return std::unexpected(std::move(rows.error()));
        for (const auto& row : *rows) {
            if (auto domain = Domain::from_row(row)) results.push_back(domain_to_json(*domain));
        }
        auto count = store.count_domains(ns, "list domains count");
        if (!count) return std::unexpected(std::move(count.error()));
        total = *count;
    } else {
        return std::unexpected(
            RuntimeError::invalid_input("unknown type " + input_excerpt(type) + "; valid: atom | domain"));
    }
    return json{{"limit", limit}, {"offset", offset}, {"results", std::move(results)}, {"total", total}};
}

// Soft-deletes the given atoms one id at a time and stops at the first store error, in which case
// no counts are returned. An empty list is refused.
VerbResult handle_delete_atoms(const Pack&, VerbCall call) {
    auto params = read_params(kDeleteAtomsSpec, call.params);
    if (!params) return std::unexpected(std::move(params.error()));
    const std::vector<std::string> ids = *params->texts(0);
    if (ids.empty()) return std::unexpected(RuntimeError::invalid_input("ids must not be empty"));
    // Taken once, so the atoms deleted by one call share the same time.
    const std::int64_t now = now_micros();
    const std::string& ns = call.ctx.namespace_;
    KnowledgeStore store(call.runtime);
    std::uint64_t deleted = 0;
    for (const auto& id : ids) {
        auto n = store.soft_delete_atoms(ns, trim_unicode_whitespace(id), now, "delete_atoms update");
        if (!n) return std::unexpected(std::move(n.error()));
        deleted += *n;
    }
    // "requested" is the length of the list, repeats included: the ids a, a, b give 3. "deleted"
    // is the sum of what the store reported, so the two can differ.
    return json{{"deleted", deleted}, {"requested", ids.size()}};
}

// Gathers the counts with separate queries. The atom total is the divisor of both coverage
// figures, so it has to be fetched before them.
VerbResult handle_stats(const Pack&, VerbCall call) {
    const std::string& ns = call.ctx.namespace_;
    KnowledgeStore store(call.runtime);
    auto atoms = store.count_live_atoms(ns, false, "stats atoms");
    if (!atoms) return std::unexpected(std::move(atoms.error()));
    auto domains = store.count_domains(ns, "stats domains");
    if (!domains) return std::unexpected(std::move(domains.error()));
    auto finalized = store.count_live_atoms(ns, true, "stats finalized");
    if (!finalized) return std::unexpected(std::move(finalized.error()));
    // With no atoms the share is 0.0 instead of a division by zero; 3 finalized of 4 atoms give
    // 0.75.
    const double eval = *atoms > 0 ? static_cast<double>(*finalized) / static_cast<double>(*atoms) : 0.0;
    auto embedded = stats_embedding_coverage(call.runtime, store, ns, *atoms);
    if (!embedded) return std::unexpected(std::move(embedded.error()));
    return json{{"embedding_coverage", *embedded}, {"eval_coverage", eval},     {"namespace", ns},
                {"total_atoms", *atoms},           {"total_domains", *domains}, {"total_events", 0}};
}

}  // namespace vantu::knowledge
