/*
 * Answers a compose call: it takes a query with some domains and atoms and returns the atoms
 * ranked against the query, as JSON and as a Markdown briefing. The handler validates its input,
 * loads the domains and gathers their member references, then resolves those followed by the
 * atom_ids entries into one list without duplicates. Similarity to the query sets the scores, and
 * one sorted index array drives both the JSON list and the briefing. A domain or atom that cannot
 * be resolved ends the whole call with an error, so no partial briefing is returned.
 */
#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include "../handlers.hpp"
#include "vantu/db/uuid_column.hpp"
#include "vantu/pack_knowledge/hits.hpp"
#include "vantu/pack_knowledge/inputs.hpp"
#include "vantu/pack_knowledge/store.hpp"
#include "vantu/runtime/json_record.hpp"
#include "vantu/runtime/retrieval.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/types/text.hpp"
#include "vantu/types/try.hpp"

namespace vantu::knowledge {

using nlohmann::json;
namespace jr = json_record;

namespace {

// The handler reads these by position (0 domain_ids, 1 atom_ids, 2 query), so reordering the rows
// means changing its index arguments too.
constexpr jr::Field kComposeFields[] = {
    {"domain_ids", jr::FieldType::TextList, jr::Presence::Optional},
    {"atom_ids", jr::FieldType::TextList, jr::Presence::Optional},
    {"query", jr::FieldType::Text, jr::Presence::Required},
};
constexpr jr::RecordSpec kComposeSpec{"ComposeParams", kComposeFields, jr::UnknownKeys::Ignore};

// Atom references one call may look up: member texts of the named domains
// and `atom_ids` entries together, repeats included.
constexpr std::size_t kComposeMaxAtoms = 500;
constexpr std::string_view kComposeTooMany =
    "compose takes at most 500 atoms per call (domain members and atom_ids counted together, repeats included)";

// What the reply shows of one atom. The score of 1 stands when no similarities could be computed.
struct ComposeEntry {
    std::string id;
    std::string slug;
    std::string name;
    float score = 1.0F;
};

// The list without its blank entries (the others unchanged).
std::vector<std::string> compose_non_blank(std::optional<std::vector<std::string>> list) {
    // An absent list and a list of blanks both come out empty, so the caller needs only an
    // emptiness test. Trimming is used for the test alone; kept texts still carry their outer
    // white space, which the resolvers strip.
    std::vector<std::string> out;
    if (!list) return out;
    for (auto& text : *list) {
        if (!trim_unicode_whitespace(text).empty()) out.push_back(std::move(text));
    }
    return out;
}

// Members are stored as JSON text inside the domain row. Bad content is reported as an internal
// error, not invalid input, because it comes from stored data and not from the caller.
std::expected<std::vector<std::string>, RuntimeError> parse_domain_members(const Domain& domain) {
    if (domain.members.empty() || domain.members == "[]") return std::vector<std::string>{};
    auto fault = [&](const std::string& why) {
        return std::unexpected(RuntimeError::internal("domain " + domain.slug + " has invalid members JSON: " + why));
    };
    auto parsed = jr::parse_text(domain.members);
    if (!parsed) return fault(parsed.error());
    // The type check has to come before get, which throws when the JSON does not have the
    // requested shape.
    if (auto bad = jr::check_type(jr::FieldType::TextList, *parsed)) return fault(*bad);
    return parsed->get<std::vector<std::string>>();
}

// Finds a domain by id when the trimmed text parses as a UUID, otherwise by slug. There is no
// second try: a text in UUID form that matches no id is not found, even if some slug is spelled
// that way.
std::expected<Domain, RuntimeError> resolve_compose_domain(KnowledgeStore& store, std::string_view ns,
                                                           std::string_view text) {
    VANTU_TRY(store.open_reader("compose domain reader"));
    const std::string key(trim_unicode_whitespace(text));
    const bool by_id = parse_uuid_any_form(key).has_value();
    auto row = by_id ? store.live_domain_by_id(ns, key, "compose domain by id")
                     : store.live_domain_by_slug(ns, key, "compose domain by slug");
    if (!row) return std::unexpected(std::move(row.error()));
    // The result has two layers: the outer one fails when the lookup itself failed, the inner one
    // is empty when no live row matched.
    if (!*row) return std::unexpected(RuntimeError::not_found("domain not found: " + input_excerpt(key)));
    std::optional<Domain> domain = Domain::from_row(**row);
    if (!domain) return std::unexpected(RuntimeError::internal("domain row parse failed"));
    return std::move(*domain);
}

// Follows the same id-or-slug rule as resolve_compose_domain, and fails in the same three ways:
// lookup error, no live row, unreadable row.
std::expected<Atom, RuntimeError> resolve_compose_atom(KnowledgeStore& store, std::string_view ns,
                                                       std::string_view text) {
    VANTU_TRY(store.open_reader("compose atom reader"));
    const std::string key(trim_unicode_whitespace(text));
    const bool by_id = parse_uuid_any_form(key).has_value();
    auto row = by_id ? store.live_atom_by_id(ns, key, "compose atom by id")
                     : store.live_atom_by_slug(ns, key, "compose atom by slug");
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(RuntimeError::not_found("atom not found: " + input_excerpt(key)));
    std::optional<Atom> atom = Atom::from_row(**row);
    if (!atom) return std::unexpected(RuntimeError::internal("atom row parse failed"));
    return std::move(*atom);
}

std::string compose_score_text(float score) {
    // Large enough for any float: the greatest has 39 digits before the point, and sign, point,
    // four decimals and terminator bring that to 46 characters.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.4f", static_cast<double>(score));
    return buf;
}

// Writes one section per atom in the order of `ranked`, which the caller has already sorted.
// Absent or empty descriptions and empty contents leave no gap, and the domain footer appears only
// when there are domains. The atom pointers must stay valid for the whole call.
std::string render_briefing(std::string_view query, const std::vector<Domain>& domains,
                            const std::vector<std::pair<const Atom*, float>>& ranked) {
    std::string out = "# Knowledge Briefing\n\nQuery: ";
    out += query;
    out += '\n';
    for (const auto& [atom, score] : ranked) {
        out += "\n## " + atom->name + "\n\n";
        out += "Source: " + atom->slug + "\n";
        out += "Score: " + compose_score_text(score) + "\n";
        if (atom->description && !atom->description->empty()) out += "\n" + *atom->description + "\n";
        if (!atom->content.empty()) out += "\n" + atom->content + "\n";
    }
    if (!domains.empty()) {
        out += "\n---\n\nDomains: ";
        for (std::size_t i = 0; i < domains.size(); ++i) {
            if (i) out += ", ";
            out += domains[i].name;
        }
        out += '\n';
    }
    return out;
}

// Both the normal and the no-atoms outcome go through here, so the two replies have the same keys.
json compose_reply(const std::string& query, json atoms, json domains, std::size_t count, std::string markdown) {
    return json{{"data",
                 {{"atoms", std::move(atoms)},
                  {"count", count},
                  {"domains", std::move(domains)},
                  {"markdown", std::move(markdown)},
                  {"query", query}}},
                {"status", "ok"}};
}

}  // namespace

VerbResult handle_compose(const Pack&, VerbCall call) {
    VANTU_LET(params, read_params(kComposeSpec, call.params));
    const std::string query(trim_unicode_whitespace(*params.text(2)));
    if (query.empty()) return std::unexpected(RuntimeError::invalid_input("query must not be empty"));
    VANTU_TRY(check_query_length(query));
    const std::vector<std::string> domain_ids = compose_non_blank(params.texts(0));
    const std::vector<std::string> atom_ids = compose_non_blank(params.texts(1));
    if (domain_ids.empty() && atom_ids.empty())
        return std::unexpected(RuntimeError::invalid_input("domain_ids or atom_ids must be provided"));
    // Checked before the store is touched, so an overlong atom_ids list fails without a single
    // lookup.
    if (atom_ids.size() > kComposeMaxAtoms)
        return std::unexpected(RuntimeError::invalid_input(std::string(kComposeTooMany)));

    const std::string& ns = call.ctx.namespace_;
    KnowledgeStore store(call.runtime);
    std::vector<Domain> domains;
    std::vector<std::string> members;
    for (const auto& text : domain_ids) {
        VANTU_LET(domain, resolve_compose_domain(store, ns, text));
        VANTU_LET(list, parse_domain_members(domain));
        // The limit is tested before the list is added, and atom_ids is counted in from the start.
        // With 300 members held, a domain of 150 and 60 atom_ids the sum is 510, so the call is
        // refused before any atom is looked up. A domain named twice counts its members twice.
        if (members.size() + list.size() + atom_ids.size() > kComposeMaxAtoms)
            return std::unexpected(RuntimeError::invalid_input(std::string(kComposeTooMany)));
        members.insert(members.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
        domains.push_back(std::move(domain));
    }

    std::vector<Atom> atoms;
    std::unordered_set<std::string> seen;
    auto collect = [&](const std::string& text) -> std::expected<void, RuntimeError> {
        VANTU_LET(atom, resolve_compose_atom(store, ns, text));
        // Duplicates are judged by the resolved id, not by the text, since one reference may use
        // the id and another the slug of the same atom. The first occurrence fixes its place, and
        // the id is formatted before the atom is moved from.
        if (seen.insert(format_uuid(atom.id)).second) atoms.push_back(std::move(atom));
        return {};
    };
    // Domain members go first, so without similarities the briefing lists them ahead of the atoms
    // named directly.
    for (const auto& text : members) VANTU_TRY(collect(text));
    for (const auto& text : atom_ids) VANTU_TRY(collect(text));
    // Reached when the named domains have no members and atom_ids is empty. This is a successful
    // reply, and its domain list is empty even though domains were resolved.
    if (atoms.empty())
        return compose_reply(query, json::array(), json::array(), 0, "# Knowledge Briefing\n\nNo atoms found.");

    // atoms, entries and bodies are parallel: the same index means the same atom in all three.
    // Sorting therefore moves only the indexes.
    std::vector<ComposeEntry> entries;
    entries.reserve(atoms.size());
    std::vector<std::string> bodies;
    bodies.reserve(atoms.size());
    for (const auto& atom : atoms) {
        bodies.push_back(atom_body_text(atom));
        entries.push_back(ComposeEntry{format_uuid(atom.id), atom.slug, atom.name, 1.0F});
    }
    // The index of each entry's atom travels with it through the sort.
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Without similarities the call still succeeds, with the atoms in collection order and each
    // score at 1.
    if (auto similarities = embed_similarities(call.runtime, query, bodies)) {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const float s = (*similarities)[i];
            // Written so that NaN also becomes 0, because a comparison with NaN is false. A NaN
            // left in the scores would break the strict ordering that the sort relies on.
            entries[i].score = s > 0.0F ? s : 0.0F;
        }
        if (entries.size() >= 2) {
            std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
                // Higher scores come first and equal ones go by slug. Scores of -0.2 and 0 are
                // both 0 by now, so only their slugs decide between them.
                if (entries[a].score != entries[b].score) return entries[a].score > entries[b].score;
                return entries[a].slug < entries[b].slug;
            });
        }
    }

    std::vector<std::pair<const Atom*, float>> ranked;
    ranked.reserve(order.size());
    json atom_list = json::array();
    for (std::size_t i : order) {
        const ComposeEntry& e = entries[i];
        // The pointers refer to elements of `atoms`, which must not grow or be moved from until
        // the briefing is rendered.
        ranked.emplace_back(&atoms[i], e.score);
        atom_list.push_back(
            json{{"id", e.id}, {"name", e.name}, {"score", static_cast<double>(e.score)}, {"slug", e.slug}});
    }
    json domain_list = json::array();
    for (const auto& d : domains)
        domain_list.push_back(json{{"id", format_uuid(d.id)}, {"name", d.name}, {"slug", d.slug}});
    return compose_reply(query, std::move(atom_list), std::move(domain_list), entries.size(),
                         render_briefing(query, domains, ranked));
}

}  // namespace vantu::knowledge
