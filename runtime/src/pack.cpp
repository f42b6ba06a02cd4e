/*
 * Keeps a process-wide list of pack factories and supplies what packs share: routing a verb to its
 * handler and building the errors for verbs and packs that do not fit. Registration pushes onto a
 * linked list headed by one atomic pointer, and readers walk that list into a plain vector.
 * Resolving then matches requested names against whatever factories the caller passes and checks
 * their requirements, without creating a pack.
 */
#include "vantu/runtime/pack.hpp"

#include <algorithm>
#include <atomic>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "vantu/runtime/link_rules.hpp"

namespace vantu {

std::string_view as_str(VerbCategory category) {
    switch (category) {
        case VerbCategory::Assertive: return "Assertive";
        case VerbCategory::Directive: return "Directive";
        case VerbCategory::Commissive: return "Commissive";
        case VerbCategory::Declaration: return "Declaration";
    }
    return "Assertive";
}

// The default is an empty list, which contributes nothing when the registry gathers rules from its
// packs.
std::span<const EdgeRule> Pack::edge_rules() const { return {}; }

RuntimeError unhandled_verb(std::string_view pack, std::string_view verb) {
    std::string text(pack);
    text += " pack does not handle verb ";
    text += verb;
    return RuntimeError::invalid_input(std::move(text));
}

RuntimeError Pack::unhandled(std::string_view verb) const { return unhandled_verb(name(), verb); }

VerbResult Pack::dispatch(std::string_view verb, nlohmann::json params, const VerbRegistry& registry,
                          const DispatchContext& ctx) const {
    const auto table = verbs();
    const auto def = std::ranges::find(table, verb, &VerbDef::name);
    // An entry without a handler is reported exactly like a name that is not in the table.
    if (def == table.end() || def->handler == nullptr) return std::unexpected(unhandled(verb));
    return def->handler(*this, VerbCall{verb, runtime(), std::move(params), registry, ctx});
}

// Takes the arguments dispatch hands to a handler, so a table entry can point here instead of
// holding null, which VerbRegistry::build rejects.
VerbResult answer_unhandled(const Pack& pack, VerbCall call) { return std::unexpected(pack.unhandled(call.verb)); }

RuntimeError pack_type_mismatch(const Pack& pack, std::string_view verb) {
    std::string text = "verb ";
    text += verb;
    text += " is bound to a handler of another pack type than ";
    text += pack.name();
    return RuntimeError::internal(std::move(text));
}

// --- registration list

namespace {

struct PackRegistration {
    const PackFactory* factory;
    PackRegistration* next;
};

// Constant-initialized, so it already holds null when static initializers in other translation
// units register their factories.
std::atomic<PackRegistration*> registration_head{nullptr};

}  // namespace

// Identity is the factory's address, not its name: registering the same object again does nothing.
// The address is kept for good, so the factory must live as long as the process.
void register_pack(const PackFactory& factory) {
    for (const PackRegistration* e = registration_head.load(std::memory_order_acquire); e != nullptr; e = e->next) {
        if (e->factory == &factory) return;
    }
    // Entries live for the whole process and are never freed.
    auto* entry = new PackRegistration{&factory, registration_head.load(std::memory_order_relaxed)};
    // A failed exchange stores the current head in entry->next, so the retry links to the newest
    // entry and the body stays empty. Release order pairs with the acquire loads, so a reader that
    // sees the entry also sees its fields.
    while (!registration_head.compare_exchange_weak(entry->next, entry, std::memory_order_release,
                                                    std::memory_order_relaxed)) {
    }
}

// Newest first, because entries are pushed at the head: registering A, B, C yields C, B, A.
std::vector<const PackFactory*> registered_pack_factories() {
    std::vector<const PackFactory*> out;
    for (const PackRegistration* e = registration_head.load(std::memory_order_acquire); e != nullptr; e = e->next) {
        out.push_back(e->factory);
    }
    return out;
}

std::vector<std::string_view> registered_pack_names() {
    std::vector<std::string_view> out;
    for (const PackFactory* f : registered_pack_factories()) out.push_back(f->name());
    return out;
}

// --- instantiation

std::string PackLoadError::to_string() const {
    // Dumping as JSON adds the quotes and escapes special characters inside the name.
    auto quoted = [](const std::string& s) { return nlohmann::json(s).dump(); };
    if (kind == Kind::UnknownPack) return "UnknownPack(" + quoted(pack) + ")";
    return "MissingDependency { pack: " + quoted(pack) + ", dep: " + quoted(dep) + " }";
}

// The result follows the order of the request, not of the requirements; VerbRegistry::build does
// the sorting. If two factories share a name, the first in the span wins.
std::expected<std::vector<const PackFactory*>, PackLoadError> resolve_pack_factories(
    const std::vector<std::string>& requested, std::span<const PackFactory* const> factories) {
    const std::unordered_set<std::string_view> wanted(requested.begin(), requested.end());
    std::vector<const PackFactory*> chosen;
    chosen.reserve(requested.size());
    for (const std::string& name : requested) {
        auto it = std::ranges::find_if(factories, [&](const PackFactory* f) { return f->name() == name; });
        if (it == factories.end()) return std::unexpected(PackLoadError::unknown_pack(name));
        chosen.push_back(*it);
    }
    // Runs after the lookup loop, so an unknown name is reported before any missing dependency.
    // chosen[i] belongs to requested[i].
    for (std::size_t i = 0; i < requested.size(); ++i) {
        for (std::string_view dep : chosen[i]->requires_()) {
            if (!wanted.contains(dep)) {
                return std::unexpected(PackLoadError::missing_dependency(requested[i], std::string(dep)));
            }
        }
    }
    return chosen;
}

}  // namespace vantu
