// Checking the repository files `.vantu/kg/entities.ndjson` and
// `.vantu/kg/edges.ndjson` without a database: three built-in checks (no
// entity id twice, both files in canonical order, every edge endpoint a known
// entity) and the repository's own rules from a TOML rules file, the report
// in text, JSON or CI-annotation form, and the canonical-order rewrite.
//
// Contracts: files are read leniently as record lines (blank lines skipped, a
// line that is no JSON skipped, a file that is missing or not UTF-8 has none).
// Evaluation never fails; only loading the rules and the rewrite do. The
// rewrite refuses, leaving both files untouched, when a non-blank line does
// not parse, and replaces each file through a temporary file and a rename.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vantu/vcs/error.hpp"

namespace vantu::vcs {

struct Violation {
    std::optional<std::string> entity_id;
    std::optional<std::string> entity_name;
    std::optional<std::string> entity_kind;
    std::string rule_id;
    std::string severity;
    std::string message;
    bool fixable = false;
};

struct RuleResult {
    std::string id;
    std::string severity;
    bool passed = true;
    std::vector<Violation> violations;
};

// One rule of the rules file: `[[rules]]` tables or arrays of strings in this
// field order.
struct RuleConfig {
    std::string id;
    std::string severity = "warning";
    std::string kind;
    std::optional<std::string> condition;
    std::optional<std::string> require_field;
    std::string message;
};

// The parsed records of a file's non-blank lines that are JSON, in file order.
std::vector<nlohmann::json> read_record_lines(const std::filesystem::path& path);

// Refuses a ".yml"/".yaml" path without reading it; "read rules file {path}"
// and "parse rules TOML {path}" over the cause.
std::expected<std::vector<RuleConfig>, Failure> load_rules(const std::filesystem::path& path);
RuleResult evaluate_rule(const RuleConfig& rule, const std::filesystem::path& entities_path,
                         const std::filesystem::path& edges_path);
std::string substitute_rule_message(std::string_view message, std::string_view value);

struct ValidationSummary {
    std::uint64_t errors = 0;
    std::uint64_t warnings = 0;
    std::uint64_t info = 0;
    std::uint64_t entities = 0;
    std::uint64_t edges = 0;
    bool passed = true;
};

struct ValidationReport {
    std::vector<RuleResult> rules;
    ValidationSummary summary;
};

struct ValidateOptions {
    std::filesystem::path repo = ".";
    bool strict = false;
    std::optional<std::filesystem::path> rules;  // else <repo>/.vantu/kg/rules.toml
    bool no_rules = false;
};

std::expected<ValidationReport, Failure> validate_kg_files(const ValidateOptions& options);

std::string report_as_text(const ValidationReport& report, bool verbose, bool quiet);
std::string report_as_json(const ValidationReport& report);
// One workflow command per violation, `%`, CR and LF of messages escaped.
std::string report_as_github(const ValidationReport& report);

// Rewrites both files of `<repo>/.vantu/kg` in canonical order, keys sorted.
std::expected<void, Failure> fix_sort_order(const std::filesystem::path& repo);

}  // namespace vantu::vcs
