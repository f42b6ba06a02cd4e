// Handlers of the knowledge verbs, bound in the verb table. Each reads its own
// parameter record and acts in the call's namespace.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vantu/runtime/pack.hpp"

namespace vantu::knowledge {

VerbResult handle_upsert_atoms(const Pack& pack, VerbCall call);
VerbResult handle_upsert_domains(const Pack& pack, VerbCall call);
VerbResult handle_get(const Pack& pack, VerbCall call);
VerbResult handle_list(const Pack& pack, VerbCall call);
VerbResult handle_delete_atoms(const Pack& pack, VerbCall call);
VerbResult handle_stats(const Pack& pack, VerbCall call);
VerbResult handle_challenge(const Pack& pack, VerbCall call);
VerbResult handle_adjudicate(const Pack& pack, VerbCall call);
VerbResult handle_cite(const Pack& pack, VerbCall call);
VerbResult handle_fold(const Pack& pack, VerbCall call);
VerbResult handle_edit(const Pack& pack, VerbCall call);
VerbResult handle_import(const Pack& pack, VerbCall call);
VerbResult handle_learn(const Pack& pack, VerbCall call);
VerbResult handle_topic(const Pack& pack, VerbCall call);
VerbResult handle_index(const Pack& pack, VerbCall call);
VerbResult handle_search(const Pack& pack, VerbCall call);
VerbResult handle_suggest(const Pack& pack, VerbCall call);
VerbResult handle_compose(const Pack& pack, VerbCall call);

// The atom upsert on its own, for the markdown import: runs in the write
// scope of `runtime` when it has one. The stored id of each atom written is
// appended to `written_ids` when given.
VerbResult upsert_atoms(const Runtime& runtime, std::string_view ns, const nlohmann::json& params,
                        std::vector<std::string>* written_ids = nullptr);

// The stored id of the live atom of the namespace that `atom_ref` (an id in
// its stored form or a slug, trimmed) names; NotFound "atom not found: "
// with the quoted reference otherwise.
std::expected<std::string, RuntimeError> resolve_atom_id(const Runtime& runtime, std::string_view ns,
                                                         std::string_view atom_ref);

}  // namespace vantu::knowledge
