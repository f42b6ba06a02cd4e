/*
 * Describes the knowledge pack to the runtime: which verbs it offers, what parameters they take,
 * which pack it needs and what schema it adds. Each verb row ties a public name to its parameter
 * table and its handler. register_knowledge_pack hands over one static factory, and the factory's
 * create moves a Runtime into a new KnowledgePack. The schema installs triggers that keep the text
 * index in step with the atoms table, including the soft deletes and revivals done by the store.
 */
#include "vantu/pack_knowledge/knowledge_pack.hpp"

#include "handlers.hpp"
#include "vantu/db/retrieval_snapshots.hpp"
#include "vantu/pack_knowledge/ann.hpp"

namespace vantu::knowledge {

namespace {

using C = VerbCategory;
using V = Visibility;

// In these tables a row holds the name, the type, the help text and whether the parameter is
// required. Defaults and limits such as "max 5000" stand in the help text alone, so a change to
// one in a handler needs a matching change here.
constexpr ParamDef kUpsertAtoms[] = {
    {"atoms", "array<object>", "List of atoms: {slug, name, content, description?, tags?, properties?, finalized?}",
     true},
    {"chunk_size", "integer", "Per-chunk size for client-side chunking hint (max 5000)", false},
};
constexpr ParamDef kUpsertDomains[] = {
    {"domains", "array<object>", "List of domains: {slug, name, description?, tags?, members?}", true},
};
constexpr ParamDef kGet[] = {
    {"id", "string", "Atom/domain UUID or slug", true},
};
// Listing covers one kind per call and falls back to atoms, while search without a type covers
// both kinds.
constexpr ParamDef kList[] = {
    {"type", "string", "Filter: \"atom\" | \"domain\" (default: atom)", false},
    {"limit", "integer", "Max results (default 20, max 500)", false},
    {"offset", "integer", "Pagination offset", false},
};
constexpr ParamDef kDeleteAtoms[] = {
    {"ids", "array<string>", "Atom slugs or UUIDs to delete", true},
};
constexpr ParamDef kIndex[] = {
    {"ids", "array<string>", "Atom slugs/IDs to index. Omit to index all.", false},
    {"batch_size", "integer", "Page size for whole-corpus indexing (default 500, max 1000)", false},
    {"insert_only", "boolean", "Skip delete-then-insert (faster for fresh corpus backfill)", false},
    {"rebuild_ann", "boolean", "Rebuild in-memory Vamana ANN index from embeddings (default false)", false},
};
constexpr ParamDef kFold[] = {
    {"candidates", "array<object>", "Scored items: {id, score, size, content?, category?}", true},
    {"budget", "integer", "Token/size budget for the selected set", true},
    {"min_score", "number", "Minimum score threshold (default 0.0)", false},
    {"category_weights", "object", "Per-category score multipliers", false},
};
// Only the query is required. Of the two switches, decompose is described as off by default and
// rerank as on, so a caller who wants plain TF-IDF scoring has to pass rerank as false.
constexpr ParamDef kSearch[] = {
    {"query", "string", "Search query text", true},
    {"type", "string", "Filter: \"atom\" | \"domain\" (default: both)", false},
    {"role", "string", "Agent role hint prepended to query for scoring", false},
    {"limit", "integer", "Max results (default 10, max 100)", false},
    {"min_score", "number", "Minimum TF-IDF score threshold (default 0.0)", false},
    {"weights", "object",
     "TF-IDF weight overrides: {w_name, w_description, w_tags, w_content, w_exact_name, w_bigram, expand_discount, "
     "coverage_alpha}",
     false},
    {"decompose", "boolean", "Enable query decomposition (default false)", false},
    {"decompose_threshold", "integer", "Min non-stop terms to trigger decomposition (default 4)", false},
    {"intersection_bonus", "number", "Score multiplier for multi-sub-query hits (default 0.25)", false},
    {"rerank", "boolean",
     "Enable embedding rerank (default true; set false to opt out; no-op if no embedder is configured)", false},
    {"rerank_alpha", "number", "TF-IDF vs embedding blend weight (default 0.7 = TF-IDF dominant)", false},
};
constexpr ParamDef kSuggest[] = {
    {"query", "string", "Orientation query text", true},
    {"role", "string", "Agent role hint prepended to query for scoring", false},
    {"limit", "integer", "Max domains (default 8, max 100)", false},
};
// Both id lists are optional in the table, so it does not itself reject a call that names neither;
// the query is the one required field.
constexpr ParamDef kCompose[] = {
    {"domain_ids", "array<string>", "Domain UUIDs or slugs whose member atoms should be included", false},
    {"atom_ids", "array<string>", "Atom UUIDs or slugs to include directly", false},
    {"query", "string", "Query used to rerank selected atom bodies", true},
};
constexpr ParamDef kEdit[] = {
    {"id", "string", "Atom UUID or slug to edit sections for", true},
    {"sections", "array<object>", "Sections to upsert: [{section_type, content, heading?, sort_order?}]", true},
};
constexpr ParamDef kImport[] = {
    {"path", "string", "Filesystem path to a markdown file or directory", true},
    {"format", "string", "Markdown format hint; only \"tolva_md\" supported (default)", false},
    {"chunk_strategy", "string", "\"section\" (one section per atom, default) or \"atom\" (entire file as one atom)",
     false},
};
// atom_id and section_type together name one section, the same key that challenge_section uses in
// the store.
constexpr ParamDef kChallenge[] = {
    {"atom_id", "string", "Atom UUID or slug", true},
    {"section_type", "string", "Section type to challenge", true},
    {"reason", "string", "Optional challenge reason", false},
};
// The two resolutions lead to different section statuses, verified or reviewed. Both count as
// settling the dispute.
constexpr ParamDef kAdjudicate[] = {
    {"atom_id", "string", "Atom UUID or slug", true},
    {"section_type", "string", "Section type to adjudicate", true},
    {"resolution", "string", "\"accept\" (mark verified) or \"reject\" (mark reviewed)", true},
};
constexpr ParamDef kLearn[] = {
    {"name", "string", "Concept name", true},
    {"description", "string", "Optional concept description", false},
    {"domain", "string", "Optional domain tag (folded into properties.domain)", false},
    {"tags", "array<string>", "Optional tag list", false},
};
// Both ids are typed as uuid, so unlike the atom verbs this one does not offer a slug as an
// alternative.
constexpr ParamDef kCite[] = {
    {"concept_id", "uuid", "Concept entity ID", true},
    {"source_id", "uuid", "Source entity ID; must be kind=document or kind=person (introduced_by edge rule)", true},
    {"weight", "float", "Edge weight; defaults to 1.0", false},
};
constexpr ParamDef kTopic[] = {
    {"domain", "string", "Filter to concepts with this domain tag", false},
    {"query", "string", "Free-text search across concept name + description", false},
    {"limit", "integer", "Max results; defaults to 20, capped at 100", false},
};

// A row gives the verb's name, help text, parameters, category, visibility and handler. Verbs that
// read or compute are Assertive, and verbs described as changing stored data are Commissive, so a
// new verb should follow that split. knowledge.stats takes no parameters and passes an empty list.
constexpr VerbDef kKnowledgeVerbTable[] = {
    {"knowledge.upsert_atoms", "Bulk insert or update knowledge atoms by slug", kUpsertAtoms, C::Commissive, V::Public,
     &handle_upsert_atoms},
    {"knowledge.upsert_domains", "Bulk insert or update domain groupings of atoms", kUpsertDomains, C::Commissive,
     V::Public, &handle_upsert_domains},
    {"knowledge.get", "Fetch a single atom or domain by UUID or slug", kGet, C::Assertive, V::Public, &handle_get},
    {"knowledge.list", "Paginated listing of atoms or domains", kList, C::Assertive, V::Public, &handle_list},
    {"knowledge.delete_atoms", "Soft-delete atoms by slug or ID", kDeleteAtoms, C::Commissive, V::Public,
     &handle_delete_atoms},
    {"knowledge.stats",
     "Corpus statistics: atom count, domain count, coverage",
     {},
     C::Assertive,
     V::Public,
     &handle_stats},
    {"knowledge.index", "Backfill embeddings + FTS for atoms/domains", kIndex, C::Commissive, V::Public, &handle_index},
    {"knowledge.fold", "Budget-constrained knapsack selection of scored candidates", kFold, C::Assertive, V::Public,
     &handle_fold},
    {"knowledge.search",
     "TF-IDF ranked search over the knowledge corpus with embedding rerank (default when embedder is configured)",
     kSearch, C::Assertive, V::Public, &handle_search},
    {"knowledge.suggest", "Suggest relevant knowledge domains for a query", kSuggest, C::Assertive, V::Public,
     &handle_suggest},
    {"knowledge.compose", "Compose a markdown briefing from selected knowledge domains and atoms", kCompose,
     C::Assertive, V::Public, &handle_compose},
    {"knowledge.edit", "Upsert sections for an atom without wiping other sections", kEdit, C::Commissive, V::Public,
     &handle_edit},
    {"knowledge.import", "Ingest tolva markdown file(s) as atoms with parsed sections", kImport, C::Commissive,
     V::Public, &handle_import},
    {"knowledge.challenge", "Mark a section as disputed and increment atom dispute_count", kChallenge, C::Commissive,
     V::Public, &handle_challenge},
    {"knowledge.adjudicate", "Resolve a disputed section and decrement atom dispute_count", kAdjudicate, C::Commissive,
     V::Public, &handle_adjudicate},
    {"knowledge.learn", "Register a concept entity with optional domain and tags", kLearn, C::Commissive, V::Public,
     &handle_learn},
    {"knowledge.cite", "Link a concept to the paper or source that introduced it", kCite, C::Commissive, V::Public,
     &handle_cite},
    {"knowledge.topic", "List concepts filtered by domain or free-text query", kTopic, C::Assertive, V::Public,
     &handle_topic},
};

// Shared by the factory and the pack, so both give the same answer about what has to be present.
constexpr std::string_view kKnowledgeRequires[] = {"kg"};

// The text index holds live atoms only, so its update and delete triggers
// take out an old row only when it was live: removing a row the index does
// not hold corrupts it (a revived or changed soft-deleted atom).
constexpr std::string_view kKnowledgeSchema[] = {
    "DROP TRIGGER IF EXISTS fts_knowledge_au;\n"
    "CREATE TRIGGER fts_knowledge_au AFTER UPDATE ON knowledge_atoms BEGIN "
    "INSERT INTO fts_knowledge(fts_knowledge, rowid, id, namespace, slug, name, description, content) "
    "SELECT 'delete', old.rowid, old.id, old.namespace, old.slug, old.name, old.description, old.content "
    "WHERE old.deleted_at IS NULL; "
    "INSERT INTO fts_knowledge(rowid, id, namespace, slug, name, description, content) "
    "SELECT new.rowid, new.id, new.namespace, new.slug, new.name, new.description, new.content "
    "WHERE new.deleted_at IS NULL; END;\n"
    "DROP TRIGGER IF EXISTS fts_knowledge_ad;\n"
    "CREATE TRIGGER fts_knowledge_ad AFTER DELETE ON knowledge_atoms WHEN old.deleted_at IS NULL BEGIN "
    "INSERT INTO fts_knowledge(fts_knowledge, rowid, id, namespace, slug, name, description, content) "
    "VALUES ('delete', old.rowid, old.id, old.namespace, old.slug, old.name, old.description, old.content); END;",
    kRetrievalSnapshotsSchema,
};

// Holds no state, so one constant instance can serve any number of create calls.
class KnowledgeFactory final : public PackFactory {
public:
    std::string_view name() const override { return "knowledge"; }
    std::span<const std::string_view> requires_() const override { return kKnowledgeRequires; }
    // Passes the Runtime on by move and gives the caller sole ownership of the new pack.
    std::unique_ptr<Pack> create(Runtime runtime) const override {
        return std::make_unique<KnowledgePack>(std::move(runtime));
    }
};

// Has static storage, so the reference returned by knowledge_pack_factory stays valid after the
// call.
const KnowledgeFactory kKnowledgeFactory;

}  // namespace

// Returns a view of the constant table and copies nothing; the rows live as long as the program.
std::span<const VerbDef> knowledge_verbs() { return kKnowledgeVerbTable; }

// Each pack gets a KnowledgeAnn of its own, so two packs do not share one. Shared ownership lets a
// holder of the pointer outlive the pack without losing the object.
KnowledgePack::KnowledgePack(Runtime runtime) : runtime_(std::move(runtime)), ann_(std::make_shared<KnowledgeAnn>()) {}

KnowledgePack::~KnowledgePack() = default;

std::span<const std::string_view> KnowledgePack::requires_() const { return kKnowledgeRequires; }

// Uses the same name as the factory, "knowledge"; keep the two equal when renaming. The plan
// refers to the static schema array, whose entries run from the index triggers to the retrieval
// snapshots.
SchemaPlan KnowledgePack::schema_plan() const { return SchemaPlan{"knowledge", kKnowledgeSchema}; }

const PackFactory& knowledge_pack_factory() { return kKnowledgeFactory; }

// Registration happens only through this call; loading the code does not register the pack by
// itself.
void register_knowledge_pack() { register_pack(kKnowledgeFactory); }

}  // namespace vantu::knowledge
