// The knowledge pack's store: every read and write of its own tables
// (`knowledge_atoms`, `knowledge_domains`, `knowledge_sections`) goes through
// here. A store is made per call from a runtime handle and joins that
// handle's write scope, if any. Every failure is an internal error whose
// text is the given label, ": " and the storage error.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantu/db/sql.hpp"
#include "vantu/pack_knowledge/records.hpp"
#include "vantu/runtime/error.hpp"

namespace vantu {
class Runtime;
}

namespace vantu::knowledge {

template <class T>
using Stored = std::expected<T, RuntimeError>;

// The columns an atom upsert writes.
struct AtomWrite {
    std::string id;
    std::string namespace_;
    std::string slug;
    std::string name;
    std::optional<std::string> description;
    std::string content;
    std::string tags = "[]";
    std::optional<std::string> properties;
    std::optional<std::string> source_uri;
    std::optional<std::string> source_type;
    bool finalized = false;
    std::string status = "draft";  // for a new or revived row
    std::int64_t now = 0;
};

// The columns a domain upsert writes (its mirror atom takes the same values).
struct DomainWrite {
    std::string id;
    std::string namespace_;
    std::string slug;
    std::string name;
    std::optional<std::string> description;
    std::string tags;
    std::string members;
    std::string mirror_properties;
    std::int64_t now = 0;
};

// The row that holds a slug among all atoms of a namespace, deleted or not.
struct AtomSlot {
    std::string id;
    bool deleted = false;
    bool mirror = false;  // tags hold "type:domain"
};

// One section as the edit verb writes it.
struct SectionWrite {
    std::string id;  // used when the section is new
    std::string atom_id;
    std::string namespace_;
    std::string section_type;
    std::string heading;
    std::string content;
    std::uint64_t tokens = 0;
    std::int64_t sort_order = 0;
    std::int64_t now = 0;
};

class KnowledgeStore {
public:
    explicit KnowledgeStore(const Runtime& runtime);

    // --- atoms
    Stored<std::optional<AtomSlot>> atom_slot(std::string_view ns, std::string_view slug, std::string_view label);
    Stored<void> insert_atom(const AtomWrite& a, std::string_view label);
    // Replaces the fields of a live atom; 'draft' becomes 'reviewed' when finalized.
    Stored<void> update_atom(const AtomWrite& a, std::string_view label);
    // Brings back a soft-deleted row under its id with the fields, status and
    // times of a new atom.
    Stored<void> revive_atom(const AtomWrite& a, std::string_view label);
    // The stored id of the live atom named by `key`: looked up as an id when
    // `by_id`, else as a slug.
    Stored<std::optional<std::string>> live_atom_id(std::string_view ns, std::string_view key, bool by_id,
                                                    std::string_view label);
    // Live atom by id / slug (whole row).
    Stored<std::optional<SqlRow>> live_atom_by_id(std::string_view ns, std::string_view id, std::string_view label);
    Stored<std::optional<SqlRow>> live_atom_by_slug(std::string_view ns, std::string_view slug, std::string_view label);
    // Sets deleted_at on the live atoms whose id or slug is `key`; the count.
    Stored<std::uint64_t> soft_delete_atoms(std::string_view ns, std::string_view key, std::int64_t now,
                                            std::string_view label);
    // Live non-mirror atoms newest first, under the status clause (numbered from ?4).
    Stored<std::vector<SqlRow>> list_atoms(std::string_view ns, const StatusClause& clause4, std::int64_t limit,
                                           std::int64_t offset, std::string_view label);
    // Their count under the same clause (numbered from ?2).
    Stored<std::int64_t> count_atoms(std::string_view ns, const StatusClause& clause2, std::string_view label);
    // Live non-mirror atoms of any status, all or finalized only.
    Stored<std::int64_t> count_live_atoms(std::string_view ns, bool finalized_only, std::string_view label);
    // Ids of the live non-mirror atoms.
    Stored<std::vector<std::string>> live_atom_ids(std::string_view ns, std::string_view label);
    // Adds `delta` (+1 or -1, never below 0) to properties.dispute_count.
    Stored<void> add_dispute_count(std::string_view ns, std::string_view atom_id, int delta, std::string_view label);

    // --- domains
    Stored<std::optional<std::string>> live_domain_id(std::string_view ns, std::string_view slug,
                                                      std::string_view label);
    Stored<void> insert_domain(const DomainWrite& d, std::string_view label);
    Stored<void> update_domain(const DomainWrite& d, std::string_view label);
    // The mirror atom: inserted, or (`existing`) its slug's row updated.
    Stored<void> write_mirror(const DomainWrite& d, bool existing, std::string_view label);
    Stored<std::optional<SqlRow>> live_domain_by_id(std::string_view ns, std::string_view id, std::string_view label);
    Stored<std::optional<SqlRow>> live_domain_by_slug(std::string_view ns, std::string_view slug,
                                                      std::string_view label);
    Stored<std::vector<SqlRow>> list_domains(std::string_view ns, std::int64_t limit, std::int64_t offset,
                                             std::string_view label);
    Stored<std::int64_t> count_domains(std::string_view ns, std::string_view label);

    // --- sections
    // Moves a section from any status but `from_not` (challenge) or from
    // exactly `from` (adjudicate) to `to`; the count of changed rows.
    Stored<std::uint64_t> challenge_section(std::string_view atom_id, std::string_view section_type,
                                            std::string_view label);
    Stored<std::uint64_t> settle_section(std::string_view atom_id, std::string_view section_type,
                                         std::string_view new_status, std::string_view label);

    // Inserts the (atom, type) section or rewrites its heading, text, word
    // count and order (clearing its embedding); a rewritten verified section
    // becomes reviewed. The id of the stored row.
    Stored<std::string> upsert_section(const SectionWrite& s, std::string_view label);

    // --- search pass
    // Candidate atoms of a search pass: the records (content left empty) and
    // the content of each as a view into the rows read, which it keeps.
    struct SearchCandidates {
        std::vector<SqlRow> rows;
        std::vector<Atom> atoms;
        std::vector<std::string_view> contents;
    };
    // Opens the one reader that the statements of a search pass share.
    Stored<void> open_search_reader(std::string_view label);
    // The first `limit` atoms of the namespace, in the text index's order,
    // whose indexed text (slug, name, description, content) matches the
    // full-text expression and, when `held` is given, one of whose indexed
    // texts holds `held` whole as the index would find it (see FtsHeldWord;
    // checked in the statement, so `limit` counts the atoms that hold it);
    // of any status (the caller filters).
    Stored<SearchCandidates> search_text_atoms(std::string_view ns, std::string_view match,
                                               std::optional<std::string_view> held, std::int64_t limit,
                                               std::string_view label);
    // The `limit` newest live atoms under the status clause.
    Stored<SearchCandidates> newest_search_atoms(std::string_view ns, const std::vector<std::string>& statuses,
                                                 const std::optional<std::string>& exclude, std::int64_t limit,
                                                 std::string_view label);

    // --- hit rows
    // Opens the store's reader now, so that a caller can tell a missing
    // reader (failing with `label`) from a failing statement.
    Stored<void> open_reader(std::string_view label);
    // The live atoms of the namespace among `ids` (any order): id, slug, name,
    // description, tags, finalized, status.
    Stored<std::vector<SqlRow>> hit_atom_rows(std::string_view ns, const std::vector<std::string>& ids,
                                              std::string_view label);
    // The live domains of the namespace among `ids`: id, slug, name,
    // description, tags.
    Stored<std::vector<SqlRow>> hit_domain_rows(std::string_view ns, const std::vector<std::string>& ids,
                                                std::string_view label);

    // --- compose

    // --- index
    // The live atom whose id or slug is `ref` (whole row). Failures are
    // labelled "index reader" and "index atom lookup".
    Stored<std::optional<SqlRow>> index_atom(std::string_view ns, std::string_view ref);
    // Where a page of the atom scan ended: its last row's creation time and
    // row number.
    struct IndexPageEnd {
        std::int64_t created_at = 0;
        std::int64_t row = 0;
    };
    struct IndexPage {
        std::vector<SqlRow> rows;
        std::optional<IndexPageEnd> end;  // none without rows
    };
    // Up to `limit` live atoms (mirrors included) in creation order, equal
    // times by row number (descending), after the page that ended at
    // `after`; read on a fresh reader. Failures are labelled "index page
    // reader" and "index page".
    Stored<IndexPage> index_atom_page(std::string_view ns, std::int64_t limit,
                                      const std::optional<IndexPageEnd>& after);

    // The scalar of a COUNT statement: the integer, else 0.
    static std::int64_t count_value(const std::optional<SqlValue>& v);

private:
    Stored<std::optional<SqlRow>> first_row(std::string sql, std::vector<SqlValue> params, std::string_view label);
    Stored<std::vector<SqlRow>> all_rows(std::string sql, std::vector<SqlValue> params, std::string_view label);
    Stored<std::optional<SqlValue>> scalar(std::string sql, std::vector<SqlValue> params, std::string_view label);
    Stored<std::uint64_t> execute(std::string sql, std::vector<SqlValue> params, std::string_view label);
    Stored<SqlReader*> reader(std::string_view label);
    Stored<SqlWriter*> writer(std::string_view label);

    std::shared_ptr<SqlAccess> access_;
    std::unique_ptr<SqlReader> reader_;
    std::unique_ptr<SqlWriter> writer_;
};

// Internal "{label}: {storage error}".
RuntimeError storage_failure(std::string_view label, const StorageError& error);

}  // namespace vantu::knowledge
