/*
 * Declares the brain verbs with their parameters and routes each call to its handler. A call
 * enters through the kRoute pointer in the verb table, passes pack_handler and reaches
 * brain_routed, which looks up the shared state of the caller's namespace and hands it to the
 * handler in a BrainCall. The parameter arrays and the table are constants with static storage, so
 * spans into them stay valid. One constant factory object makes the packs and is what gets
 * registered.
 */
#include "vantu/pack_brain/brain_pack.hpp"

#include "handlers/handlers.hpp"

namespace vantu::brain {

namespace {

using C = VerbCategory;
using V = Visibility;

// Loads (once) the state of the call's namespace, then runs the handler on it.
template <VerbResult (*Handle)(const BrainCall&)>
VerbResult brain_routed(const BrainPack& pack, VerbCall call) {
    // get may have to load the state from the database; its failure becomes the verb's result and
    // the handler does not run. The local shared pointer keeps the NamespaceBrain alive while
    // Handle works, because BrainCall carries only a reference to it.
    auto brain = pack.namespaces().get(call.runtime, call.ctx.namespace_);
    if (!brain) return std::unexpected(std::move(brain.error()));
    // The first star opens the expected, the second the shared pointer. The brain's mutex is not
    // taken here: read_brain and change_brain lock it when a handler calls them.
    return Handle(BrainCall{call.runtime, call.ctx.namespace_, **brain, call.params});
}

// The handler is a template argument, so each one gets its own routing function, chosen at compile
// time. A new handler must have the signature VerbResult(const BrainCall&) to fit.
template <VerbResult (*Handle)(const BrainCall&)>
constexpr VerbHandler kRoute = &pack_handler<BrainPack, &brain_routed<Handle>>;

// The last value of each entry tells whether the parameter is required.
constexpr ParamDef kConfig[] = {
    {"parameter", "string",
     "Specific parameter to query: \"recall::relevance_weight\" | \"recall::salience_weight\" | "
     "\"recall::temporal_weight\". Omit to return all.",
     false},
};
// The default of 20 and the maximum of 100 are only text here. If the handler's limits change,
// this description has to change with them.
constexpr ParamDef kEvents[] = {
    {"limit", "integer", "Maximum events to return (default 20, max 100).", false},
};
constexpr ParamDef kProfiles[] = {
    {"lifecycle", "string",
     "Filter profiles by lifecycle state: \"active\" | \"inactive\" | \"archived\". Omit to return all.", false},
};
// The alias id is mentioned in the description only; the entry itself declares profile_id.
constexpr ParamDef kProfile[] = {
    {"profile_id", "string",
     "Profile ID string (e.g. \"balanced-recall-v1\"). NOT a UUID \u2014 use the string identifier. Alias: id.", true},
};
// The namespace parameter is a value to match against bindings. It does not choose the state the
// verb works on: brain_routed takes that namespace from the call context.
constexpr ParamDef kResolve[] = {
    {"consumer_kind", "string", "Verb or operation type the caller is about to perform (e.g. \"recall\").", true},
    {"actor", "string", "Caller actor identifier. Defaults to \"*\" wildcard match.", false},
    {"namespace", "string", "Namespace for binding resolution. Defaults to \"*\" wildcard match.", false},
};
constexpr ParamDef kActivate[] = {
    {"profile_id", "string", "Profile ID to activate (e.g. \"balanced-recall-v1\").", true},
};
constexpr ParamDef kDeactivate[] = {
    {"profile_id", "string", "Profile ID to deactivate.", true},
};
constexpr ParamDef kArchive[] = {
    {"profile_id", "string", "Profile ID to archive.", true},
};
// Unlike in the arrays for activate, deactivate and archive, profile_id is optional here, so a
// call without arguments fits this declaration.
constexpr ParamDef kReset[] = {
    {"profile_id", "string",
     "Profile ID to reset (must exist and be active). Defaults to \"balanced-recall-v1\". Use brain.profiles() to "
     "list profiles.",
     false},
};
constexpr ParamDef kFeedback[] = {
    {"target_id", "uuid", "UUID of the memory note or entity the feedback applies to.", true},
    {"signal", "string", "Feedback signal: \"useful\" | \"not_useful\" | \"wrong\".", true},
    {"served_by_profile_id", "string", "Profile ID that served the result being rated. Recorded in the event payload.",
     false},
    {"section_signals", "object",
     "Per-section feedback signals: {\"section_name\": \"useful\"|\"not_useful\"|\"wrong\"}. For knowledge_compose "
     "profiles.",
     false},
};
// Here signal is optional, while kFeedback requires it. By the description of results, a list of
// three objects credits just the note_id of the first.
constexpr ParamDef kAutoFeedback[] = {
    {"query", "string", "Recall query that produced the results.", true},
    {"results", "array", "Recall result objects; the first object's note_id is credited.", true},
    {"signal", "string", "Feedback signal. Defaults to \"implicit_positive\".", false},
    {"served_by_profile_id", "string", "Profile ID that served the recall. Defaults like brain.feedback.", false},
};
// Only profile_id is required; each matching key left out widens the binding to "*". By the
// description of priority, a binding with 5 wins over one with 0 when both match.
constexpr ParamDef kBind[] = {
    {"profile_id", "string", "Profile ID to bind (must exist).", true},
    {"actor", "string",
     "Actor identifier to match. Default \"*\" (all actors). Cannot contain \"*\" inside a real value.", false},
    {"namespace", "string", "Namespace to match. Default \"*\" (all namespaces).", false},
    {"consumer_kind", "string", "Verb / operation kind to match. Default \"*\" (all kinds).", false},
    {"priority", "integer", "Binding priority; higher wins when multiple bindings match (default 0).", false},
};
// All four filters are marked optional because any one of them may be the one given. An entry
// cannot express "at least one", so that rule stands in the texts alone.
constexpr ParamDef kUnbind[] = {
    {"profile_id", "string",
     "Remove bindings for this profile ID. All filters use AND semantics. At least one filter is required.", false},
    {"actor", "string", "Remove bindings for this actor.", false},
    {"namespace", "string", "Remove bindings for this namespace.", false},
    {"consumer_kind", "string", "Remove bindings for this consumer_kind.", false},
};
constexpr ParamDef kBindings[] = {
    {"profile_id", "string", "Filter bindings by profile ID.", false},
    {"actor", "string", "Filter bindings by actor.", false},
    {"namespace", "string", "Filter bindings by namespace.", false},
    {"consumer_kind", "string", "Filter bindings by consumer_kind.", false},
};
// The shape of seed_priors depends on the consumer kind, which the plain "object" type cannot
// show. Read as Beta distributions, the sample alpha 7 and beta 3 have the mean 7 / (7 + 3) = 0.7,
// and 2 and 2 have the mean 0.5.
constexpr ParamDef kCreateProfile[] = {
    {"name", "string", "Profile ID / name (alphanumeric, hyphens allowed, e.g. \"my-profile-v1\"). Must be unique.",
     true},
    {"description", "string", "Human-readable description for this profile.", false},
    {"consumer_kind", "string", "Operation kind this profile targets (e.g. \"recall\"). Default \"recall\".", false},
    {"seed_priors", "object",
     "Seed priors object. For knowledge_compose: {\"section_posteriors\": {\"overview\": {\"alpha\": 2.0, \"beta\": "
     "2.0}, ...}}. For recall: {\"relevance\": {\"alpha\": 7.0, \"beta\": 3.0}, ...}.",
     false},
};
// brain.emit runs the same handler as brain.feedback, but section_signals is not declared for it.
constexpr ParamDef kEmit[] = {
    {"target_id", "uuid", "UUID of the record the feedback applies to.", true},
    {"signal", "string",
     "Feedback signal: \"useful\" | \"not_useful\" | \"wrong\". Deprecated: use brain.feedback instead.", true},
    {"served_by_profile_id", "string", "Profile ID that served the result.", false},
};

// Each row holds name, description, parameters, category, visibility and route. Nothing here ties
// a parameter array to what its handler reads, so a parameter added to a handler must be added to
// its array by hand.
constexpr VerbDef kVerbTable[] = {
    {"brain.state",
     "Return current BrainState snapshot for inspection",
     {},
     C::Assertive,
     V::Subhandler,
     kRoute<handle_state>},
    {"brain.config", "Return projected config for a named pack parameter", kConfig, C::Assertive, V::Subhandler,
     kRoute<handle_config>},
    {"brain.events", "List recent brain-relevant events for debugging", kEvents, C::Assertive, V::Subhandler,
     kRoute<handle_events>},
    {"brain.profiles", "List profiles, optionally filtered by lifecycle", kProfiles, C::Assertive, V::Public,
     kRoute<handle_profiles>},
    {"brain.profile", "Profile metadata, latest snapshot, current state summary", kProfile, C::Assertive, V::Public,
     kRoute<handle_profile>},
    {"brain.resolve", "Show which profile would serve a caller context", kResolve, C::Assertive, V::Public,
     kRoute<handle_resolve>},
    {"brain.activate", "Move a profile to Active (start live update loop)", kActivate, C::Commissive, V::Public,
     kRoute<handle_activate>},
    {"brain.deactivate", "Move a profile to Inactive (stop live updates, retain state)", kDeactivate, C::Commissive,
     V::Public, kRoute<handle_deactivate>},
    {"brain.archive", "Move a profile to Archived (read-only, audit-retained)", kArchive, C::Declaration, V::Public,
     kRoute<handle_archive>},
    {"brain.reset", "Reset posteriors to priors (preserves event history)", kReset, C::Declaration, V::Public,
     kRoute<handle_reset>},
    {"brain.feedback", "Emit a FeedbackExplicit event into the shared log", kFeedback, C::Commissive, V::Public,
     kRoute<handle_feedback>},
    {"brain.auto_feedback",
     "Emit implicit feedback for recall results supplied by an agent. Convenience verb: agents call this after "
     "memory.recall instead of constructing a brain.feedback call manually. Keeps memory and brain packs decoupled "
     "(#517).",
     kAutoFeedback, C::Commissive, V::Public, kRoute<handle_auto_feedback>},
    {"brain.bind", "Write a row in the profile resolution table", kBind, C::Declaration, V::Public,
     kRoute<handle_bind>},
    {"brain.unbind",
     "Remove rows from the profile resolution table. At least one filter (profile_id, actor, namespace, or "
     "consumer_kind) is required.",
     kUnbind, C::Declaration, V::Public, kRoute<handle_unbind>},
    {"brain.bindings", "List rows in the profile resolution table, optionally filtered", kBindings, C::Assertive,
     V::Public, kRoute<handle_bindings>},
    {"brain.create_profile", "Create a new brain profile with given name and optional seed priors", kCreateProfile,
     C::Declaration, V::Public, kRoute<handle_create_profile>},
    {"brain.emit", "Manually emit a feedback event (deprecated; use brain.feedback)", kEmit, C::Commissive,
     V::Subhandler, kRoute<handle_feedback>},
};

// Both the factory and the pack return this array, so the requirements reported before a pack
// exists and by the pack itself cannot differ.
constexpr std::string_view kBrainRequires[] = {"kg"};

class BrainFactory final : public PackFactory {
public:
    std::string_view name() const override { return "brain"; }
    std::span<const std::string_view> requires_() const override { return kBrainRequires; }
    // Each call makes a new pack, owned by the caller, and moves the runtime into it.
    std::unique_ptr<Pack> create(Runtime runtime) const override {
        return std::make_unique<BrainPack>(std::move(runtime));
    }
};

// Static storage keeps the reference returned by brain_pack_factory valid, and register_brain_pack
// passes on this same object.
const BrainFactory kBrainFactory;

}  // namespace

std::span<const VerbDef> brain_verbs() { return kVerbTable; }

std::span<const std::string_view> BrainPack::requires_() const { return kBrainRequires; }

const PackFactory& brain_pack_factory() { return kBrainFactory; }

void register_brain_pack() { register_pack(kBrainFactory); }

}  // namespace vantu::brain
