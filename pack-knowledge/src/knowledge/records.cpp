/*
 * Maps database rows to Atom and Domain values and those to JSON, and builds the text and SQL
 * fragments that go with them. Rows pass through record_keys first, so a record exists only when
 * its four key columns are usable; the other columns fall back to defaults or stay empty. List and
 * property columns are held as JSON text and are parsed only when a record is converted to JSON.
 */
#include "vantu/pack_knowledge/records.hpp"

#include "vantu/db/uuid_column.hpp"
#include "vantu/types/text.hpp"

namespace vantu::knowledge {

using nlohmann::json;

namespace {

// Returns null both for a missing column and for a value that is not text. The pointer leads into
// the row and lasts no longer than it.
const std::string* record_text_column(const SqlRow& row, std::string_view name) {
    const SqlValue* v = row.get(name);
    return v ? v->as_text() : nullptr;
}

std::optional<std::string> record_optional_text(const SqlRow& row, std::string_view name) {
    const std::string* t = record_text_column(row, name);
    return t ? std::optional<std::string>(*t) : std::nullopt;
}

std::optional<std::int64_t> record_integer(const SqlRow& row, std::string_view name) {
    const SqlValue* v = row.get(name);
    const std::int64_t* i = v ? v->as_integer() : nullptr;
    return i ? std::optional<std::int64_t>(*i) : std::nullopt;
}

// The four columns every record needs.
struct RecordKeys {
    Uuid id;
    std::string namespace_;
    std::string slug;
    std::string name;
};

// One missing key column or an id that does not parse rejects the whole row, so no record has a
// made-up id.
std::optional<RecordKeys> record_keys(const SqlRow& row) {
    const std::string* id = record_text_column(row, "id");
    const std::string* ns = record_text_column(row, "namespace");
    const std::string* slug = record_text_column(row, "slug");
    const std::string* name = record_text_column(row, "name");
    if (!id || !ns || !slug || !name) return std::nullopt;
    auto parsed = parse_uuid_any_form(*id);
    if (!parsed) return std::nullopt;
    return RecordKeys{*parsed, *ns, *slug, *name};
}

json record_json_or(std::string_view text, json fallback) {
    // Exceptions are turned off, so malformed text yields a discarded value and then the fallback.
    json parsed = json::parse(text, nullptr, false);
    return parsed.is_discarded() ? fallback : parsed;
}

json record_list_json(std::string_view text) { return record_json_or(text, json::array()); }

json record_nullable(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

// Columns that may be absent keep that absence as an empty optional, while content, tags and the
// two timestamps get a default. A damaged optional column therefore never rejects the row.
std::optional<Atom> Atom::from_row(const SqlRow& row) {
    auto keys = record_keys(row);
    if (!keys) return std::nullopt;
    Atom a;
    a.id = keys->id;
    a.namespace_ = std::move(keys->namespace_);
    a.slug = std::move(keys->slug);
    a.name = std::move(keys->name);
    a.description = record_optional_text(row, "description");
    a.content = record_optional_text(row, "content").value_or("");
    // The default is the text of an empty JSON list, so later parsing gives an empty list.
    a.tags = record_optional_text(row, "tags").value_or("[]");
    a.properties = record_optional_text(row, "properties");
    // An empty optional does not equal 1, so a null column means false, as does any integer other
    // than 1.
    a.finalized = record_integer(row, "finalized") == 1;
    a.status = record_optional_text(row, "status");
    a.source_uri = record_optional_text(row, "source_uri");
    a.source_type = record_optional_text(row, "source_type");
    a.created_at = record_integer(row, "created_at").value_or(0);
    a.updated_at = record_integer(row, "updated_at").value_or(0);
    a.deleted_at = record_integer(row, "deleted_at");
    return a;
}

// Follows the rules of Atom::from_row, with members defaulting to an empty JSON list in the same
// way as tags.
std::optional<Domain> Domain::from_row(const SqlRow& row) {
    auto keys = record_keys(row);
    if (!keys) return std::nullopt;
    Domain d;
    d.id = keys->id;
    d.namespace_ = std::move(keys->namespace_);
    d.slug = std::move(keys->slug);
    d.name = std::move(keys->name);
    d.description = record_optional_text(row, "description");
    d.tags = record_optional_text(row, "tags").value_or("[]");
    d.members = record_optional_text(row, "members").value_or("[]");
    d.created_at = record_integer(row, "created_at").value_or(0);
    d.updated_at = record_integer(row, "updated_at").value_or(0);
    d.deleted_at = record_integer(row, "deleted_at");
    return d;
}

// Rows that cannot be read are skipped, so the result can be shorter than rows and positions need
// not match.
std::vector<Atom> parse_atom_rows(const std::vector<SqlRow>& rows) {
    std::vector<Atom> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        if (auto a = Atom::from_row(row)) out.push_back(std::move(*a));
    }
    return out;
}

json atom_to_json(const Atom& a) {
    json out = json::object();
    out["content"] = a.content;
    out["created_at"] = a.created_at;
    out["description"] = record_nullable(a.description);
    out["finalized"] = a.finalized;
    out["id"] = format_uuid(a.id);
    out["kind"] = "atom";
    out["name"] = a.name;
    out["namespace"] = a.namespace_;
    // Both missing properties and stored text that is not valid JSON come out as null.
    out["properties"] = a.properties ? record_json_or(*a.properties, nullptr) : json(nullptr);
    out["slug"] = a.slug;
    out["source_type"] = record_nullable(a.source_type);
    out["source_uri"] = record_nullable(a.source_uri);
    out["status"] = record_nullable(a.status);
    out["tags"] = record_list_json(a.tags);
    out["updated_at"] = a.updated_at;
    return out;
}

json domain_to_json(const Domain& d) {
    json out = json::object();
    out["created_at"] = d.created_at;
    out["description"] = record_nullable(d.description);
    out["id"] = format_uuid(d.id);
    out["kind"] = "domain";
    // Damaged members text becomes an empty list and does not fail the conversion.
    out["members"] = record_list_json(d.members);
    out["name"] = d.name;
    out["namespace"] = d.namespace_;
    out["slug"] = d.slug;
    out["tags"] = record_list_json(d.tags);
    out["updated_at"] = d.updated_at;
    return out;
}

std::string tags_json_text(const std::optional<std::vector<std::string>>& tags) {
    if (!tags) return "[]";
    try {
        // dump throws when a string is not valid UTF-8; the tags are then stored as an empty list.
        return json(*tags).dump();
    } catch (const json::exception&) {
        return "[]";
    }
}

// Joins the non-empty parts with a blank line and adds no separator for a missing one: name "A",
// no description and content "B" give "A\n\nB".
std::string atom_body_text(const Atom& atom) {
    std::string out;
    auto add = [&out](std::string_view part) {
        if (part.empty()) return;
        if (!out.empty()) out += "\n\n";
        out += part;
    };
    add(atom.name);
    if (atom.description) add(*atom.description);
    add(atom.content);
    return out;
}

// Accepts one text or a list of texts; any other type, or a null pointer, gives an empty list.
// Blank and non-text entries are dropped, and duplicates are kept.
std::vector<std::string> parse_status_list(const json* value) {
    std::vector<std::string> out;
    auto take = [&out](const json& v) {
        if (!v.is_string()) return;
        std::string_view t = trim_unicode_whitespace(v.get_ref<const std::string&>());
        if (!t.empty()) out.emplace_back(t);
    };
    if (value == nullptr) return out;
    if (value->is_string()) take(*value);
    if (value->is_array()) {
        for (const auto& e : *value) take(e);
    }
    return out;
}

// Returns an SQL fragment with its values, to be bound in order from parameter number first. Two
// statuses with first = 3 give " AND status IN (?3,?4)". Wanted statuses take precedence, and
// exclude is looked at only when there are none.
StatusClause status_filter_clause(const std::vector<std::string>& statuses, const std::optional<std::string>& exclude,
                                  std::size_t first) {
    if (statuses.size() == 1) return {" AND status = ?" + std::to_string(first), statuses};
    if (statuses.size() > 1) {
        std::string sql = " AND status IN (";
        for (std::size_t i = 0; i < statuses.size(); ++i) {
            if (i > 0) sql += ',';
            sql += "?" + std::to_string(first + i);
        }
        return {sql + ")", statuses};
    }
    if (exclude) {
        std::string_view trimmed = trim_unicode_whitespace(*exclude);
        // In SQL a comparison with NULL is not true, so rows without a status need the IS NULL
        // test to be kept. A blank exclude falls through to the default below.
        if (!trimmed.empty())
            return {" AND (status IS NULL OR status != ?" + std::to_string(first) + ")", {std::string(trimmed)}};
    }
    // This default binds no values, so the caller's next parameter number is still first.
    return {" AND (status IS NULL OR status != 'deprecated')", {}};
}

}  // namespace vantu::knowledge
