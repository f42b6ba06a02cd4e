// `pack list` and `pack handler NAME`: the surface of every registered pack,
// read from the packs loaded into a throwaway runtime on an in-memory
// database.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "vantu/mcp/startup.hpp"
#include "vantu/runtime/registry.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/types/namespace.hpp"

namespace vantu::ctl {

namespace {

// Owned copies of a verb's texts, so the output code does not depend on the pack's own storage.
struct PackVerbInfo {
    std::string name;
    std::string description;
    std::string category;
    // Separates the two visibility labels in the JSON output; the human layout does not show it.
    bool subhandler = false;
};

// A snapshot of one pack, filled by pack_info and read by both output forms. The trailing
// underscore in requires_ is needed because requires is a C++20 keyword.
struct PackInfo {
    std::string name;
    std::vector<std::string> note_kinds;
    std::vector<std::string> entity_kinds;
    std::vector<std::string> requires_;
    std::vector<PackVerbInfo> verbs;
};

// Members are destroyed in reverse order, so the registry with its packs goes before the runtime
// they were created with.
struct IntrospectionRuntime {
    Runtime runtime;
    VerbRegistry registry;
};

// Builds in a fixed order: the store, the packs created against it, then the registry that takes
// over the settings holding those packs. Each failing step returns its own context.
std::expected<IntrospectionRuntime, CtlError> build_introspection_runtime() {
    RuntimeConfig config = RuntimeConfig::defaults();
    auto ns = Namespace::parse("vantuctl-introspect");
    // If the introspection name were ever rejected by the parser, "local" takes its place, so this
    // step cannot fail.
    config.default_namespace = ns ? ns->as_str() : std::string("local");
    config.db_path.reset();
    config.embedding_model.reset();
    auto runtime = bootstrap_store(std::move(config));
    if (!runtime) return std::unexpected(CtlError::from(runtime.error()).context("building introspection runtime"));

    // Must run before registered_pack_names is read, or the built-in packs would be absent from
    // the list of names.
    mcp::register_builtin_packs();
    DispatchSettings settings = default_dispatch_settings();
    std::vector<std::string> names;
    for (auto name : registered_pack_names()) names.emplace_back(name);
    // Fills settings.packs, which is why it has to come before the settings are moved into
    // VerbRegistry::build.
    if (auto made = instantiate_packs(names, *runtime, settings.packs); !made) {
        return std::unexpected(
            CtlError("pack " + made.error().to_string() + " declared in inventory but factory missing"));
    }
    auto registry = VerbRegistry::build(std::move(settings));
    if (!registry) return std::unexpected(CtlError::from(registry.error()).context("building VerbRegistry"));
    return IntrospectionRuntime{std::move(*runtime), std::move(*registry)};
}

template <class Span>
std::vector<std::string> texts(const Span& items) {
    return std::vector<std::string>(items.begin(), items.end());
}

// Finds a pack by exact name with a linear search and copies out what it declares. An unknown name
// gives nullopt, which run_pack turns into the "not registered" error.
std::optional<PackInfo> pack_info(const VerbRegistry& registry, std::string_view name) {
    for (const auto& pack : registry.packs()) {
        if (pack->name() != name) continue;
        PackInfo info{std::string(pack->name()),
                      texts(pack->note_kinds()),
                      texts(pack->entity_kinds()),
                      texts(pack->requires_()),
                      {}};
        for (const auto& verb : pack->verbs()) {
            // Visibility is reduced to a flag: anything other than Subhandler is later shown as a
            // plain "verb".
            info.verbs.push_back({std::string(verb.name), std::string(verb.description),
                                  std::string(as_str(verb.category)), verb.visibility == Visibility::Subhandler});
        }
        return info;
    }
    return std::nullopt;
}

// The order of the assignments is the order of the keys in the output. Empty lists are still
// written as empty arrays, unlike in info_text, which leaves their lines out.
nlohmann::ordered_json info_json(const PackInfo& info) {
    nlohmann::ordered_json j;
    j["name"] = info.name;
    j["note_kinds"] = info.note_kinds;
    j["entity_kinds"] = info.entity_kinds;
    j["requires"] = info.requires_;
    auto verbs = nlohmann::ordered_json::array();
    for (const auto& v : info.verbs) {
        nlohmann::ordered_json verb;
        verb["name"] = v.name;
        verb["description"] = v.description;
        verb["visibility"] = v.subhandler ? "subhandler" : "verb";
        verb["category"] = v.category;
        verbs.push_back(std::move(verb));
    }
    j["verbs"] = std::move(verbs);
    return j;
}

std::string joined(const std::vector<std::string>& items) { return fmt::format("{}", fmt::join(items, ", ")); }

// The human layout; `indent` is the blank prefix of the kind lines.
std::string info_text(const PackInfo& info, const char* indent, const char* verb_indent) {
    // The count covers subhandlers too, since info.verbs holds both kinds.
    std::string out = fmt::format("# {} ({} verbs)\n", info.name, info.verbs.size());
    if (!info.requires_.empty()) out += fmt::format("{}requires: {}\n", indent, joined(info.requires_));
    if (!info.note_kinds.empty()) out += fmt::format("{}note_kinds:   {}\n", indent, joined(info.note_kinds));
    if (!info.entity_kinds.empty()) out += fmt::format("{}entity_kinds: {}\n", indent, joined(info.entity_kinds));
    // Verb names are padded to 20 columns so that the descriptions line up; a longer name is not
    // cut and pushes its description to the right.
    for (const auto& v : info.verbs) out += fmt::format("{}{:<20} {}\n", verb_indent, v.name, v.description);
    return out;
}

}  // namespace

// Both subcommands need the loaded packs, so the introspection runtime is built first, even to
// describe a single pack.
CtlResult run_pack(const PackCommand& command) {
    VANTU_LET(introspection, build_introspection_runtime());
    if (const auto* list = std::get_if<PackCommand::List>(&command.command)) {
        std::vector<PackInfo> infos;
        for (const auto& pack : introspection.registry.packs()) {
            // The name comes from the registry itself, so the lookup finds a pack; the check
            // merely unwraps the optional.
            if (auto info = pack_info(introspection.registry, pack->name())) infos.push_back(std::move(*info));
        }
        if (list->human) {
            std::string out;
            // The extra newline leaves a blank line after each pack. The list indents its lines by
            // two and four blanks, the single-pack view below by none and two.
            for (const auto& info : infos) out += info_text(info, "  ", "    ") + "\n";
            return print_out(out);
        }
        auto all = nlohmann::ordered_json::array();
        for (const auto& info : infos) all.push_back(info_json(info));
        return print_out(all.dump() + "\n");
    }
    const auto& handler = std::get<PackCommand::Handler>(command.command);
    auto info = pack_info(introspection.registry, handler.name);
    if (!info) return std::unexpected(CtlError("pack " + handler.name + " is not registered"));
    if (handler.human) return print_out(info_text(*info, "", "  "));
    return print_out(info_json(*info).dump() + "\n");
}

}  // namespace vantu::ctl
