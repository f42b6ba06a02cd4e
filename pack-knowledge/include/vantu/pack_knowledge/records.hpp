// Atom and domain records of the knowledge pack: reading them from result
// rows, their JSON forms, the stored text of tag lists and the status filter
// that listings append to their SQL. Nothing here touches the database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vantu/db/sql.hpp"
#include "vantu/types/uuid.hpp"

namespace vantu::knowledge {

// One row of `knowledge_atoms`.
struct Atom {
    Uuid id;
    std::string namespace_;
    std::string slug;
    std::string name;
    std::optional<std::string> description;
    std::string content;
    std::string tags = "[]";  // JSON array text
    std::optional<std::string> properties;
    bool finalized = false;
    std::optional<std::string> status;
    std::optional<std::string> source_uri;
    std::optional<std::string> source_type;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<std::int64_t> deleted_at;

    // None when `id` is not a UUID text (any written form) or `namespace`,
    // `slug` or `name` is not text; other columns fall back to their defaults.
    static std::optional<Atom> from_row(const SqlRow& row);
};

// One row of `knowledge_domains` (its status column is not part of it).
struct Domain {
    Uuid id;
    std::string namespace_;
    std::string slug;
    std::string name;
    std::optional<std::string> description;
    std::string tags = "[]";
    std::string members = "[]";
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<std::int64_t> deleted_at;

    static std::optional<Domain> from_row(const SqlRow& row);
};

// The readable rows, in order.
std::vector<Atom> parse_atom_rows(const std::vector<SqlRow>& rows);

// 15 keys with "kind":"atom"; `tags` and `properties` parsed from their texts
// (unparsable tags show as [], unparsable properties as null).
nlohmann::json atom_to_json(const Atom& atom);
// 10 keys with "kind":"domain".
nlohmann::json domain_to_json(const Domain& domain);

// Compact JSON array text of the list; "[]" when absent.
std::string tags_json_text(const std::optional<std::vector<std::string>>& tags);

// Name, description (when present) and content, the non-empty ones joined by
// a blank line.
std::string atom_body_text(const Atom& atom);

// A status parameter as a list: a text (trimmed; dropped when blank) or the
// texts of a list (trimmed, blanks dropped); anything else gives no status.
std::vector<std::string> parse_status_list(const nlohmann::json* value);

// The SQL condition on `status` appended after a statement's own conditions,
// with its text parameters numbered from `first`: the given statuses, else
// all but `exclude` (when not blank), else all but 'deprecated'.
struct StatusClause {
    std::string sql;
    std::vector<std::string> params;
};
StatusClause status_filter_clause(const std::vector<std::string>& statuses, const std::optional<std::string>& exclude,
                                  std::size_t first);

// Condition that holds for every atom except domain mirrors: an atom is a
// mirror when its tags are a JSON array holding the exact text "type:domain".
inline constexpr std::string_view kNotMirrorSql =
    "(tags NOT LIKE '%type:domain%' OR NOT (json_valid(tags) AND json_type(tags) = 'array' AND "
    "EXISTS (SELECT 1 FROM json_each(tags) WHERE value = 'type:domain')))";

inline constexpr std::string_view kDomainTag = "type:domain";

}  // namespace vantu::knowledge
