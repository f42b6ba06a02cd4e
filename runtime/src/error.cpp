/*
 * Turns a RuntimeError into text in two forms, each by visiting the variant it holds. The
 * to_string form is a message for people, usually with a category prefix, while debug prints the
 * variant's name followed by its fields. The pack dependency errors have their own to_string,
 * which the first form reuses and the second does not. A new alternative needs an entry in the
 * name table and a handler in both visits.
 */
#include "vantu/runtime/error.hpp"

#include <nlohmann/json.hpp>

#include "vantu/types/overload.hpp"
#include "vantu/types/text.hpp"

namespace vantu {

namespace {

// Must list the names in the same order as the alternatives of RuntimeError::Payload, because
// debug() picks one by the variant's index.
constexpr std::string_view kKindNames[] = {
    "Storage",
    "Sqlite",
    "Query",
    "NotFound",
    "InvalidInput",
    "Unconfigured",
    "UnknownModel",
    "Embedding",
    "Ambiguous",
    "Fusion",
    "Internal",
    "MissingPackDependency",
    "MissingPackDependencies",
    "CircularPackDependency",
    "PackRedeclared",
    "VerbCollision",
    "PermissionDenied",
    "Vantu",
    "NamespaceMismatch",
    "AmbiguousPrefix",
    "CrossBackendMergeUnsupported",
    "UnknownRemote",
    "RemoteCacheMissing",
    "AmbiguousId",
    "CrossNamespaceWrite",
    "RemoteFetchError",
    "WriteBudgetExceeded",
};
// Catches a missing or extra name, but not two names in the wrong order: the count would still
// match and debug() would print the wrong variant.
static_assert(std::size(kKindNames) == std::variant_size_v<RuntimeError::Payload>);

// The separator is written before every item except the first, so an empty list gives [] and no
// trailing comma appears.
std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += quoted_text(items[i]);
    }
    return out + "]";
}

}  // namespace

// The field ends in an underscore because requires is a C++ keyword; the debug form prints it
// without one.
std::string MissingPackDependency::to_string() const {
    return "pack '" + from + "' requires '" + requires_ + "', but '" + requires_ + "' is not in the loaded pack set";
}

// Joins the single messages with semicolons in stored order. An empty list gives an empty string,
// which leaves only the prefix in RuntimeError's message.
std::string MissingPackDependencies::to_string() const {
    std::string out;
    for (std::size_t i = 0; i < missing.size(); ++i) {
        if (i > 0) out += "; ";
        out += missing[i].to_string();
    }
    return out;
}

// Prints the packs just as stored and does not close the loop itself: a, b, a reads "a -> b -> a",
// while a, b reads "a -> b".
std::string CircularPackDependency::to_string() const {
    std::string out = "circular dependency detected among packs: ";
    for (std::size_t i = 0; i < cycle.size(); ++i) {
        if (i > 0) out += " -> ";
        out += cycle[i];
    }
    return out;
}

// Two cases go out without a category prefix from here: CircularPackDependency, whose own text
// already names the problem, and VantuError, whose message is passed on as it is.
// NamespaceMismatch does not mention the id, which only debug() prints.
std::string RuntimeError::to_string() const {
    using E = RuntimeError;
    // A visit needs the same return type from every handler. That is why the NamespaceMismatch
    // handler wraps its literal in std::string; a bare literal there would not compile.
    return std::visit(
        Overload{
            [](const StorageError& e) { return "storage: " + e.to_string(); },
            [](const DbError& e) { return "sqlite: " + e.to_string(); },
            [](const QueryError& e) { return "query: " + e.to_string(); },
            [](const E::NotFound& e) { return "not found: " + e.what; },
            [](const E::InvalidInput& e) { return "invalid input: " + e.text; },
            [](const E::Unconfigured& e) { return "unconfigured: " + e.setting + " is not set"; },
            [](const E::UnknownModel& e) { return "unknown embedding model: " + e.name; },
            [](const EmbedError& e) { return "embedding: " + e.to_string(); },
            [](const E::Ambiguous& e) { return "ambiguous: " + e.text; },
            [](const FusionError& e) { return "fusion: " + e.to_string(); },
            [](const E::Internal& e) { return "internal: " + e.text; },
            [](const MissingPackDependency& e) { return "missing pack dependency: " + e.to_string(); },
            [](const MissingPackDependencies& e) { return "missing pack dependencies: " + e.to_string(); },
            [](const CircularPackDependency& e) { return e.to_string(); },
            [](const E::PackRedeclared& e) {
                // Indices are printed as stored, so a pack "core" with indices 0 and 2 reads "pack
                // 'core' registered twice (indices 0 and 2)".
                return "pack '" + e.name + "' registered twice (indices " + std::to_string(e.first_idx) + " and " +
                       std::to_string(e.second_idx) + ")";
            },
            [](const E::VerbCollision& e) {
                return "verb collision: verb " + e.verb + " declared by both pack " + e.first_pack + " and pack " +
                       e.second_pack + "; rename one handler or use Visibility::Subhandler for internal verbs";
            },
            [](const E::PermissionDenied& e) { return "permission denied for verb " + e.verb + ": " + e.reason; },
            [](const VantuError& e) { return e.message; },
            [](const E::NamespaceMismatch&) { return std::string("not found in this namespace"); },
            [](const E::AmbiguousPrefix& e) {
                // Matches appear as short ids here to keep the message readable; debug() prints
                // the same ids in full.
                std::string out = "ambiguous prefix " + e.prefix + ": matches ";
                for (std::size_t i = 0; i < e.matches.size(); ++i) {
                    if (i > 0) out += ", ";
                    out += short_id(e.matches[i]);
                }
                return out;
            },
            [](const E::CrossBackendMergeUnsupported& e) {
                return "cross-backend merge is not supported: into_id " + format_uuid(e.into_id) + " is on backend '" +
                       e.into_backend + "', from_id " + format_uuid(e.from_id) + " is on backend '" + e.from_backend +
                       "'. Both entities must be on the same backend to merge.";
            },
            [](const E::UnknownRemote& e) { return "unknown remote: " + e.name; },
            [](const E::RemoteCacheMissing& e) {
                return "remote cache missing for remote=" + e.remote + " namespace=" + e.namespace_;
            },
            [](const E::AmbiguousId& e) {
                // This error holds only a number of matches, not the ids, so the message cannot
                // list them as the ambiguous prefix one does.
                return "ambiguous id " + e.id + ": matched " + std::to_string(e.count) + " records";
            },
            [](const E::CrossNamespaceWrite& e) {
                return "cross-namespace write denied: cannot write to remote namespace " + e.namespace_;
            },
            [](const E::RemoteFetchError& e) { return "remote fetch error for remote=" + e.remote + ": " + e.message; },
            [](const E::WriteBudgetExceeded& e) {
                return "write budget exceeded: max_new_entries=" + std::to_string(e.max_new_entries) +
                       ", attempted_new_entries=" + std::to_string(e.attempted_new_entries);
            },
        },
        payload_);
}

// Puts the variant's name directly before the text of its fields, with no separator added. Each
// handler must therefore bring its own opening: a bracket for the tuple-like form, as in
// Internal(...), or a space and a brace for the named form, as in UnknownRemote { name: ... }.
std::string RuntimeError::debug() const {
    using E = RuntimeError;
    const std::string name(kKindNames[payload_.index()]);
    // Nested type names are written by hand in some handlers, such as CustomRequiresRuntime for a
    // fusion error. Renaming such a type does not change this output, so the text has to be edited
    // along with it.
    const std::string fields = std::visit(
        Overload{
            [](const StorageError& e) { return "(" + e.debug() + ")"; },
            [](const DbError& e) { return "(" + e.debug() + ")"; },
            [](const QueryError& e) { return "(" + quoted_text(e.to_string()) + ")"; },
            [](const E::NotFound& e) { return "(" + quoted_text(e.what) + ")"; },
            [](const E::InvalidInput& e) { return "(" + quoted_text(e.text) + ")"; },
            [](const E::Unconfigured& e) { return "(" + quoted_text(e.setting) + ")"; },
            [](const E::UnknownModel& e) { return "(" + quoted_text(e.name) + ")"; },
            [](const EmbedError& e) { return "(" + e.debug_string() + ")"; },
            [](const E::Ambiguous& e) { return "(" + quoted_text(e.text) + ")"; },
            [](const FusionError& e) { return "(CustomRequiresRuntime(" + quoted_text(e.name) + "))"; },
            [](const E::Internal& e) { return "(" + quoted_text(e.text) + ")"; },
            [](const MissingPackDependency& e) {
                // The name appears twice in the result, once for the variant and once for the
                // struct inside it: MissingPackDependency(MissingPackDependency { from: ...,
                // requires: ... }).
                return "(MissingPackDependency { from: " + quoted_text(e.from) +
                       ", requires: " + quoted_text(e.requires_) + " })";
            },
            [](const MissingPackDependencies& e) {
                // Entries are written without the outer brackets the single error has. The closing
                // "] })" ends the list, the struct and the variant in that order, and with nothing
                // missing the list reads [].
                std::string out = "(MissingPackDependencies { missing: [";
                for (std::size_t i = 0; i < e.missing.size(); ++i) {
                    if (i > 0) out += ", ";
                    out += "MissingPackDependency { from: " + quoted_text(e.missing[i].from) +
                           ", requires: " + quoted_text(e.missing[i].requires_) + " }";
                }
                return out + "] })";
            },
            [](const CircularPackDependency& e) {
                // Quotes each pack name, so a name that contains a comma or an arrow can still be
                // told from its neighbours.
                return "(CircularPackDependency { cycle: " + quoted_list(e.cycle) + " })";
            },
            [](const E::PackRedeclared& e) {
                return " { name: " + quoted_text(e.name) + ", first_idx: " + std::to_string(e.first_idx) +
                       ", second_idx: " + std::to_string(e.second_idx) + " }";
            },
            [](const E::VerbCollision& e) {
                return " { verb: " + quoted_text(e.verb) + ", first_pack: " + quoted_text(e.first_pack) +
                       ", second_pack: " + quoted_text(e.second_pack) + " }";
            },
            [](const E::PermissionDenied& e) {
                return " { verb: " + quoted_text(e.verb) + ", reason: " + quoted_text(e.reason) + " }";
            },
            [](const VantuError& e) { return "(" + e.debug() + ")"; },
            [](const E::NamespaceMismatch& e) { return " { id: " + format_uuid(e.id) + " }"; },
            [](const E::AmbiguousPrefix& e) {
                // Uses full UUIDs, since short ids may not be enough to find the records again.
                std::string out = " { prefix: " + quoted_text(e.prefix) + ", matches: [";
                for (std::size_t i = 0; i < e.matches.size(); ++i) {
                    if (i > 0) out += ", ";
                    out += format_uuid(e.matches[i]);
                }
                return out + "] }";
            },
            [](const E::CrossBackendMergeUnsupported& e) {
                // Both ids come first and then both backends, whereas to_string() puts each id
                // beside its own backend.
                return " { into_id: " + format_uuid(e.into_id) + ", from_id: " + format_uuid(e.from_id) +
                       ", into_backend: " + quoted_text(e.into_backend) +
                       ", from_backend: " + quoted_text(e.from_backend) + " }";
            },
            [](const E::UnknownRemote& e) { return " { name: " + quoted_text(e.name) + " }"; },
            [](const E::RemoteCacheMissing& e) {
                return " { remote: " + quoted_text(e.remote) + ", namespace: " + quoted_text(e.namespace_) + " }";
            },
            [](const E::AmbiguousId& e) {
                return " { id: " + quoted_text(e.id) + ", count: " + std::to_string(e.count) + " }";
            },
            [](const E::CrossNamespaceWrite& e) { return " { namespace: " + quoted_text(e.namespace_) + " }"; },
            [](const E::RemoteFetchError& e) {
                return " { remote: " + quoted_text(e.remote) + ", message: " + quoted_text(e.message) + " }";
            },
            [](const E::WriteBudgetExceeded& e) {
                // Counts are printed bare, without quotes: a limit of 10 and an attempt of 12 give
                // WriteBudgetExceeded { max_new_entries: 10, attempted_new_entries: 12 }.
                return " { max_new_entries: " + std::to_string(e.max_new_entries) +
                       ", attempted_new_entries: " + std::to_string(e.attempted_new_entries) + " }";
            },
        },
        payload_);
    return name + fields;
}

}  // namespace vantu
