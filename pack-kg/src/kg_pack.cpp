/*
 * Publishes the verbs of the pack named "kg" and the pack object behind them. Parameter tables
 * feed the rows of one verb table, and each row points at a thin adapter that unpacks a VerbCall
 * and forwards its runtime, namespace or context, and arguments to a handler declared elsewhere.
 * Adapters whose handlers must recognise kinds also pass the registry's kinds, collected afresh on
 * each call. KgPack reports the pack's kinds, edge rules and texts to embed, and a single static
 * factory creates it. The pack reaches the runtime through the explicit registration call at the
 * end.
 */
#include "vantu/pack_kg/kg_pack.hpp"

#include <vector>

#include "vantu/pack_kg/handlers.hpp"
#include "vantu/pack_kg/inline_verbs.hpp"
#include "vantu/pack_kg/proposals.hpp"
#include "vantu/pack_kg/vocabulary.hpp"
#include "vantu/runtime/link_rules.hpp"
#include "vantu/runtime/operations.hpp"
#include "vantu/runtime/registry.hpp"

namespace vantu::kg {

namespace {

using C = VerbCategory;
using V = Visibility;

// Each row gives a name, a type label, help text and whether the parameter is required. Only kind
// is flagged, because the rest depends on it: params.cpp has separate checks that ask an entity
// for a name and a note for its content, which one fixed flag per row cannot express.
constexpr ParamDef kCreate[] = {
    {"kind", "string",
     "Substrate or granular kind: \"entity\" | \"note\" | \"concept\" | \"document\" | \"observation\" | \u2026", true},
    {"name", "string", "Human-readable name (entities).", false},
    {"entity_kind", "string",
     "Fine-grained entity kind when kind=\"entity\" (concept | document | dataset | project | person | org | artifact "
     "| service).",
     false},
    {"note_kind", "string",
     "Fine-grained note kind when kind=\"note\" (observation | insight | question | decision | reference).", false},
    {"content", "string", "Body text (notes).", false},
    {"description", "string", "Free-text description (entities).", false},
    {"tags", "array of string", "Tag list.", false},
    {"entity_type", "string",
     "First-class entity type tag (e.g. \"paper\", \"algorithm\", \"tool\"). Stored in the entity's type field; also "
     "available in properties.",
     false},
    {"properties", "object", "Arbitrary JSON properties.", false},
};
// The id can name a proposal as well, since kg_verb_get hands get_verb a proposal lookup along
// with the runtime.
constexpr ParamDef kGet[] = {
    {"id", "uuid", "UUID of the entity, note, or edge to fetch.", true},
};
// The names here must stay equal to the field names in list_params.cpp, which is where the
// arguments are read by key. The "only" limits in the help text are not enforced by this table; a
// row has no place to tie a filter to one kind.
constexpr ParamDef kList[] = {
    {"kind", "string",
     "Substrate or granular kind to list: \"entity\" | \"note\" | \"edge\" | \"event\" | \"proposal\" | granular "
     "kinds.",
     true},
    {"limit", "integer", "Maximum records to return (default 20).", false},
    {"offset", "integer", "Pagination offset (default 0).", false},
    {"entity_kind", "string",
     "Fine-grained entity kind filter when kind=\"entity\" (concept | document | dataset | project | person | org | "
     "artifact | service).",
     false},
    {"entity_type", "string",
     "Filter by entity type field when kind=\"entity\" (e.g. \"paper\", \"algorithm\", \"tool\").", false},
    {"note_kind", "string",
     "Fine-grained note kind filter when kind=\"note\" (observation | insight | question | decision | reference).",
     false},
    {"tags", "array of string", "Filter entities by any of these tags (kind=\"entity\" only).", false},
    {"source_id", "uuid", "Filter edges by source node UUID (kind=\"edge\" only).", false},
    {"target_id", "uuid", "Filter edges by target node UUID (kind=\"edge\" only).", false},
    {"relations", "array of string", "Filter edges to these relation types (kind=\"edge\" only).", false},
    {"min_weight", "number", "Minimum edge weight inclusive (kind=\"edge\" only).", false},
    {"max_weight", "number", "Maximum edge weight inclusive (kind=\"edge\" only).", false},
    {"event_kind", "string", "Filter events to a single EventKind (kind=\"event\" only). E.g. \"ProposalCreated\".",
     false},
    {"event_kinds", "array of string",
     "Filter events to multiple EventKinds (kind=\"event\" only). Additive with event_kind.", false},
    {"thread_id", "string", "Filter messages by thread ID (kind=\"message\" only). Accepts full UUID or 8-char prefix.",
     false},
    {"direction", "string", "Filter messages by direction (kind=\"message\" only): \"inbound\" | \"outbound\".", false},
    {"from", "string", "Filter messages by sender identifier (kind=\"message\" only).", false},
    {"to", "string", "Filter messages by recipient identifier (kind=\"message\" only).", false},
    {"read", "bool", "Filter messages by read status (kind=\"message\" only): true = read, false = unread.", false},
};
// Everything but id is optional, so a patch names just what changes. Mind the difference between
// the last two rows: properties are merged key by key, while a tag list replaces the old one, so
// sending ["c"] for a record tagged a and b leaves only c.
constexpr ParamDef kUpdate[] = {
    {"id", "uuid", "UUID of the entity, note, or edge to patch.", true},
    {"kind", "string", "Substrate hint (entity | note | edge). Omit to resolve substrate from UUID.", false},
    {"name", "string", "New name (entities and notes).", false},
    {"description", "string", "New description (entities only; notes use 'content' for body text).", false},
    {"content", "string", "New body text (notes only).", false},
    {"salience", "number", "Importance score 0.0\u20131.0 (notes only; affects recall ranking).", false},
    {"decay_factor", "number", "Decay rate >= 0 (notes only; higher = faster decay).", false},
    {"relation", "string", "New edge relation (edges only; any of the 15 canonical relations).", false},
    {"weight", "number",
     "New edge weight 0.0\u20131.0 (edges only; 1.0=definitional, 0.7-0.9=strong, 0.4-0.6=plausible).", false},
    {"properties", "object", "Properties to merge in (shallow merge).", false},
    {"tags", "array of string", "Replace tag list.", false},
};
constexpr ParamDef kDelete[] = {
    {"id", "uuid", "UUID of the record to delete.", true},
    {"kind", "string", "Substrate hint (entity | note | edge). Omit to resolve substrate from UUID.", false},
    {"hard", "bool", "If true, permanently remove with edge cascade (default false = soft delete).", false},
};
// The order of the pair matters, because into_id is kept and from_id is retired. The
// merge_entities changeset described under propose calls the same two roles into and from, without
// the suffix.
constexpr ParamDef kMerge[] = {
    {"into_id", "uuid", "The entity that survives the merge (canonical).", true},
    {"from_id", "uuid", "The entity to merge from (will be soft-deleted after merge).", true},
};
// The two post-filters combine differently: properties needs every listed pair to match, tags
// needs just one. For min_score, the common RRF constant of 60 gives a hit ranked first in one
// list 1/61, about 0.016, and one ranked first in two lists about 0.033, which fits the range
// quoted below. A floor such as 0.5, sensible for cosine similarity, would therefore discard
// everything.
constexpr ParamDef kSearch[] = {
    {"kind", "string", "Substrate or granular kind to search.", true},
    {"query", "string", "Free-text search query.", true},
    {"limit", "integer", "Maximum results to return (default 10).", false},
    {"entity_kind", "string", "Filter search results to a specific entity kind (kind=\"entity\" only).", false},
    {"entity_type", "string",
     "Filter search results by entity type field (kind=\"entity\" only, e.g. \"paper\", \"algorithm\").", false},
    {"note_kind", "string", "Filter search results to a specific note kind (kind=\"note\" only).", false},
    {"include_superseded", "bool",
     "When true, include notes that are targeted by a supersedes edge (kind=\"note\" only). Default false \u2014 "
     "superseded notes are excluded from results.",
     false},
    {"properties", "object",
     "Post-filter search hits to entities whose properties contain all listed key=value pairs (kind=\"entity\" only). "
     "Applied after FTS+vector ranking. E.g. {\"type\": \"paper\", \"domain\": \"attention\"}.",
     false},
    {"tags", "array",
     "Post-filter entity search hits to entities with any listed tag (kind=\"entity\" only, OR semantics, "
     "case-insensitive). Applied after FTS+vector ranking. E.g. [\"rust\", \"ml\"].",
     false},
    {"min_score", "number",
     "Optional caller-supplied score floor (0.0\u20131.0). Results below this threshold are discarded. No server "
     "default is applied; RRF rank-1 scores are typically 0.013\u20130.033 on small corpora. Pass e.g. 0.02 to "
     "suppress near-zero noise hits.",
     false},
};
// The fifteen relation names are typed out by hand, whereas parse_relation_param builds its list
// from edge_relation_names(). A new relation shows up in that error message by itself but has to
// be added to this text, and the count in the update table adjusted.
constexpr ParamDef kLink[] = {
    {"source_id", "uuid", "UUID of the source node.", true},
    {"target_id", "uuid", "UUID of the target node.", true},
    {"relation", "string",
     "Edge relation (contains | part_of | instance_of | extends | variant_of | introduced_by | supersedes | "
     "derived_from | precedes | depends_on | enables | implements | competes_with | composed_with | annotates).",
     true},
    {"weight", "number", "Edge weight 0.0\u20131.0 (default 1.0). 1.0=definitional, 0.7-0.9=strong, 0.4-0.6=plausible.",
     false},
};
// Direction is seen from node_id. For an edge from A to B, the default "outgoing" finds B when
// asked about A but finds nothing when asked about B, which needs "incoming" or "both".
constexpr ParamDef kNeighbors[] = {
    {"node_id", "uuid", "UUID of the node whose neighbors to return.", true},
    {"direction", "string", "Edge direction: \"outgoing\" | \"incoming\" | \"both\" (default \"outgoing\").", false},
    {"relations", "array of string", "Filter to these relation types only.", false},
    {"min_weight", "number",
     "Minimum edge weight for returned neighbors (0.0\u20131.0). Edges below this threshold are excluded.", false},
};
// roots is a list even for a single start, unlike node_id in the neighbors table. The default
// depth is help text only and nothing in this table applies it, so it has to follow the handler's
// own default.
constexpr ParamDef kTraverse[] = {
    {"roots", "array of uuid", "Starting node UUIDs for the traversal.", true},
    {"max_depth", "integer", "Maximum traversal depth (default 3).", false},
    {"relations", "array of string", "Restrict traversal to these relation types.", false},
};
// The advice to split mixed traversals is repeated in the verb's description in kVerbTable, so
// both texts need changing if the query compiler's limits change. The row limits are likewise only
// quoted here, not applied.
constexpr ParamDef kQuery[] = {
    {"query", "string",
     "GQL pattern query string. Mixed fixed-length plus variable-length traversals are not compiled in one call; split "
     "them into separate query() calls, one for the fixed-length portion and one for the variable-length portion.",
     true},
    {"limit", "integer", "Maximum rows returned (default 500, hard cap 10 000).", false},
};
// A changeset is recursive, since a compound holds a list of further changesets. Its edge fields
// are source and target, not the source_id and target_id of the link verb. Expiry counts
// microseconds: a millisecond value such as 1700000000000 would be read as 1.7 million seconds,
// about twenty days into January 1970, and so as long past.
constexpr ParamDef kPropose[] = {
    {"title", "string", "Short title for the proposal (must be non-empty).", true},
    {"description", "string", "Full description explaining the proposed change (must be non-empty).", true},
    {"changeset", "object",
     "Proposed changes. Discriminated by 'kind' field. Variants (all fields are structured objects, not JSON strings): "
     "add_entity \u2014 {kind: \"add_entity\", entity: {kind: <entity-kind>, name: <string>, description?: <string>, "
     "properties?: <object>, tags?: [<string>]}}; update_entity \u2014 {kind: \"update_entity\", id: <full UUID>, "
     "patch: {name?: <string>, description?: <string|null>, properties?: <object>, tags?: [<string>]}}; add_edge "
     "\u2014 {kind: \"add_edge\", source: <UUID>, target: <UUID>, relation: <EdgeRelation>, weight?: <float>}; "
     "add_note \u2014 {kind: \"add_note\", note: {kind: <note-kind>, content: <string>, name?: <string>, properties?: "
     "<object>}}; merge_entities \u2014 {kind: \"merge_entities\", into: <UUID>, from: <UUID>}; supersede_entity "
     "\u2014 {kind: \"supersede_entity\", old: <UUID>, new: <UUID>}; compound \u2014 {kind: \"compound\", steps: "
     "[<changeset>, ...]}.",
     true},
    {"reviewers", "array<string>", "Actor IDs requested as reviewers. Default: empty list.", false},
    {"expiry", "integer", "Expiry timestamp in microseconds since epoch. Omit for no expiry.", false},
    {"parent_id", "uuid", "UUID of a parent proposal this supersedes or extends.", false},
};
// The key is proposal_id here and in the withdraw table, while get takes a proposal under plain
// id.
constexpr ParamDef kReview[] = {
    {"proposal_id", "uuid", "Full UUID or 8-char short ID of the proposal to review.", true},
    {"decision", "string", "Review outcome: \"approve\" | \"reject\" | \"comment\" | \"request_changes\".", true},
    {"comment", "string", "Optional reviewer comment attached to the review event.", false},
};
constexpr ParamDef kWithdraw[] = {
    {"proposal_id", "uuid", "Full UUID or 8-char short ID of the open proposal to withdraw.", true},
    {"rationale", "string", "Optional reason for withdrawing the proposal.", false},
};
// The two filters correspond to the category and pack columns of the rows built by
// kg_verb_catalogue, so the category names must be spelled as as_str gives them.
constexpr ParamDef kVerbs[] = {
    {"category", "string", "Filter by illocutionary category: Assertive | Commissive | Declaration | Directive.",
     false},
    {"pack", "string", "Filter by pack name (e.g. \"kg\", \"gtd\", \"memory\", \"brain\", \"comm\", \"schedule\").",
     false},
};

// Builds one row for each public verb of the whole registry, not just of this pack, and applies no
// filter; narrowing by category or pack is left to verbs_verb, which receives the arguments.
std::vector<CatalogRow> kg_verb_catalogue(const VerbRegistry& registry) {
    std::vector<CatalogRow> rows;
    for (const auto& v : registry.public_verbs()) {
        // The views are copied into strings, so the rows own their text and do not depend on the
        // registry once built.
        rows.push_back({std::string(v.pack), std::string(v.verb->name), std::string(v.verb->description),
                        std::string(as_str(v.verb->category))});
    }
    return rows;
}

// Each verb's handler, acting through the call's runtime in the call's namespace.
VerbResult kg_verb_get(const Pack&, VerbCall call) {
    // The lookup passed below captures these two references, so it may be used only while this
    // call is running and must not be stored.
    const Runtime& runtime = call.runtime;
    const std::string& ns = call.ctx.namespace_;
    return get_verb(runtime, ns, call.params,
                    [&runtime, &ns](std::string_view id) { return find_proposal(runtime, ns, id); });
}
VerbResult kg_verb_stats(const Pack&, VerbCall call) {
    return stats_verb(call.runtime, call.ctx.namespace_, call.params);
}
VerbResult kg_verb_query(const Pack&, VerbCall call) {
    return query_verb(call.runtime, call.ctx.namespace_, call.params);
}
VerbResult kg_verb_verbs(const Pack&, VerbCall call) {
    // The catalogue is rebuilt on each call, so it reflects the verbs the registry holds at that
    // moment.
    return verbs_verb(call.params, kg_verb_catalogue(call.registry));
}
VerbResult kg_verb_create(const Pack&, VerbCall call) {
    // Bound to a name of its own so that the hook lookup can capture the registry alone and not
    // the whole call.
    const VerbRegistry& registry = call.registry;
    // The arguments are moved out of the call, which works because neither registered_kinds nor
    // the lambda reads them; the order in which C++ evaluates these arguments therefore does not
    // matter. Anything added here that needs call.params must run before this statement.
    return handle_create(call.runtime, call.ctx.namespace_, std::move(call.params), registered_kinds(registry),
                         [&registry](std::string_view kind) { return registry.hook_for_kind(kind); });
}
VerbResult kg_verb_link(const Pack&, VerbCall call) {
    return handle_link(call.runtime, call.ctx.namespace_, call.params);
}
VerbResult kg_verb_search(const Pack&, VerbCall call) {
    return handle_search(call.runtime, call.ctx.namespace_, call.params, registered_kinds(call.registry));
}
VerbResult kg_verb_list(const Pack&, VerbCall call) {
    // Listing also receives the caller's actor id, which search and the other read verbs here do
    // not pass on.
    return handle_list(call.runtime, call.ctx.namespace_, call.params, registered_kinds(call.registry),
                       call.ctx.actor.id);
}
VerbResult kg_verb_update(const Pack&, VerbCall call) {
    const VerbRegistry& registry = call.registry;
    // As in create, the handler gets a way to find the hook registered for a kind, so other packs
    // can take part without this code knowing their kinds. Here the arguments are only lent, not
    // moved.
    return handle_update(call.runtime, call.ctx.namespace_, call.params, registered_kinds(registry),
                         [&registry](std::string_view kind) { return registry.hook_for_kind(kind); });
}
VerbResult kg_verb_delete(const Pack&, VerbCall call) {
    return handle_delete(call.runtime, call.ctx.namespace_, call.params, registered_kinds(call.registry));
}
VerbResult kg_verb_merge(const Pack&, VerbCall call) {
    return handle_merge(call.runtime, call.ctx.namespace_, call.params, registered_kinds(call.registry));
}
VerbResult kg_verb_neighbors(const Pack&, VerbCall call) {
    return handle_neighbors(call.runtime, call.ctx.namespace_, call.params);
}
VerbResult kg_verb_traverse(const Pack&, VerbCall call) {
    return handle_traverse(call.runtime, call.ctx.namespace_, call.params);
}
// The three proposal verbs take the whole context instead of just its namespace, so their handlers
// can also see who is acting. Withdrawal is limited to the proposer and could not be decided from
// the namespace alone.
VerbResult kg_verb_propose(const Pack&, VerbCall call) { return handle_propose(call.runtime, call.ctx, call.params); }
VerbResult kg_verb_review(const Pack&, VerbCall call) { return handle_review(call.runtime, call.ctx, call.params); }
VerbResult kg_verb_withdraw(const Pack&, VerbCall call) { return handle_withdraw(call.runtime, call.ctx, call.params); }

// A row holds the name, description, parameters, category, visibility and adapter, in that order.
// A new verb needs its parameter table, its adapter and a row here; without the row, the adapter
// is never reached. An empty brace, as for stats, declares a verb with no listed parameters.
constexpr VerbDef kVerbTable[] = {
    {"create", "Create an entity or note", kCreate, C::Commissive, V::Public, &kg_verb_create},
    {"get", "Fetch any record by UUID", kGet, C::Assertive, V::Public, &kg_verb_get},
    {"list", "List records with optional filtering", kList, C::Assertive, V::Public, &kg_verb_list},
    {"stats",
     "Return aggregate KG substrate counts (entities, edges, notes)",
     {},
     C::Assertive,
     V::Public,
     &kg_verb_stats},
    {"update",
     "Patch entity, note, or edge fields. Accepted fields depend on substrate: entities accept "
     "name/description/properties/tags; notes accept name/content/salience/decay_factor/properties; edges accept "
     "relation/weight/properties.",
     kUpdate, C::Declaration, V::Public, &kg_verb_update},
    {"delete", "Soft or hard delete a record", kDelete, C::Declaration, V::Public, &kg_verb_delete},
    {"merge", "Deduplicate two entities", kMerge, C::Declaration, V::Public, &kg_verb_merge},
    {"search", "Hybrid FTS + vector search", kSearch, C::Assertive, V::Public, &kg_verb_search},
    {"link", "Create a typed directed edge", kLink, C::Commissive, V::Public, &kg_verb_link},
    {"neighbors", "Immediate graph neighbors", kNeighbors, C::Assertive, V::Public, &kg_verb_neighbors},
    {"traverse", "Multi-hop BFS traversal", kTraverse, C::Assertive, V::Public, &kg_verb_traverse},
    {"query",
     "GQL pattern matching. When a traversal mixes fixed-length and variable-length chains, split it into separate "
     "query() calls.",
     kQuery, C::Assertive, V::Public, &kg_verb_query},
    {"propose", "Create an event-sourced change proposal", kPropose, C::Commissive, V::Public, &kg_verb_propose},
    {"review", "Approve, reject, comment, or request changes on a proposal", kReview, C::Declaration, V::Public,
     &kg_verb_review},
    {"withdraw", "Withdraw an open proposal (proposer-only)", kWithdraw, C::Commissive, V::Public, &kg_verb_withdraw},
    {"verbs",
     "List all MCP-callable verbs registered on this server. Internal subhandlers are excluded. Pass category=<name> "
     "to filter by illocutionary category (Assertive | Commissive | Declaration | Directive). Pass pack=<name> to "
     "filter by pack.",
     kVerbs, C::Assertive, V::Public, &kg_verb_verbs},
};

// Lets the runtime create the pack through the PackFactory interface, without naming KgPack. It
// keeps no data, so one constant instance can serve any number of create calls.
class KgFactory final : public PackFactory {
public:
    std::string_view name() const override { return "kg"; }
    std::unique_ptr<Pack> create(Runtime runtime) const override {
        // The runtime arrives by value and is moved into the new pack, whose ownership passes to
        // the caller.
        return std::make_unique<KgPack>(std::move(runtime));
    }
};

// Needs static storage, because kg_pack_factory returns a reference to it that callers may keep.
const KgFactory kFactory;

}  // namespace

// The span points straight at the static table, so it stays valid for the life of the program and
// nothing is copied.
std::span<const VerbDef> kg_verbs() { return kVerbTable; }

std::span<const std::string_view> KgPack::note_kinds() const { return KG_NOTE_KINDS; }

std::span<const std::string_view> KgPack::entity_kinds() const { return KG_ENTITY_KINDS; }

std::span<const EdgeRule> KgPack::edge_rules() const {
    // Built on the first call and kept, since the function returns a span and a local vector would
    // be gone by the time the caller read it. C++ guarantees that concurrent first calls
    // initialise it just once, and it is never changed afterwards, so earlier spans stay valid.
    static const std::vector<EdgeRule> rules = [] {
        std::vector<EdgeRule> out;
        for (const auto& r : kg_edge_rules()) {
            // Both ends become entity endpoints, so no rule from this pack can allow an edge that
            // starts or ends at a note.
            out.push_back(EdgeRule{EdgeEndpoint::entity(std::string(r.source_kind)),
                                   EdgeEndpoint::entity(std::string(r.target_kind)), r.relation});
        }
        return out;
    }();
    return rules;
}

// Embeds a throwaway text for its side effect on the runtime and drops the returned value, so a
// failure reported through that value goes unnoticed here.
void KgPack::warmup() const { (void)runtime_.embed_text("vantu warmup"); }

std::vector<std::string> KgPack::texts_to_embed(std::string_view verb, const nlohmann::json& args) const {
    // Only create has text to embed ahead of the call. Malformed arguments yield an empty list and
    // no error, leaving the complaint to the handler that runs the verb.
    if (verb != "create" || !args.is_object()) return {};
    // Treats a key of the wrong type as absent, so a numeric name, for example, falls through to
    // content.
    auto text_of = [&args](const char* key) -> std::optional<std::string> {
        auto it = args.find(key);
        if (it == args.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    // The text comes from entity_body_text, so that it can equal what is embedded for the stored
    // entity; changing how the body is composed in one place only would make the precomputed
    // embedding useless. A name wins over content: given both, the list holds one text, built from
    // the name and any description.
    if (auto name = text_of("name")) return {entity_body_text(*name, text_of("description"))};
    if (auto content = text_of("content")) return {*content};
    return {};
}

const PackFactory& kg_pack_factory() { return kFactory; }

// Registers the same instance that kg_pack_factory returns. No static initialiser here does this,
// so a program that wants the pack has to make the call.
void register_kg_pack() { register_pack(kFactory); }

}  // namespace vantu::kg
