// `vector capabilities` (a fixed description of the sqlite-vec store) and
// `vector sweep` (not available).

#include <nlohmann/json.hpp>

#include "commands.hpp"

namespace vantu::ctl {

namespace {

// Shared by the text and the JSON output, so both report the same limit.
constexpr std::uint32_t kSqliteVecMaxDimensions = 8192;

}  // namespace

CtlResult run_vector(const VectorCommand& command) {
    // The command holds one of two records, so a null pointer means sweep was chosen.
    const auto* caps = std::get_if<VectorCapabilitiesArgs>(&command.command);
    if (caps == nullptr) {
        return std::unexpected(
            CtlError("vector sweep is not yet implemented (backend orphan-sweep deferred to follow-up #381). "
                     "SqliteVecStore returns Unsupported."));
    }
    // Without --engine the report carries the name `default`; a given name is echoed as typed.
    const std::string engine = caps->engine.value_or("default");
    if (caps->human) {
        std::string out = "engine:                " + engine + "\n";
        for (const char* label : {"supports_filter:       ", "supports_batch_search: ", "supports_quantization: ",
                                  "supports_update:       ", "supports_orphan_sweep: ", "supports_multi_field:  "}) {
            // Each label is padded to 23 characters, colon included, so the values line up with
            // the engine and max_dimensions rows.
            out += std::string(label) + "false\n";
        }
        out += "max_dimensions:        " + std::to_string(kSqliteVecMaxDimensions) + "\n";
        out += "index_kinds:           sqlite_vec\n";
        return print_out(out);
    }
    // ordered_json keeps keys in the order they are added, where plain nlohmann::json would sort
    // them and put engine_name first only by chance.
    nlohmann::ordered_json report;
    report["engine_name"] = engine;
    for (const char* key : {"supports_filter", "supports_batch_search", "supports_quantization", "supports_update",
                            "supports_orphan_sweep", "supports_multi_field"}) {
        report[key] = false;
    }
    report["max_dimensions"] = kSqliteVecMaxDimensions;
    report["index_kinds"] = nlohmann::ordered_json::array({"sqlite_vec"});
    // dump without an indent gives a single line, and the added newline ends it.
    return print_out(report.dump() + "\n");
}

}  // namespace vantu::ctl
