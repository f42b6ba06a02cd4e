#pragma once

// The pack interface: every verb of the system belongs to a pack. A pack
// declares its kinds, verb table, edge rules, requirements, lifecycles, kind
// hooks and schema plan, and runs its verbs. Each pack type has one stateless
// factory; the process keeps one list of registered factories, filled
// explicitly at start-up before any pack is instantiated.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vantu/gate/gate.hpp"
#include "vantu/runtime/error.hpp"
#include "vantu/storage/note.hpp"
#include "vantu/types/uuid.hpp"

namespace vantu {

class Runtime;
class VerbRegistry;
struct EdgeRule;

// Reading verbs are Assertive; the text form is the variant name.
enum class VerbCategory : std::uint8_t { Assertive = 0, Directive = 1, Commissive = 2, Declaration = 3 };

// Subhandler: an internal verb that only runtime code calls; the request
// surface refuses it and the catalogue hides it.
enum class Visibility : std::uint8_t { Public = 0, Subhandler = 1 };

std::string_view as_str(VerbCategory category);

// One parameter of a verb. `type` and `required` document the parameter for
// readers; each handler checks its own arguments.
struct ParamDef {
    std::string_view name;
    std::string_view type;
    std::string_view description;
    bool required = false;
};

using Actor = GateActor;

// The runtime always acts as kind "anonymous", id "local".
inline Actor default_actor() { return GateActor::default_actor(); }

// What a verb handler learns about the call besides its arguments: the
// validated namespace and the acting party.
struct DispatchContext {
    std::string namespace_;
    Actor actor;

    bool operator==(const DispatchContext&) const = default;
};

class Pack;

// One call of a verb handler: the name the caller wrote, the runtime to act
// through, the arguments, the registry the call came through and the call's
// namespace and actor.
struct VerbCall {
    std::string_view verb;
    const Runtime& runtime;
    nlohmann::json params;
    const VerbRegistry& registry;
    const DispatchContext& ctx;
};

using VerbResult = std::expected<nlohmann::json, RuntimeError>;

// Runs one verb. `pack` is the pack whose table holds the entry; the handler
// acts through `call.runtime` only, never through a runtime kept in the pack,
// and reaches pack state (caches, pools) through `pack`.
using VerbHandler = VerbResult (*)(const Pack& pack, VerbCall call);

// One entry of a pack's static verb table. `name` is the full name callers
// write ("brain.state"; the graph pack's verbs are bare: "create"). Every
// entry carries its handler; a registry refuses an entry without one.
struct VerbDef {
    std::string_view name;
    std::string_view description;
    std::span<const ParamDef> params;
    VerbCategory category = VerbCategory::Assertive;
    Visibility visibility = Visibility::Public;
    VerbHandler handler = nullptr;
};

// SQL a pack needs at start-up; one text may hold several statements.
struct SchemaPlan {
    std::string_view pack;
    std::span<const std::string_view> statements;
};

// A pack's status lifecycle of one note kind. Offered for callers; the
// runtime itself does not read it.
struct NoteLifecycle {
    std::string_view note_kind;
    std::span<const std::string_view> aliases;
    std::string_view status_property;
    std::string_view initial_state;
    std::span<const std::string_view> terminal_states;
    std::span<const std::pair<std::string_view, std::string_view>> transitions;
};

// A pack's hook for one kind it declares: a check (that may rewrite the create
// arguments) before the record is stored and a step after it was stored; and
// for the graph's `update` of a stored note of the kind, a check (that may
// rewrite the properties patch) and a step after the write, both inside the
// update's write unit (a failure of either takes the update back).
class NoteKindHook {
public:
    virtual ~NoteKindHook() = default;
    virtual std::string debug_name() const = 0;
    virtual std::expected<void, RuntimeError> validate(const Runtime& runtime, nlohmann::json& args) const = 0;
    virtual std::expected<void, RuntimeError> after_create(const Runtime& runtime, const Uuid& id,
                                                           const nlohmann::json& args) const = 0;
    // `stored` is the note as read inside the unit; `properties` the patch
    // that will be merged into its properties (none: unchanged).
    virtual std::expected<void, RuntimeError> before_update(const Runtime& /*runtime*/, const Note& /*stored*/,
                                                            std::optional<nlohmann::json>& /*properties*/) const {
        return {};
    }
    virtual std::expected<void, RuntimeError> after_update(const Runtime& /*runtime*/, const Note& /*before*/,
                                                           const Note& /*after*/) const {
        return {};
    }
};

// A loaded pack. Results of the list operations are static data of the pack
// type that live for the whole process. Every operation may be called from
// several threads at once; a pack guards its own mutable state.
class Pack {
public:
    virtual ~Pack() = default;

    virtual std::string_view name() const = 0;
    virtual std::span<const std::string_view> note_kinds() const { return {}; }
    virtual std::span<const std::string_view> entity_kinds() const { return {}; }
    virtual std::span<const VerbDef> verbs() const = 0;
    virtual std::span<const EdgeRule> edge_rules() const;
    // Names of the packs this pack needs.
    virtual std::span<const std::string_view> requires_() const { return {}; }
    virtual std::span<const NoteLifecycle> lifecycles() const { return {}; }
    virtual std::shared_ptr<const NoteKindHook> hook_for(std::string_view /*kind*/) const { return nullptr; }
    virtual SchemaPlan schema_plan() const { return {}; }
    // Called once per pack at start-up, after the edge rules are installed and
    // before the schema plans run.
    virtual void register_with_runtime(const Runtime& /*runtime*/) const {}
    // Loads models and indexes ahead of first use; the server never calls it.
    virtual void warmup() const {}
    // The texts a call of `verb` with `args` embeds with the default model
    // before it writes; a request whose writes share one transaction embeds
    // them before the transaction opens, so the writer is held for the
    // writes alone. None by default.
    virtual std::vector<std::string> texts_to_embed(std::string_view /*verb*/, const nlohmann::json& /*args*/) const {
        return {};
    }
    // The runtime the pack was created with; verb calls that name no other
    // runtime act through it.
    virtual const Runtime& runtime() const = 0;
    // The refusal of a verb name the pack does not handle; by default
    // `unhandled_verb`.
    virtual RuntimeError unhandled(std::string_view verb) const;

    // Runs one verb of this pack's own table, named exactly as the caller
    // wrote it, through the pack's runtime and without the registry's steps
    // (help, namespace, gate, audit). A name the table lacks answers with
    // `unhandled`.
    VerbResult dispatch(std::string_view verb, nlohmann::json params, const VerbRegistry& registry,
                        const DispatchContext& ctx) const;
};

// Internal "verb {verb} is bound to a handler of another pack type than {pack}".
RuntimeError pack_type_mismatch(const Pack& pack, std::string_view verb);

// "<pack> pack does not handle verb <verb>"
RuntimeError unhandled_verb(std::string_view pack, std::string_view verb);

// A handler for a listed verb that has no implementation yet: answers with the
// pack's `unhandled`.
VerbResult answer_unhandled(const Pack& pack, VerbCall call);

// Binds a handler that needs the state of its own pack type `P`. The handler
// is handed the pack whose table holds the verb; a pack of another type
// (a table shared by mistake) answers with an internal error.
template <class P, VerbResult (*Fn)(const P&, VerbCall)>
VerbResult pack_handler(const Pack& pack, VerbCall call) {
    const auto* own = dynamic_cast<const P*>(&pack);
    if (own == nullptr) return std::unexpected(pack_type_mismatch(pack, call.verb));
    return Fn(*own, std::move(call));
}

using PackList = std::vector<std::unique_ptr<Pack>>;

// The stateless maker of one pack type; `name` and `requires_` repeat the
// pack's own.
class PackFactory {
public:
    virtual ~PackFactory() = default;
    virtual std::string_view name() const = 0;
    virtual std::span<const std::string_view> requires_() const { return {}; }
    // The new pack keeps the runtime handle.
    virtual std::unique_ptr<Pack> create(Runtime runtime) const = 0;
};

// Adds a factory at the front of the process-wide registration list with a
// lock-free push; entries are never removed. A factory object already in the
// list is not added again, so a start-up routine that registers the built-in
// packs may run more than once. The factory must live for the whole process.
void register_pack(const PackFactory& factory);

// The registered factories, most recently registered first.
std::vector<const PackFactory*> registered_pack_factories();

// Their names, in the same order.
std::vector<std::string_view> registered_pack_names();

struct PackLoadError {
    enum class Kind { UnknownPack, MissingDependency };

    Kind kind = Kind::UnknownPack;
    std::string pack;
    std::string dep;  // MissingDependency: the required pack that was not requested

    static PackLoadError unknown_pack(std::string pack) { return {Kind::UnknownPack, std::move(pack), {}}; }
    static PackLoadError missing_dependency(std::string pack, std::string dep) {
        return {Kind::MissingDependency, std::move(pack), std::move(dep)};
    }

    // Diagnostic form: `UnknownPack("foo")`, `MissingDependency { pack: "gtd", dep: "kg" }`.
    std::string to_string() const;

    bool operator==(const PackLoadError&) const = default;
};

// The factory of each requested name, in request order, after the two checks
// of `instantiate_packs`.
std::expected<std::vector<const PackFactory*>, PackLoadError> resolve_pack_factories(
    const std::vector<std::string>& requested, std::span<const PackFactory* const> factories);

// Creates one pack per requested name, in request order (a name given twice is
// created twice), each from its own clone of `runtime`, and appends them to
// `out`. Every name must have a factory and every required pack must be
// requested too; when a check fails nothing is created. The first overload
// uses the registration list.
std::expected<void, PackLoadError> instantiate_packs(const std::vector<std::string>& requested, Runtime runtime,
                                                     PackList& out);
std::expected<void, PackLoadError> instantiate_packs(const std::vector<std::string>& requested, Runtime runtime,
                                                     PackList& out, std::span<const PackFactory* const> factories);

}  // namespace vantu
