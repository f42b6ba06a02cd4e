/*
 * Stores knowledge atoms, domains and sections in SQL tables and offers typed calls over them.
 * Reads go through one cached reader and writes through one cached writer, both opened on first
 * use and shared by later calls on the same store. Small helpers bind values, run a statement and
 * turn a storage error into a RuntimeError carrying the caller's label. Deletion is soft: a live
 * row is one whose deleted_at is NULL. atom_slot reports whether a slug is free, live or deleted,
 * which is what separates the cases for insert_atom, update_atom and revive_atom.
 */
#include "vantu/pack_knowledge/store.hpp"

#include "vantu/db/fts_fold.hpp"
#include "vantu/runtime/runtime.hpp"

namespace vantu::knowledge {

namespace {

// Copies the view into an owned string, so the bound value does not depend on the caller's buffer.
SqlValue kv_text(std::string_view v) { return SqlValue::text(std::string(v)); }
// An empty optional is bound as SQL NULL, which the coalesce calls and IS NULL tests can tell from
// an empty string.
SqlValue kv_opt(const std::optional<std::string>& v) { return SqlValue::text_or_null(v); }

// Adds the mirror test as one more AND term. The head must therefore end inside its WHERE clause,
// with no ORDER BY or LIMIT yet and no bare OR that the AND would bind into.
std::string with_not_mirror(std::string_view head) { return std::string(head) + " AND " + std::string(kNotMirrorSql); }

}  // namespace

// Puts the label in front of the storage message, so an error reads like "index page: ..." and
// names the operation that failed. The kind is internal whatever the storage error was.
RuntimeError storage_failure(std::string_view label, const StorageError& error) {
    return RuntimeError::internal(std::string(label) + ": " + error.to_string());
}

// Takes the access handle only. The first call to reader() or writer() opens a connection, so a
// failure to open shows up there.
KnowledgeStore::KnowledgeStore(const Runtime& runtime) : access_(runtime.sql_access()) {}

// Opens the reader once and lends out a raw pointer; the store keeps ownership. A failed open
// leaves reader_ empty, so the next call tries again. The pointer dies when index_atom_page
// replaces the reader, so do not hold it across calls.
Stored<SqlReader*> KnowledgeStore::reader(std::string_view label) {
    if (!reader_) {
        auto r = access_->reader();
        if (!r) return std::unexpected(storage_failure(label, r.error()));
        reader_ = std::move(*r);
    }
    return reader_.get();
}

// Works like reader() but for the write side, and is cached apart from it, so a store used just
// for reading does not open a writer.
Stored<SqlWriter*> KnowledgeStore::writer(std::string_view label) {
    if (!writer_) {
        auto w = access_->writer();
        if (!w) return std::unexpected(storage_failure(label, w.error()));
        writer_ = std::move(*w);
    }
    return writer_.get();
}

// The result has two layers: the outer one is an error, the inner optional is empty when the query
// ran but found no row. Callers must test both, in that order.
Stored<std::optional<SqlRow>> KnowledgeStore::first_row(std::string sql, std::vector<SqlValue> params,
                                                        std::string_view label) {
    auto r = reader(label);
    if (!r) return std::unexpected(std::move(r.error()));
    auto row = (*r)->query_row(SqlStatement{std::move(sql), std::move(params), std::string(label)});
    if (!row) return std::unexpected(storage_failure(label, row.error()));
    return std::move(*row);
}

Stored<std::vector<SqlRow>> KnowledgeStore::all_rows(std::string sql, std::vector<SqlValue> params,
                                                     std::string_view label) {
    auto r = reader(label);
    if (!r) return std::unexpected(std::move(r.error()));
    auto rows = (*r)->query_all(SqlStatement{std::move(sql), std::move(params), std::string(label)});
    if (!rows) return std::unexpected(storage_failure(label, rows.error()));
    return std::move(*rows);
}

// An empty optional here means the query gave no value; count_value turns that into 0 for the
// counting methods.
Stored<std::optional<SqlValue>> KnowledgeStore::scalar(std::string sql, std::vector<SqlValue> params,
                                                       std::string_view label) {
    auto r = reader(label);
    if (!r) return std::unexpected(std::move(r.error()));
    auto v = (*r)->query_scalar(SqlStatement{std::move(sql), std::move(params), std::string(label)});
    if (!v) return std::unexpected(storage_failure(label, v.error()));
    return std::move(*v);
}

// Runs one statement on the writer and passes on the count it reports. The section and delete
// methods return that count, while the insert and update methods drop it and report errors alone.
Stored<std::uint64_t> KnowledgeStore::execute(std::string sql, std::vector<SqlValue> params, std::string_view label) {
    auto w = writer(label);
    if (!w) return std::unexpected(std::move(w.error()));
    auto n = (*w)->execute(SqlStatement{std::move(sql), std::move(params), std::string(label)});
    if (!n) return std::unexpected(storage_failure(label, n.error()));
    return *n;
}

// Reads an integer leniently: no value, NULL or another type all become 0. The same helper reads
// SQL truth values, where NULL then counts as false.
std::int64_t KnowledgeStore::count_value(const std::optional<SqlValue>& v) {
    const std::int64_t* i = v ? v->as_integer() : nullptr;
    return i ? *i : 0;
}

// ------------------------------------------------------------------ atoms

Stored<std::optional<AtomSlot>> KnowledgeStore::atom_slot(std::string_view ns, std::string_view slug,
                                                          std::string_view label) {
    // Has no deleted_at filter on purpose of the lookup: a soft-deleted row still holds its
    // namespace and slug, and the caller has to learn that before it writes.
    auto row = first_row("SELECT id, deleted_at IS NOT NULL AS deleted, NOT " + std::string(kNotMirrorSql) +
                             " AS mirror FROM knowledge_atoms WHERE namespace = ?1 AND slug = ?2 LIMIT 1",
                         {kv_text(ns), kv_text(slug)}, label);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<AtomSlot>{};
    // A row without a text id is an error and not an empty result, because an empty result means
    // that the slug is free.
    const SqlValue* id = (*row)->get("id");
    if (!id || !id->as_text()) return std::unexpected(RuntimeError::internal("missing id in existing atom row"));
    // The flags are read by position, so the SELECT order matters: column 0 is the id, 1 is the
    // deleted flag and 2 is the mirror flag.
    return AtomSlot{*id->as_text(), count_value((**row)[1]) != 0, count_value((**row)[2]) != 0};
}

// Writes a new row with both timestamps set to a.now. There is no conflict clause, so a clash with
// a unique key comes back as an error instead of overwriting the row.
Stored<void> KnowledgeStore::insert_atom(const AtomWrite& a, std::string_view label) {
    auto n = execute(
        "INSERT INTO knowledge_atoms (id, namespace, slug, name, description, content, tags, properties, source_uri, "
        "source_type, status, finalized, created_at, updated_at) VALUES "
        "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14)",
        {kv_text(a.id), kv_text(a.namespace_), kv_text(a.slug), kv_text(a.name), kv_opt(a.description),
         kv_text(a.content), kv_text(a.tags), kv_opt(a.properties), kv_opt(a.source_uri), kv_opt(a.source_type),
         kv_text(a.status), SqlValue::integer(a.finalized ? 1 : 0), SqlValue::integer(a.now), SqlValue::integer(a.now)},
        label);
    if (!n) return std::unexpected(std::move(n.error()));
    return {};
}

// Rewrites the row but keeps created_at, and ignores a.status: the stored status changes only from
// 'draft' to 'reviewed', and only when finalized is bound as 1. A finalized write to a 'verified'
// atom leaves it 'verified', and an unfinalized write to a draft leaves it a draft. An id that
// matches no row is still a success.
Stored<void> KnowledgeStore::update_atom(const AtomWrite& a, std::string_view label) {
    auto n = execute(
        "UPDATE knowledge_atoms SET name=?1, description=?2, content=?3, tags=?4, properties=?5, source_uri=?6, "
        "source_type=?7, finalized=?8, status = CASE WHEN ?8 = 1 AND status = 'draft' THEN 'reviewed' ELSE status "
        "END, updated_at=?9 WHERE id=?10 AND namespace=?11",
        {kv_text(a.name), kv_opt(a.description), kv_text(a.content), kv_text(a.tags), kv_opt(a.properties),
         kv_opt(a.source_uri), kv_opt(a.source_type), SqlValue::integer(a.finalized ? 1 : 0), SqlValue::integer(a.now),
         kv_text(a.id), kv_text(a.namespace_)},
        label);
    if (!n) return std::unexpected(std::move(n.error()));
    return {};
}

Stored<void> KnowledgeStore::revive_atom(const AtomWrite& a, std::string_view label) {
    auto n = execute(
        "UPDATE knowledge_atoms SET name=?1, description=?2, content=?3, tags=?4, properties=?5, source_uri=?6, "
        "source_type=?7, finalized=?8, status=?9, created_at=?10, updated_at=?10, deleted_at=NULL "
        "WHERE id=?11 AND namespace=?12",
        {kv_text(a.name), kv_opt(a.description), kv_text(a.content), kv_text(a.tags), kv_opt(a.properties),
         kv_opt(a.source_uri), kv_opt(a.source_type), SqlValue::integer(a.finalized ? 1 : 0), kv_text(a.status),
         SqlValue::integer(a.now), kv_text(a.id), kv_text(a.namespace_)},
        label);
    if (!n) return std::unexpected(std::move(n.error()));
    return {};
}

// Resolves an id or a slug to the stored id. Both statements take the key as ?1 and the namespace
// as ?2, so one parameter list serves either.
Stored<std::optional<std::string>> KnowledgeStore::live_atom_id(std::string_view ns, std::string_view key, bool by_id,
                                                                std::string_view label) {
    auto row = first_row(by_id ? "SELECT id FROM knowledge_atoms WHERE id = ?1 AND namespace = ?2 AND deleted_at IS "
                                 "NULL LIMIT 1"
                               : "SELECT id FROM knowledge_atoms WHERE slug = ?1 AND namespace = ?2 AND deleted_at IS "
                                 "NULL LIMIT 1",
                         {kv_text(key), kv_text(ns)}, label);
    if (!row) return std::unexpected(std::move(row.error()));
    // No row and a row without a text id both give an empty result here, whereas atom_slot and
    // live_domain_id report the second as an error.
    const SqlValue* id = *row ? (*row)->get("id") : nullptr;
    if (!id || !id->as_text()) return std::optional<std::string>{};
    return std::optional<std::string>(*id->as_text());
}

Stored<std::optional<SqlRow>> KnowledgeStore::live_atom_by_id(std::string_view ns, std::string_view id,
                                                              std::string_view label) {
    return first_row("SELECT * FROM knowledge_atoms WHERE id = ?1 AND namespace = ?2 AND deleted_at IS NULL LIMIT 1",
                     {kv_text(id), kv_text(ns)}, label);
}

Stored<std::optional<SqlRow>> KnowledgeStore::live_atom_by_slug(std::string_view ns, std::string_view slug,
                                                                std::string_view label) {
    return first_row("SELECT * FROM knowledge_atoms WHERE namespace = ?1 AND slug = ?2 AND deleted_at IS NULL LIMIT 1",
                     {kv_text(ns), kv_text(slug)}, label);
}

// The key is compared with both id and slug, so it may hit two atoms if one's slug equals
// another's id. Rows already deleted are skipped, so a second call with the same key returns 0 and
// the first deletion time stays.
Stored<std::uint64_t> KnowledgeStore::soft_delete_atoms(std::string_view ns, std::string_view key, std::int64_t now,
                                                        std::string_view label) {
    return execute(
        "UPDATE knowledge_atoms SET deleted_at = ?1 WHERE namespace = ?2 AND (id = ?3 OR slug = ?3) AND deleted_at "
        "IS NULL",
        {SqlValue::integer(now), kv_text(ns), kv_text(key)}, label);
}

Stored<std::vector<SqlRow>> KnowledgeStore::list_atoms(std::string_view ns, const StatusClause& clause4,
                                                       std::int64_t limit, std::int64_t offset,
                                                       std::string_view label) {
    // The first three numbers are taken by namespace, limit and offset, so the clause must number
    // its placeholders from ?4 and list its parameters in the same order. Its SQL is appended
    // straight after the last condition and has to bring its own leading AND.
    std::vector<SqlValue> params{kv_text(ns), SqlValue::integer(limit), SqlValue::integer(offset)};
    for (const auto& p : clause4.params) params.push_back(kv_text(p));
    return all_rows(with_not_mirror("SELECT * FROM knowledge_atoms WHERE namespace = ?1 AND deleted_at IS NULL") +
                        clause4.sql + " ORDER BY created_at DESC LIMIT ?2 OFFSET ?3",
                    std::move(params), label);
}

// Counts with the same conditions as list_atoms, so the total fits the paged list. Only the
// namespace is bound ahead of the clause, so here its placeholders start at ?2; a clause built for
// list_atoms cannot be reused.
Stored<std::int64_t> KnowledgeStore::count_atoms(std::string_view ns, const StatusClause& clause2,
                                                 std::string_view label) {
    std::vector<SqlValue> params{kv_text(ns)};
    for (const auto& p : clause2.params) params.push_back(kv_text(p));
    auto v =
        scalar(with_not_mirror("SELECT COUNT(*) FROM knowledge_atoms WHERE namespace = ?1 AND deleted_at IS NULL") +
                   clause2.sql,
               std::move(params), label);
    if (!v) return std::unexpected(std::move(v.error()));
    return count_value(*v);
}

// Counts live atoms without mirrors, either all of them or the finalized ones. It takes no status
// clause, so atoms of every status count.
Stored<std::int64_t> KnowledgeStore::count_live_atoms(std::string_view ns, bool finalized_only,
                                                      std::string_view label) {
    auto v = scalar(with_not_mirror(finalized_only ? "SELECT COUNT(*) FROM knowledge_atoms WHERE namespace = ?1 AND "
                                                     "finalized = 1 AND deleted_at IS NULL"
                                                   : "SELECT COUNT(*) FROM knowledge_atoms WHERE namespace = ?1 AND "
                                                     "deleted_at IS NULL"),
                    {kv_text(ns)}, label);
    if (!v) return std::unexpected(std::move(v.error()));
    return count_value(*v);
}

Stored<std::vector<std::string>> KnowledgeStore::live_atom_ids(std::string_view ns, std::string_view label) {
    auto rows = all_rows(with_not_mirror("SELECT id FROM knowledge_atoms WHERE namespace = ?1 AND deleted_at IS NULL"),
                         {kv_text(ns)}, label);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<std::string> ids;
    ids.reserve(rows->size());
    // The query selects one column, so position 0 is the id. A value that is not text is skipped,
    // which can make the result shorter than the row set.
    for (const auto& row : *rows) {
        if (const std::string* t = row[0].as_text()) ids.push_back(*t);
    }
    return ids;
}

// Only the sign of delta matters: a positive value adds exactly 1 and any other value takes away
// 1, stopping at 0. With a stored count of 2, a delta of -1 gives 1; with no count stored it gives
// 0. The inner coalesce covers a missing counter, the outer one NULL properties, for which
// json_set would return NULL. updated_at is left alone.
Stored<void> KnowledgeStore::add_dispute_count(std::string_view ns, std::string_view atom_id, int delta,
                                               std::string_view label) {
    const char* sql =
        delta > 0 ? "UPDATE knowledge_atoms SET properties=json_set(coalesce(properties,'{}'),'$.dispute_count',"
                    "coalesce(json_extract(properties,'$.dispute_count'),0)+1) WHERE id=?1 AND namespace=?2"
                  : "UPDATE knowledge_atoms SET properties=json_set(coalesce(properties,'{}'),'$.dispute_count',CASE "
                    "WHEN coalesce(json_extract(properties,'$.dispute_count'),0) > 0 THEN "
                    "coalesce(json_extract(properties,'$.dispute_count'),0)-1 ELSE 0 END) WHERE id=?1 AND "
                    "namespace=?2";
    auto n = execute(sql, {kv_text(atom_id), kv_text(ns)}, label);
    if (!n) return std::unexpected(std::move(n.error()));
    return {};
}

// ---------------------------------------------------------------- domains

Stored<std::optional<std::string>> KnowledgeStore::live_domain_id(std::string_view ns, std::string_view slug,
                                                                  std::string_view label) {
    auto row = first_row(
        "SELECT id FROM knowledge_domains WHERE namespace = ?1 AND slug = ?2 AND deleted_at IS NULL "
        "LIMIT 1",
        {kv_text(ns), kv_text(slug)}, label);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<std::string>{};
    // As in atom_slot, a found row without a text id must not look like a free slug.
    const SqlValue* id = (*row)->get("id");
    if (!id || !id->as_text()) return std::unexpected(RuntimeError::internal("missing id in existing domain row"));
    return std::optional<std::string>(*id->as_text());
}

Stored<void> KnowledgeStore::insert_domain(const DomainWrite& d, std::string_view label) {
    auto n = execute(
        "INSERT INTO knowledge_domains (id, namespace, slug, name, description, tags, members, created_at, "
        "updated_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)",
        {kv_text(d.id), kv_text(d.namespace_), kv_text(d.slug), kv_text(d.name), kv_opt(d.description), kv_text(d.tags),
         kv_text(d.members), SqlValue::integer(d.now), SqlValue::integer(d.now)},
        label);
    if (!n) return std::unexpected(std::move(n.error()));
    return {};
}

// Replaces tags and members as a whole and does not merge them with the stored lists. The slug and
// created_at stay as they were.
Stored<void> KnowledgeStore::update_domain(const DomainWrite& d, std::string_view label) {
    auto n = execute(
        "UPDATE knowledge_domains SET name=?1, description=?2, tags=?3, members=?4, updated_at=?5 WHERE id=?6 AND "
        "namespace=?7",
        {kv_text(d.name), kv_opt(d.description), kv_text(d.tags), kv_text(d.members), SqlValue::integer(d.now),
         kv_text(d.id), kv_text(d.namespace_)},
        label);
    if (!n) return std::unexpected(std::move(n.error()));
    return {};
}

// Writes a domain into the atoms table under the domain's own id, with empty content, status
// 'reviewed' and finalized 1, so that atom queries can meet it.
Stored<void> KnowledgeStore::write_mirror(const DomainWrite& d, bool existing, std::string_view label) {
    std::string sql =
        "INSERT INTO knowledge_atoms (id, namespace, slug, name, description, content, tags, properties, status, "
        "finalized, created_at, updated_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,'reviewed',1,?9,?10)";
    // Without this clause a taken slug is an error; with it the row there is refreshed. The
    // refresh keeps that row's id, created_at, finalized and deleted_at, so it does not revive a
    // soft-deleted row. The clause reuses the numbers of the INSERT, so one parameter list fits
    // both forms.
    if (existing)
        sql +=
            " ON CONFLICT(namespace, slug) DO UPDATE SET name=?4, description=?5, content=?6, tags=?7, properties=?8, "
            "status='reviewed', updated_at=?10";
    auto n = execute(
        std::move(sql),
        {kv_text(d.id), kv_text(d.namespace_), kv_text(d.slug), kv_text(d.name), kv_opt(d.description), kv_text(""),
         kv_text(d.tags), kv_text(d.mirror_properties), SqlValue::integer(d.now), SqlValue::integer(d.now)},
        label);
    if (!n) return std::unexpected(std::move(n.error()));
    return {};
}

Stored<std::optional<SqlRow>> KnowledgeStore::live_domain_by_id(std::string_view ns, std::string_view id,
                                                                std::string_view label) {
    return first_row("SELECT * FROM knowledge_domains WHERE id = ?1 AND namespace = ?2 AND deleted_at IS NULL LIMIT 1",
                     {kv_text(id), kv_text(ns)}, label);
}

Stored<std::optional<SqlRow>> KnowledgeStore::live_domain_by_slug(std::string_view ns, std::string_view slug,
                                                                  std::string_view label) {
    return first_row(
        "SELECT * FROM knowledge_domains WHERE namespace = ?1 AND slug = ?2 AND deleted_at IS NULL LIMIT 1",
        {kv_text(ns), kv_text(slug)}, label);
}

// The newest domains come first. Ties in created_at have no second sort key, so their order across
// pages is not fixed.
Stored<std::vector<SqlRow>> KnowledgeStore::list_domains(std::string_view ns, std::int64_t limit, std::int64_t offset,
                                                         std::string_view label) {
    return all_rows(
        "SELECT * FROM knowledge_domains WHERE namespace = ?1 AND deleted_at IS NULL ORDER BY created_at DESC LIMIT "
        "?2 OFFSET ?3",
        {kv_text(ns), SqlValue::integer(limit), SqlValue::integer(offset)}, label);
}

Stored<std::int64_t> KnowledgeStore::count_domains(std::string_view ns, std::string_view label) {
    auto v = scalar("SELECT COUNT(*) FROM knowledge_domains WHERE namespace = ?1 AND deleted_at IS NULL", {kv_text(ns)},
                    label);
    if (!v) return std::unexpected(std::move(v.error()));
    return count_value(*v);
}

// --------------------------------------------------------------- sections

Stored<std::uint64_t> KnowledgeStore::challenge_section(std::string_view atom_id, std::string_view section_type,
                                                        std::string_view label) {
    // Leaves disputed and deprecated sections alone, so a repeated challenge returns 0 and the
    // caller can tell it from the first. A pair of atom and section type has at most one row, as
    // the conflict target in upsert_section requires, so the count is 0 or 1.
    return execute(
        "UPDATE knowledge_sections SET status='disputed' WHERE atom_id=?1 AND section_type=?2 AND status NOT IN "
        "('disputed','deprecated')",
        {kv_text(atom_id), kv_text(section_type)}, label);
}

Stored<std::uint64_t> KnowledgeStore::settle_section(std::string_view atom_id, std::string_view section_type,
                                                     std::string_view new_status, std::string_view label) {
    // Only a disputed section can be settled, so settling twice returns 0 the second time. The new
    // status is written as given; the caller picks a valid one.
    return execute("UPDATE knowledge_sections SET status=?3 WHERE atom_id=?1 AND section_type=?2 AND status='disputed'",
                   {kv_text(atom_id), kv_text(section_type), kv_text(new_status)}, label);
}

// Inserts a section or replaces the one of the same type on that atom, leaving the atom's other
// sections untouched. It returns the id of the row that was stored: after a conflict that is the
// old row's id and not s.id.
Stored<std::string> KnowledgeStore::upsert_section(const SectionWrite& s, std::string_view label) {
    // RETURNING makes this a write that yields a row, so it needs query_row on the writer;
    // execute() would give back just a count.
    auto w = writer(label);
    if (!w) return std::unexpected(std::move(w.error()));
    // New text makes the old embedding stale, so it is set to NULL. A 'verified' section drops to
    // 'reviewed', since the check was made on the former text; a status such as 'disputed'
    // survives the edit. In the CASE a bare status means the stored value. created_at is not in
    // the update list and stays.
    auto row = (*w)->query_row(SqlStatement{
        "INSERT INTO knowledge_sections (id, atom_id, namespace, section_type, heading, content, tokens, sort_order, "
        "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT(atom_id, section_type) "
        "DO UPDATE SET heading=excluded.heading, content=excluded.content, tokens=excluded.tokens, "
        "sort_order=excluded.sort_order, embedding=NULL, updated_at=excluded.updated_at, status = CASE WHEN status = "
        "'verified' THEN 'reviewed' ELSE status END RETURNING id",
        {kv_text(s.id), kv_text(s.atom_id), kv_text(s.namespace_), kv_text(s.section_type), kv_text(s.heading),
         kv_text(s.content), SqlValue::integer(static_cast<std::int64_t>(s.tokens)), SqlValue::integer(s.sort_order),
         SqlValue::integer(s.now), SqlValue::integer(s.now)},
        std::string(label)});
    if (!row) return std::unexpected(storage_failure(label, row.error()));
    const SqlValue* id = *row ? (*row)->get("id") : nullptr;
    if (!id || !id->as_text()) return std::unexpected(RuntimeError::internal(std::string(label) + ": no id returned"));
    return *id->as_text();
}

// --- search pass

namespace {

// The columns of an atom that a search pass reads; the content under a name
// the record reader leaves alone, so that it is not copied.
constexpr std::string_view kSearchAtomColumns =
    "id, namespace, slug, name, description, tags, finalized, status, content AS search_content";
// The prefix is needed because the text index has columns with the same names, such as id, slug
// and name, which would be ambiguous in the join.
constexpr std::string_view kSearchAtomColumnsJoined =
    "a.id, a.namespace, a.slug, a.name, a.description, a.tags, a.finalized, a.status, a.deleted_at, a.content AS "
    "search_content";

// Builds atoms and contents as parallel lists: entry i of one belongs to entry i of the other.
// Each content is a view into a string owned by c.rows, so the rows must stay alive and unchanged
// as long as the views are used. Moving the vector keeps its elements in place, so returning the
// struct by move is fine.
KnowledgeStore::SearchCandidates search_candidates_of(std::vector<SqlRow> rows) {
    KnowledgeStore::SearchCandidates c;
    c.rows = std::move(rows);
    c.atoms.reserve(c.rows.size());
    c.contents.reserve(c.rows.size());
    for (const SqlRow& row : c.rows) {
        auto atom = Atom::from_row(row);
        // A row that does not parse is dropped from both lists but stays in rows, so positions in
        // rows may not match positions in atoms.
        if (!atom) continue;
        const SqlValue* content = row.get("search_content");
        const std::string* text = content ? content->as_text() : nullptr;
        c.atoms.push_back(std::move(*atom));
        // Missing or non-text content becomes an empty view, which keeps the two lists the same
        // length.
        c.contents.push_back(text ? std::string_view(*text) : std::string_view());
    }
    return c;
}

}  // namespace

// Opens the cached reader ahead of the first query, so that a failure to open is reported under
// this label.
Stored<void> KnowledgeStore::open_search_reader(std::string_view label) {
    auto r = reader(label);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

// Finds atoms by full-text match, optionally narrowed by a second test on the words in held. The
// limit cuts the matches in index order and not by rank, so ranking is left to the caller.
Stored<KnowledgeStore::SearchCandidates> KnowledgeStore::search_text_atoms(std::string_view ns, std::string_view match,
                                                                           std::optional<std::string_view> held,
                                                                           std::int64_t limit, std::string_view label) {
    // The atom rows are reached by rowid from the index, in its order; the
    // text table's own columns would load each row once more.
    std::string sql = "SELECT ";
    sql += kSearchAtomColumnsJoined;
    // In SQLite, CROSS JOIN fixes the loop order: the index is the outer loop and each atom is
    // fetched by its rowid. There is no deleted_at test, since the index holds live atoms only.
    sql +=
        " FROM fts_knowledge f CROSS JOIN knowledge_atoms a ON a.rowid = f.rowid WHERE fts_knowledge MATCH ?1 AND "
        "a.namespace = ?2";
    std::vector<SqlValue> params{kv_text(match), kv_text(ns), SqlValue::integer(limit)};
    if (held) {
        // The texts the index holds of an atom.
        constexpr std::string_view kIndexedTexts[] = {"a.slug", "a.name", "a.description", "a.content"};
        // The limit is already ?3 although it stands last in the SQL, so the extra test uses ?4
        // and its words are pushed fourth. Without held, the statement has three parameters.
        sql += " AND " + fts_held_call(4, kIndexedTexts);
        params.push_back(SqlValue::text(fts_held_words({std::string(*held)}, false)));
    }
    sql += " LIMIT ?3";
    auto rows = all_rows(std::move(sql), std::move(params), label);
    if (!rows) return std::unexpected(std::move(rows.error()));
    return search_candidates_of(std::move(*rows));
}

// Supplies candidates by age where no text match is involved. Mirror rows are not filtered out
// here, unlike in list_atoms.
Stored<KnowledgeStore::SearchCandidates> KnowledgeStore::newest_search_atoms(std::string_view ns,
                                                                             const std::vector<std::string>& statuses,
                                                                             const std::optional<std::string>& exclude,
                                                                             std::int64_t limit,
                                                                             std::string_view label) {
    // Numbers start at 3 because ?1 is the namespace and ?2 the limit; the clause's parameters are
    // pushed after those two.
    StatusClause clause = status_filter_clause(statuses, exclude, 3);
    std::string sql = "SELECT ";
    sql += kSearchAtomColumns;
    sql += " FROM knowledge_atoms WHERE namespace = ?1 AND deleted_at IS NULL" + clause.sql +
           " ORDER BY created_at DESC LIMIT ?2";
    std::vector<SqlValue> params{kv_text(ns), SqlValue::integer(limit)};
    for (auto& p : clause.params) params.push_back(SqlValue::text(std::move(p)));
    auto rows = all_rows(std::move(sql), std::move(params), label);
    if (!rows) return std::unexpected(std::move(rows.error()));
    return search_candidates_of(std::move(*rows));
}

// --- hit rows

namespace {

// "{head}?2,?3,...) AND deleted_at IS NULL" with the namespace as ?1 and the ids after it.
// The rows are found through the identifiers (`+namespace` keeps the
// planner off the namespace indexes, which would read the whole namespace).
std::pair<std::string, std::vector<SqlValue>> hit_rows_statement(std::string_view head, std::string_view ns,
                                                                 const std::vector<std::string>& ids) {
    // For the ids {"a", "b"} the loop appends "?2,?3" and the parameters become namespace, "a",
    // "b". Index i maps to i + 2 because SQLite numbers from 1 and ?1 is taken. Each id uses one
    // bound parameter, so SQLite's parameter limit also bounds the list.
    std::string sql(head);
    std::vector<SqlValue> params{kv_text(ns)};
    params.reserve(ids.size() + 1);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) sql += ',';
        sql += '?' + std::to_string(i + 2);
        params.push_back(kv_text(ids[i]));
    }
    sql += ") AND deleted_at IS NULL";
    return {std::move(sql), std::move(params)};
}

}  // namespace

Stored<void> KnowledgeStore::open_reader(std::string_view label) {
    auto r = reader(label);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

Stored<std::vector<SqlRow>> KnowledgeStore::hit_atom_rows(std::string_view ns, const std::vector<std::string>& ids,
                                                          std::string_view label) {
    // Answers an empty list without opening the reader. For other lists the rows come back in no
    // promised order, and unknown or deleted ids are simply absent, so match rows to hits by id.
    if (ids.empty()) return std::vector<SqlRow>{};
    auto [sql, params] = hit_rows_statement(
        "SELECT id, slug, name, description, tags, finalized, status FROM knowledge_atoms WHERE +namespace = ?1 AND "
        "id IN (",
        ns, ids);
    return all_rows(std::move(sql), std::move(params), label);
}

Stored<std::vector<SqlRow>> KnowledgeStore::hit_domain_rows(std::string_view ns, const std::vector<std::string>& ids,
                                                            std::string_view label) {
    if (ids.empty()) return std::vector<SqlRow>{};
    auto [sql, params] = hit_rows_statement(
        "SELECT id, slug, name, description, tags FROM knowledge_domains WHERE +namespace = ?1 AND id IN (", ns, ids);
    return all_rows(std::move(sql), std::move(params), label);
}

// --- compose

// --- index

Stored<std::optional<SqlRow>> KnowledgeStore::index_atom(std::string_view ns, std::string_view ref) {
    auto r = reader("index reader");
    if (!r) return std::unexpected(std::move(r.error()));
    constexpr std::string_view label = "index atom lookup";
    auto row = (*r)->query_row(SqlStatement{
        "SELECT * FROM knowledge_atoms WHERE namespace = ?1 AND (id = ?2 OR slug = ?2) AND deleted_at IS NULL LIMIT 1",
        {kv_text(ns), kv_text(ref)},
        std::string(label)});
    if (!row) return std::unexpected(storage_failure(label, row.error()));
    return std::move(*row);
}

Stored<KnowledgeStore::IndexPage> KnowledgeStore::index_atom_page(std::string_view ns, std::int64_t limit,
                                                                  const std::optional<IndexPageEnd>& after) {
    // Drops the cached reader, so each page is read through a newly opened one. Other methods of
    // this store then continue on the new reader. If opening fails, reader_ stays empty and the
    // next call tries again.
    reader_.reset();
    auto r = reader("index page reader");
    if (!r) return std::unexpected(std::move(r.error()));
    constexpr std::string_view label = "index page";
    // The order of the (namespace, created_at DESC) index read backwards: no
    // sort, and each page starts where the last one ended.
    std::string sql = "SELECT *, rowid AS index_row FROM knowledge_atoms WHERE namespace = ?1 AND deleted_at IS NULL";
    std::vector<SqlValue> params{kv_text(ns), SqlValue::integer(limit)};
    if (after) {
        // Continues after the last row in the sort order, which is created_at rising and rowid
        // falling. After an end of created_at 100 and row 7, the next rows are those at 100 with a
        // rowid below 7, then those above 100. Testing created_at alone would skip or repeat rows
        // that share a timestamp. The condition and the ORDER BY must change together.
        sql += " AND (created_at > ?3 OR (created_at = ?3 AND rowid < ?4))";
        params.push_back(SqlValue::integer(after->created_at));
        params.push_back(SqlValue::integer(after->row));
    }
    sql += " ORDER BY created_at, rowid DESC LIMIT ?2";
    auto rows = (*r)->query_all(SqlStatement{std::move(sql), std::move(params), std::string(label)});
    if (!rows) return std::unexpected(storage_failure(label, rows.error()));
    IndexPage page{std::move(*rows), std::nullopt};
    // An empty page leaves end unset, so there is no position to continue from. Otherwise the end
    // is taken from the last row, and only if both of its values are integers.
    if (!page.rows.empty()) {
        const SqlValue* created = page.rows.back().get("created_at");
        const SqlValue* row = page.rows.back().get("index_row");
        if (created && created->as_integer() && row && row->as_integer())
            page.end = IndexPageEnd{*created->as_integer(), *row->as_integer()};
    }
    return page;
}

}  // namespace vantu::knowledge
