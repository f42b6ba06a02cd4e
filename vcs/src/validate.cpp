/*
 * Checks the entity and edge records kept as one JSON value per line in a repository's .vantu/kg
 * directory, and can rewrite both files in sorted order. A validation run parses the two files,
 * applies three built-in checks for duplicates, order and references, then adds one result for
 * each rule loaded from a TOML file. The results and their summary form one report, which separate
 * functions render as text, JSON or GitHub annotations. Reading for validation is lenient and
 * passes over lines that do not parse, while reading for the rewrite is strict, because a skipped
 * line would be lost from the new file. The order check and the sorter must keep using the same
 * keys, or a rewritten file would still be reported as unsorted.
 */
#include "vantu/vcs/validate.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <set>
#include <system_error>
#include <tuple>

#include <toml++/toml.h>

#include "vantu/types/text.hpp"
#include "vantu/types/try.hpp"
#include "vantu/vcs/ndjson.hpp"

namespace vantu::vcs {

namespace fs = std::filesystem;

namespace {

// Shared by the rules loader and the strict reader, so both report bad encoding with the same
// words.
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// Any stat failure counts as absent, including a path that cannot be reached or a symbolic link
// whose target is gone. A directory counts as present.
bool validate_path_exists(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

// An empty line is blank too, since the search then finds nothing and returns npos.
bool validate_blank(std::string_view line) { return line.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

// The pieces of the text split at line feeds, a carriage return before the
// line feed dropped.
std::vector<std::string_view> validate_split_lines(std::string_view text) {
    // The pieces are views into the caller's text, so that text must outlive the returned vector.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // The comparison includes the end position so that the piece after the last line feed is kept:
    // "a\n" gives "a" and "", and an empty text gives one empty piece. Callers rely on the blank
    // test to pass over these.
    while (start <= text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = text.substr(start, nl - start);
        // A position below the size means a real line feed was found, so a carriage return at the
        // very end of a text without a final line feed stays in the piece.
        if (nl < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = nl + 1;
    }
    return lines;
}

// The file's text when it exists, can be read and is UTF-8.
std::optional<std::string> validate_read_text(const fs::path& path) {
    // The outer result carries a read error and the inner optional an absent file. Both collapse
    // into nullopt here along with bad encoding, so callers of this helper cannot tell the cases
    // apart.
    auto text = read_file_if_exists(path);
    if (!text || !*text || !is_valid_utf8(**text)) return std::nullopt;
    return std::move(**text);
}

// Counts lines that are not blank, whether or not they parse, so the number can exceed the records
// returned by read_record_lines. A file that is absent, unreadable or not UTF-8 counts as 0.
std::uint64_t validate_count_lines(const fs::path& path) {
    const auto text = validate_read_text(path);
    if (!text) return 0;
    std::uint64_t n = 0;
    for (auto line : validate_split_lines(*text))
        if (!validate_blank(line)) ++n;
    return n;
}

// A line may hold any JSON value, so a record that is not an object yields nullopt, as does a key
// that is missing, null or not a string. Numbers are not converted: an id of 7 is treated like no
// id.
std::optional<std::string> validate_text_of(const nlohmann::json& record, const char* key) {
    if (!record.is_object()) return std::nullopt;
    const auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::string> validate_text_of(const nlohmann::json& record, const std::string& key) {
    return validate_text_of(record, key.c_str());
}

// --- the rules file ---

std::string rules_describe(const toml::node& node) {
    // Produces the "found" half of the type errors raised by the rules readers. The typed
    // accessors are dereferenced without a check because the switch has already fixed the node
    // type; the date and time types share the default.
    switch (node.type()) {
        case toml::node_type::string: return "string " + quoted_text(node.as_string()->get());
        case toml::node_type::integer: return "integer `" + std::to_string(node.as_integer()->get()) + "`";
        case toml::node_type::floating_point:
            return "floating point `" + std::to_string(node.as_floating_point()->get()) + "`";
        case toml::node_type::boolean: return node.as_boolean()->get() ? "boolean `true`" : "boolean `false`";
        case toml::node_type::array: return "sequence";
        case toml::node_type::table: return "map";
        default: return "date";
    }
}

std::expected<std::string, std::string> rules_string(const toml::node& node) {
    if (const auto* s = node.as_string()) return s->get();
    return std::unexpected("invalid type: " + rules_describe(node) + ", expected a string");
}

// Reads a rule written as a TOML table. Only id and kind are mandatory; other absent keys keep the
// defaults of RuleConfig, and unknown keys are ignored whatever their type.
std::expected<RuleConfig, std::string> rules_from_table(const toml::table& table) {
    RuleConfig rule;
    bool has_id = false;
    bool has_kind = false;
    for (const auto& [key, value] : table) {
        const std::string_view k = key.str();
        // At most one of the two pointers is set per key, which lets a single type check and a
        // single move below serve both plain and optional members.
        std::string* target = nullptr;
        std::optional<std::string>* optional_target = nullptr;
        if (k == "id") {
            target = &rule.id;
            has_id = true;
        } else if (k == "severity") {
            target = &rule.severity;
        } else if (k == "kind") {
            target = &rule.kind;
            has_kind = true;
        } else if (k == "condition") {
            optional_target = &rule.condition;
        } else if (k == "require_field") {
            optional_target = &rule.require_field;
        } else if (k == "message") {
            target = &rule.message;
        } else {
            continue;
        }
        auto text = rules_string(value);
        if (!text) return std::unexpected(text.error());
        if (target != nullptr)
            *target = std::move(*text);
        else
            *optional_target = std::move(*text);
    }
    if (!has_id) return std::unexpected(std::string("missing field `id`"));
    if (!has_kind) return std::unexpected(std::string("missing field `kind`"));
    return rule;
}

// Reads a rule written as a positional array, where elements fill the members of RuleConfig in
// declaration order, so reordering that struct changes what such a rule means. Only the sixth
// element may be left out, and it then becomes an empty string.
std::expected<RuleConfig, std::string> rules_from_array(const toml::array& array) {
    if (array.size() < 5 || array.size() > 6) {
        return std::unexpected("invalid length " + std::to_string(array.size()) +
                               ", expected struct RuleConfig with 6 elements");
    }
    std::vector<std::string> fields;
    for (const auto& node : array) {
        auto text = rules_string(node);
        if (!text) return std::unexpected(text.error());
        fields.push_back(std::move(*text));
    }
    RuleConfig rule{fields[0], fields[1], fields[2], fields[3], fields[4], fields.size() > 5 ? fields[5] : ""};
    return rule;
}

std::expected<std::vector<RuleConfig>, std::string> rules_from_document(const toml::table& root) {
    std::vector<RuleConfig> rules;
    const toml::node* node = root.get("rules");
    // A document without a rules key is valid and yields no rules, whereas a rules key of another
    // type is an error.
    if (node == nullptr) return rules;
    const auto* list = node->as_array();
    if (list == nullptr) return std::unexpected("invalid type: " + rules_describe(*node) + ", expected a sequence");
    for (const auto& entry : *list) {
        std::expected<RuleConfig, std::string> rule;
        if (const auto* t = entry.as_table())
            rule = rules_from_table(*t);
        else if (const auto* a = entry.as_array())
            rule = rules_from_array(*a);
        else
            rule = std::unexpected("invalid type: " + rules_describe(entry) + ", expected struct RuleConfig");
        // One malformed entry rejects the whole document, so a caller does not receive a partial
        // rule list.
        if (!rule) return std::unexpected(rule.error());
        rules.push_back(std::move(*rule));
    }
    return rules;
}

// Turns a rule that cannot be evaluated into a failed result with a single violation. The severity
// is fixed to error, since the rule's own severity may be the invalid part.
RuleResult rules_refused(const RuleConfig& rule, std::string message) {
    Violation v;
    v.rule_id = rule.id;
    v.severity = "error";
    v.message = std::move(message);
    return RuleResult{rule.id, "error", false, {std::move(v)}};
}

// --- the built-in checks ---

Violation validate_violation(const char* rule, const char* severity, std::string message) {
    Violation v;
    v.rule_id = rule;
    v.severity = severity;
    v.message = std::move(message);
    return v;
}

RuleResult validate_result(const char* id, const char* severity, std::vector<Violation> violations) {
    // Taken before the list is moved into the result. A check passes exactly when it found
    // nothing, whatever its severity.
    const bool passed = violations.empty();
    return RuleResult{id, severity, passed, std::move(violations)};
}

// Reports each repeat but not the first occurrence: an id present three times gives two
// violations. The name and kind come from the repeating record, and records without a string id
// are passed over.
RuleResult validate_duplicates(const std::vector<nlohmann::json>& entities) {
    std::set<std::string> seen;
    std::vector<Violation> found;
    for (const auto& record : entities) {
        auto id = validate_text_of(record, "id");
        if (!id) continue;
        if (seen.insert(*id).second) continue;
        Violation v = validate_violation("no-duplicate-uuids", "error", "Duplicate UUID: " + *id);
        v.entity_id = *id;
        v.entity_name = validate_text_of(record, "name");
        v.entity_kind = validate_text_of(record, "kind");
        found.push_back(std::move(v));
    }
    return validate_result("no-duplicate-uuids", "error", std::move(found));
}

// Compares strings by byte value, and equal neighbours count as sorted, so duplicates do not trip
// this check. Each file adds at most one violation, giving two at most.
RuleResult validate_order(const std::vector<nlohmann::json>& entities, const std::vector<nlohmann::json>& edges) {
    std::vector<Violation> found;
    std::vector<std::string> ids;
    // Records without an id are left out here, while fix_sort_order sorts them as an empty id. The
    // two still agree, because dropping elements from a sorted sequence leaves it sorted.
    for (const auto& record : entities)
        if (auto id = validate_text_of(record, "id")) ids.push_back(std::move(*id));
    if (!std::is_sorted(ids.begin(), ids.end())) {
        Violation v = validate_violation("sort-order", "warning",
                                         "entities.ndjson is not sorted by UUID; run `vantuctl kg validate --fix`");
        v.fixable = true;
        found.push_back(std::move(v));
    }
    std::vector<std::tuple<std::string, std::string, std::string>> triples;
    for (const auto& record : edges) {
        auto s = validate_text_of(record, "source");
        auto t = validate_text_of(record, "target");
        auto r = validate_text_of(record, "relation");
        // An edge takes part only when all three parts are strings. The tuple then compares source
        // first, with target and relation breaking ties in turn.
        if (s && t && r) triples.emplace_back(std::move(*s), std::move(*t), std::move(*r));
    }
    if (!std::is_sorted(triples.begin(), triples.end())) {
        Violation v = validate_violation(
            "sort-order", "warning",
            "edges.ndjson is not sorted by (source, target, relation); run `vantuctl kg validate --fix`");
        v.fixable = true;
        found.push_back(std::move(v));
    }
    return validate_result("sort-order", "warning", std::move(found));
}

// All ids are collected before any edge is looked at, so the order of records does not matter.
// Each end is tested by itself: an edge with two unknown ends gives two violations, and an end
// that is missing or not a string gives none.
RuleResult validate_references(const std::vector<nlohmann::json>& entities, const std::vector<nlohmann::json>& edges) {
    std::set<std::string> known;
    for (const auto& record : entities)
        if (auto id = validate_text_of(record, "id")) known.insert(std::move(*id));
    std::vector<Violation> found;
    for (const auto& record : edges) {
        for (const char* end : {"source", "target"}) {
            auto value = validate_text_of(record, end);
            if (!value || known.contains(*value)) continue;
            Violation v = validate_violation("referential-integrity", "error",
                                             "Edge " + std::string(end) + " references unknown entity: " + *value);
            v.entity_id = *value;
            found.push_back(std::move(v));
        }
    }
    return validate_result("referential-integrity", "error", std::move(found));
}

nlohmann::ordered_json validate_optional_json(const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

// Escapes the characters that would break a workflow command, which must fit on one line. The
// percent sign is escaped too, so that literal text such as "%0A" is not read back as a line feed:
// "50%" followed by a line feed becomes "50%25%0A". One pass over the input keeps the added
// percent signs from being escaped again.
std::string validate_github_escape(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '%')
            out += "%25";
        else if (c == '\r')
            out += "%0D";
        else if (c == '\n')
            out += "%0A";
        else
            out += c;
    }
    return out;
}

// The records of a file for the rewrite; a line that does not parse refuses it.
std::expected<std::optional<std::vector<nlohmann::json>>, Failure> validate_fix_records(const fs::path& path) {
    struct stat st {};
    // An empty optional tells the caller there is no file to rewrite, which differs from an empty
    // vector, meaning a file without records.
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    auto text = read_file_if_exists(path);
    if (!text) return std::unexpected(std::move(text.error()).context("read " + path.string()));
    // Reached when the file disappears between the stat above and the read.
    if (!*text) return std::unexpected(Failure("No such file or directory").context("read " + path.string()));
    if (!is_valid_utf8(**text)) return std::unexpected(Failure(std::string(kNotUtf8)).context("read " + path.string()));
    std::vector<nlohmann::json> records;
    std::size_t number = 0;
    for (auto line : validate_split_lines(**text)) {
        // Blank lines are counted before being skipped, so the number in the error matches the
        // line in the file.
        ++number;
        if (validate_blank(line)) continue;
        auto value = parse_whole_document(line, kLineWrapping);
        if (!value) {
            return std::unexpected(Failure(value.error())
                                       .context("refusing to rewrite " + path.string() + ": line " +
                                                std::to_string(number) + " is not valid JSON"));
        }
        records.push_back(std::move(*value));
    }
    return records;
}

// Writes one compact JSON value per line, so blank lines and original spacing are not kept. The
// default nlohmann object type orders its keys alphabetically, which means keys within a line may
// move as well. Characters outside ASCII stay unescaped, and the replace handler substitutes
// invalid bytes where the default would throw.
std::string validate_fix_text(const std::vector<nlohmann::json>& records) {
    if (records.empty()) return "\n";
    std::string out;
    for (const auto& r : records) out += r.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    return out;
}

}  // namespace

// The lenient reader behind the checks: lines that do not parse are dropped without an error, and
// a file that is missing, unreadable or not UTF-8 yields no records.
std::vector<nlohmann::json> read_record_lines(const fs::path& path) {
    std::vector<nlohmann::json> records;
    const auto text = validate_read_text(path);
    if (!text) return records;
    for (auto line : validate_split_lines(*text)) {
        if (validate_blank(line)) continue;
        auto value = parse_whole_document(line, kLineWrapping);
        if (value) records.push_back(std::move(*value));
    }
    return records;
}

// Copies the text between markers and puts the value in place of each one: "{id} -> {id}" with "a"
// gives "a -> a". The search runs over the message only, so a value that itself contains "{id}" is
// inserted as it stands.
std::string substitute_rule_message(std::string_view message, std::string_view value) {
    std::string out;
    std::size_t start = 0;
    while (true) {
        const auto at = message.find("{id}", start);
        if (at == std::string_view::npos) break;
        out.append(message.substr(start, at - start));
        out.append(value);
        // Four is the length of "{id}".
        start = at + 4;
    }
    out.append(message.substr(start));
    return out;
}

std::expected<std::vector<RuleConfig>, Failure> load_rules(const fs::path& path) {
    const fs::path name = path.filename();
    if (name != "..") {
        const std::string ext = name.extension().string();
        // Decided from the name before the file is opened, so a YAML path gets this message even
        // when no such file exists. The comparison is case sensitive.
        if (ext == ".yml" || ext == ".yaml") {
            std::string stem = name.stem().string();
            if (stem.empty() || !is_valid_utf8(stem)) stem = "rules";
            return std::unexpected(Failure("rules file " + quoted_text(path.string()) +
                                           " uses YAML format which is not supported in this build. Rename it to " +
                                           stem + ".toml and use TOML format instead."));
        }
    }
    const std::string context_read = "read rules file " + path.string();
    auto text = read_file_if_exists(path);
    if (!text) return std::unexpected(std::move(text.error()).context(context_read));
    if (!*text) return std::unexpected(Failure("No such file or directory").context(context_read));
    if (!is_valid_utf8(**text)) return std::unexpected(Failure(std::string(kNotUtf8)).context(context_read));
    // A view into text, which stays alive until the parse is done.
    std::string_view body = **text;
    if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    const std::string context_parse = "parse rules TOML " + path.string();
    toml::table root;
    try {
        // The path is passed only as the source name. A syntax error arrives as an exception and
        // becomes a Failure here, carrying the position where the problem begins.
        root = toml::parse(body, path.string());
    } catch (const toml::parse_error& e) {
        const auto& where = e.source().begin;
        return std::unexpected(Failure(std::string(e.description()) + " at line " + std::to_string(where.line) +
                                       " column " + std::to_string(where.column))
                                   .context(context_parse));
    }
    auto rules = rules_from_document(root);
    if (!rules) return std::unexpected(Failure(rules.error()).context(context_parse));
    return std::move(*rules);
}

// Checks severity and kind before any file is read, then reads the chosen file afresh for each
// rule. A violation arises either from a self-loop condition or from a required field that is
// missing in a record the condition selects.
RuleResult evaluate_rule(const RuleConfig& rule, const fs::path& entities_path, const fs::path& edges_path) {
    if (rule.severity != "error" && rule.severity != "warning" && rule.severity != "info") {
        return rules_refused(rule, "Rule " + quoted_text(rule.id) + ": invalid severity " + quoted_text(rule.severity) +
                                       "; must be \"error\", \"warning\", or \"info\"");
    }
    if (rule.kind != "entity" && rule.kind != "edge") {
        return rules_refused(rule, "Rule " + quoted_text(rule.id) + ": unknown kind " + quoted_text(rule.kind) +
                                       "; must be \"entity\" or \"edge\"");
    }
    const auto records = read_record_lines(rule.kind == "entity" ? entities_path : edges_path);
    std::optional<std::string> field;
    std::string wanted;
    if (rule.condition) {
        // Splits at the first equals sign, so "kind=a=b" asks for the value "a=b". Without an
        // equals sign field stays unset and no record is filtered out.
        const auto eq = rule.condition->find('=');
        if (eq != std::string::npos) {
            field = rule.condition->substr(0, eq);
            wanted = rule.condition->substr(eq + 1);
        }
    }
    RuleResult result{rule.id, rule.severity, true, {}};
    // Stamps the rule's own id and severity on each violation, so the branches below fill in only
    // the record details and the message.
    auto add = [&](Violation v) {
        v.rule_id = rule.id;
        v.severity = rule.severity;
        result.violations.push_back(std::move(v));
    };
    // The exact condition "source_id=target_id" is a special form that compares two ends of one
    // record, not a field with a literal. The values compared come from the keys source and
    // target, and require_field plays no part.
    const bool self_loop = field && *field == "source_id" && wanted == "target_id";
    for (const auto& record : records) {
        if (self_loop) {
            const std::string source = validate_text_of(record, "source").value_or("");
            if (source != validate_text_of(record, "target").value_or("")) continue;
            Violation v;
            v.entity_id = source;
            v.entity_kind = validate_text_of(record, "relation");
            v.message = substitute_rule_message(rule.message, source);
            add(std::move(v));
            continue;
        }
        // A missing field reads as an empty string, so the condition "kind=" selects records that
        // have no kind as well as those with an empty one.
        if (field && validate_text_of(record, *field).value_or("") != wanted) continue;
        // Outside the self-loop form, a rule without require_field has nothing to test and passes.
        if (!rule.require_field) continue;
        const auto required = validate_text_of(record, *rule.require_field);
        // An empty string does not satisfy the requirement, and a value that is not a string
        // counts as missing.
        if (required && !required->empty()) continue;
        const auto id = validate_text_of(record, "id");
        Violation v;
        if (id && !id->empty()) v.entity_id = id;
        v.entity_name = validate_text_of(record, "name");
        v.entity_kind = validate_text_of(record, "kind");
        v.message = substitute_rule_message(rule.message, id.value_or(""));
        add(std::move(v));
    }
    result.passed = result.violations.empty();
    return result;
}

// Builds the full report. Problems in the data become failed results within it, while a missing
// directory is returned as a Failure because there is nothing to check.
std::expected<ValidationReport, Failure> validate_kg_files(const ValidateOptions& options) {
    const fs::path dir = options.repo / ".vantu" / "kg";
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        return std::unexpected(Failure("KG directory not found: " + dir.string() + ". Run `vantuctl kg init` first."));
    }
    const fs::path entities_path = dir / "entities.ndjson";
    const fs::path edges_path = dir / "edges.ndjson";
    ValidationReport report;
    report.summary.entities = validate_count_lines(entities_path);
    report.summary.edges = validate_count_lines(edges_path);
    const auto entities = read_record_lines(entities_path);
    const auto edges = read_record_lines(edges_path);
    // The built-in checks come ahead of the configured rules, and the report writers keep this
    // order.
    report.rules.push_back(validate_duplicates(entities));
    report.rules.push_back(validate_order(entities, edges));
    report.rules.push_back(validate_references(entities, edges));
    if (!options.no_rules) {
        const fs::path rules_path = options.rules.value_or(dir / "rules.toml");
        // A rules file that does not exist is skipped, whether the path was given in the options
        // or is the default one.
        if (validate_path_exists(rules_path)) {
            VANTU_LET(rules, load_rules(rules_path));
            for (const auto& rule : rules) report.rules.push_back(evaluate_rule(rule, entities_path, edges_path));
        }
    }
    auto& s = report.summary;
    // Counts failed rules, not violations: an error rule with five violations adds 1 to errors.
    for (const auto& r : report.rules) {
        if (r.passed) continue;
        if (r.severity == "error")
            ++s.errors;
        else if (r.severity == "warning")
            ++s.warnings;
        else
            ++s.info;
    }
    // With no errors and two warnings the run passes, unless strict is set. Info results do not
    // affect the outcome.
    s.passed = s.errors == 0 && (!options.strict || s.warnings == 0);
    return report;
}

// Quiet drops the list of rules but keeps the summary line, and leaves verbose without effect. The
// summary omits the count of failed info rules.
std::string report_as_text(const ValidationReport& report, bool verbose, bool quiet) {
    std::string out;
    if (!quiet) {
        for (const auto& r : report.rules) {
            // Failed rules that are not errors share the last mark, so info looks the same as
            // warning here.
            const char* mark = r.passed ? "\xE2\x9C\x93" : r.severity == "error" ? "\xE2\x9C\x97" : "\xE2\x9A\xA0";
            if (r.violations.empty()) {
                out += "  " + std::string(mark) + " " + r.id + "\n";
                continue;
            }
            out +=
                "  " + std::string(mark) + " " + r.id + ": " + std::to_string(r.violations.size()) + " violation(s)\n";
            // Without verbose at most two messages are printed per rule: five violations show two
            // messages and then "+ 3 more".
            const std::size_t shown = verbose ? r.violations.size() : std::min<std::size_t>(2, r.violations.size());
            for (std::size_t i = 0; i < shown; ++i) out += "    - " + r.violations[i].message + "\n";
            if (shown < r.violations.size()) {
                out += "    + " + std::to_string(r.violations.size() - shown) + " more (run with --verbose)\n";
            }
        }
    }
    const auto& s = report.summary;
    out += "\nSummary: " + std::to_string(s.errors) + " error(s), " + std::to_string(s.warnings) + " warning(s), " +
           std::to_string(s.entities) + " entities, " + std::to_string(s.edges) + " edges\n";
    return out;
}

// Uses ordered_json so that keys appear in the order they are assigned below; reordering the
// assignments changes the output. Absent entity details are written as null, so each violation has
// the same set of keys.
std::string report_as_json(const ValidationReport& report) {
    nlohmann::ordered_json rules = nlohmann::ordered_json::array();
    for (const auto& r : report.rules) {
        nlohmann::ordered_json violations = nlohmann::ordered_json::array();
        for (const auto& v : r.violations) {
            nlohmann::ordered_json j;
            j["entity_id"] = validate_optional_json(v.entity_id);
            j["entity_name"] = validate_optional_json(v.entity_name);
            j["entity_kind"] = validate_optional_json(v.entity_kind);
            j["rule_id"] = v.rule_id;
            j["severity"] = v.severity;
            j["message"] = v.message;
            j["fixable"] = v.fixable;
            violations.push_back(std::move(j));
        }
        nlohmann::ordered_json j;
        j["id"] = r.id;
        j["severity"] = r.severity;
        j["passed"] = r.passed;
        j["violations"] = std::move(violations);
        rules.push_back(std::move(j));
    }
    const auto& s = report.summary;
    nlohmann::ordered_json summary;
    summary["errors"] = s.errors;
    summary["warnings"] = s.warnings;
    summary["info"] = s.info;
    summary["entities"] = s.entities;
    summary["edges"] = s.edges;
    summary["passed"] = s.passed;
    nlohmann::ordered_json doc;
    doc["rules"] = std::move(rules);
    doc["summary"] = std::move(summary);
    // Messages can carry text taken from records or rules, and the replace handler keeps an
    // invalid byte from making dump throw.
    return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// Emits one annotation per violation and nothing for rules that passed, so a report without
// violations gives an empty string. Info is raised to warning level.
std::string report_as_github(const ValidationReport& report) {
    std::string out;
    for (const auto& r : report.rules) {
        const char* level = r.severity == "error" ? "error" : "warning";
        for (const auto& v : r.violations)
            out += "::" + std::string(level) + " ::" + validate_github_escape(v.message) + "\n";
    }
    return out;
}

// Sorts each file that exists and replaces it even if it was already in order. The files are
// written one after the other, so a failure on the edges leaves the entities file already
// rewritten.
std::expected<void, Failure> fix_sort_order(const fs::path& repo) {
    const fs::path dir = repo / ".vantu" / "kg";
    const fs::path entities_path = dir / "entities.ndjson";
    const fs::path edges_path = dir / "edges.ndjson";
    // Both files are checked before either is written.
    VANTU_LET(entities, validate_fix_records(entities_path));
    VANTU_LET(edges, validate_fix_records(edges_path));
    if (entities) {
        // The stable sort keeps records with equal ids in their file order. Records without a
        // string id compare as empty and move to the front.
        std::stable_sort(entities->begin(), entities->end(), [](const auto& a, const auto& b) {
            return validate_text_of(a, "id").value_or("") < validate_text_of(b, "id").value_or("");
        });
        if (auto w = replace_file(entities_path, validate_fix_text(*entities)); !w) {
            return std::unexpected(std::move(w.error()).context("write " + entities_path.string()));
        }
    }
    if (edges) {
        // Must match the triple used by validate_order. Missing parts become empty strings so that
        // incomplete edges still have a defined place and are kept in the file.
        auto key = [](const nlohmann::json& r) {
            return std::make_tuple(validate_text_of(r, "source").value_or(""),
                                   validate_text_of(r, "target").value_or(""),
                                   validate_text_of(r, "relation").value_or(""));
        };
        std::stable_sort(edges->begin(), edges->end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
        if (auto w = replace_file(edges_path, validate_fix_text(*edges)); !w) {
            return std::unexpected(std::move(w.error()).context("write " + edges_path.string()));
        }
    }
    return {};
}

}  // namespace vantu::vcs
