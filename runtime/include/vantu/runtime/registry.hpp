#pragma once

// The verb registry: the validated, dependency-ordered set of loaded packs,
// built once at start-up and read-only afterwards. Verb dispatch, the server's
// catalogue and the packs themselves read it.

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vantu/gate/gate.hpp"
#include "vantu/runtime/error.hpp"
#include "vantu/runtime/pack.hpp"

namespace vantu {

class EventStore;
class Pool;

// What a registry is built from.
struct DispatchSettings {
    PackList packs;                           // in creation order
    std::string default_namespace;            // for calls that name none
    std::shared_ptr<const Gate> gate;         // asked before every verb
    std::shared_ptr<EventStore> audit_store;  // absent: no audit events are stored
};

// No packs, namespace "local", a new allow-all gate, no audit store.
DispatchSettings default_dispatch_settings();

// A public verb with the name of the pack that declares it.
struct PublicVerb {
    std::string_view pack;
    const VerbDef* verb = nullptr;
};

class VerbRegistry {
public:
    // Checks, in this order: unique pack names, loaded requirements, an order
    // without cycles, unique note kinds, unique public verbs, a handler on
    // every table entry; then orders the packs so that each follows the packs
    // it requires and indexes their verbs by name. A settings record without a
    // gate is refused.
    static std::expected<VerbRegistry, RuntimeError> build(DispatchSettings settings);

    const std::string& default_namespace() const { return default_namespace_; }
    // The packs in registry order.
    const PackList& packs() const { return *packs_; }
    const std::shared_ptr<const Gate>& gate() const { return gate_; }
    const std::shared_ptr<EventStore>& audit_store() const { return audit_store_; }

    // Every public verb, packs in registry order, each table in order.
    std::vector<PublicVerb> public_verbs() const;

    // The first table entry (internal verbs included) whose name equals
    // `verb` exactly, with its pack; one lookup in the index built with the
    // registry.
    struct Found {
        const Pack* pack = nullptr;
        const VerbDef* verb = nullptr;
    };
    std::optional<Found> find_verb(std::string_view verb) const;

    // The help descriptor of one verb; an unknown verb gives the
    // unknown-verb error.
    std::expected<nlohmann::json, RuntimeError> describe_verb(std::string_view verb) const;

    // InvalidInput "unknown verb {verb}; available: {public verbs joined by ', '}",
    // a long name cut in its middle (`cut_long_text`).
    RuntimeError unknown_verb(std::string_view verb) const;

    std::vector<EdgeRule> collect_edge_rules() const;
    // Kinds of all packs in registry order, each once.
    std::vector<std::string_view> registered_note_kinds() const;
    std::vector<std::string_view> registered_entity_kinds() const;
    // The first hook handed out by a pack that declares the kind (as a note
    // kind, else as an entity kind); absent when none does.
    std::shared_ptr<const NoteKindHook> hook_for_kind(std::string_view kind) const;
    std::vector<SchemaPlan> collect_schema_plans() const;
    // Runs every plan with statements on the writer connection. A failing plan
    // is logged and skipped; statements that ran before the failure stay.
    void apply_schema_plans(Pool& pool) const;

    // Runs one verb call: help, namespace, gate, audit, lookup, the entry's
    // handler. The handler acts through `runtime` when one is given, else
    // through the runtime of the pack that declares the verb. See
    // dispatch.hpp for the audit record. The gate, its log, the audit record
    // and the errors name a verb longer than any known one cut in its middle
    // (`cut_long_text`), never whole.
    std::expected<nlohmann::json, RuntimeError> dispatch(std::string_view verb, nlohmann::json params,
                                                         const Runtime* runtime = nullptr) const;

private:
    VerbRegistry() = default;

    std::string default_namespace_;
    std::shared_ptr<const PackList> packs_;
    std::shared_ptr<const Gate> gate_;
    std::shared_ptr<EventStore> audit_store_;
    // Verb name to its first table entry; the names and entries live in the
    // packs, which copies of the registry share.
    std::unordered_map<std::string_view, Found> verb_index_;
};

// The requirements of the first loaded pack with that name; absent when no
// pack has it.
std::optional<std::span<const std::string_view>> pack_requires_by_name(const VerbRegistry& registry,
                                                                       std::string_view name);

}  // namespace vantu
