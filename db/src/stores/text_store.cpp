#include <chrono>
#include <cmath>
#include <limits>

#include "stores/fts_held.hpp"
#include "stores/fts_snippet.hpp"
#include "stores/search_frame.hpp"
#include "stores/statement.hpp"
#include "vantu/db/fts_query.hpp"
#include "vantu/db/openers.hpp"
#include "vantu/db/write_scope.hpp"
#include "vantu/db/pool.hpp"
#include "vantu/db/sqlite_fts_store.hpp"
#include "vantu/db/uuid_column.hpp"
#include "vantu/types/json_read.hpp"

namespace vantu {

using stores::Statement;

namespace {

constexpr auto kText = StorageCapability::Text;

template <class F>
auto text_read(const StoreBackend& backend, std::string_view operation, F&& work) {
    return stores::run_typed(
        [&](const stores::ConnWork& w) {
            return stores::run_read(backend, {kText, operation}, open_fts_reader, w);
        },
        work);
}

template <class F>
auto text_write(const StoreBackend& backend, std::string_view operation, F&& work) {
    return stores::run_typed(
        [&](const stores::ConnWork& w) {
            return stores::run_write(backend, {kText, operation}, w);
        },
        work);
}

std::int64_t to_micros(TextTime t) {
    return std::chrono::floor<std::chrono::microseconds>(t).time_since_epoch().count();
}

// Microseconds back to a time point; none for values that a nanosecond clock
// cannot hold (before 1677 or after 2262).
std::optional<TextTime> from_micros(std::int64_t micros) {
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1000;
    if (micros > limit || micros < -limit) return std::nullopt;
    return TextTime(std::chrono::nanoseconds(micros * 1000));
}

TextTime now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

DbError to_db_error(const ErrorSource& e) {
    if (const auto* s = e.get<SqliteError>()) return DbError::from_sqlite(*s);
    return DbError::invalid_data(e.to_string());
}

// Binds `texts` as TEXT from parameter `first` on.
std::expected<void, ErrorSource> bind_texts(Statement& st, int first, const std::vector<std::string>& texts) {
    for (const auto& t : texts) VANTU_TRY(st.bind_text(first++, t));
    return {};
}

// A MATCH statement bound with ?1 the MATCH text, ?2 the limit and the
// remaining values from ?3 on.
std::expected<Statement, ErrorSource> prepare_match(sqlite3* db, const std::string& sql, const std::string& match,
                                                    std::int64_t limit, const std::vector<std::string>& rest) {
    VANTU_LET(st, Statement::prepare(db, sql));
    VANTU_TRY(st.bind_text(1, match));
    VANTU_TRY(st.bind_int(2, limit));
    VANTU_TRY(bind_texts(st, 3, rest));
    return st;
}

TextFilterClause request_filter(const TextSearchRequest& request, std::string_view table, std::size_t first) {
    return request.filter ? fts_filter_clause(*request.filter, table, first) : TextFilterClause{};
}

std::expected<std::uint64_t, ErrorSource> read_count(sqlite3* db, const std::string& sql,
                                                     const std::vector<std::string>& texts, int first_index,
                                                     const std::optional<std::string>& match = std::nullopt) {
    VANTU_LET(st, Statement::prepare(db, sql));
    if (match) VANTU_TRY(st.bind_text(1, *match));
    VANTU_TRY(bind_texts(st, first_index, texts));
    VANTU_LET(row, st.step());
    if (!row) return 0;
    VANTU_LET(n, st.integer(0));
    return static_cast<std::uint64_t>(n);
}

// Bodies longer than this get no snippet; callers show the start of the text
// instead.
constexpr std::uint64_t kMaxSnippetBodyBytes = 8192;

std::string snippet_column(std::string_view table, std::uint64_t tokens) {
    if (tokens == 0 || table.empty()) return "NULL AS snippet";
    std::uint64_t n = std::min<std::uint64_t>(tokens, 2147483647);
    const std::string t(table);
    return "CASE WHEN length(CAST(" + t + ".body AS BLOB)) <= " + std::to_string(kMaxSnippetBodyBytes) + " THEN " +
           stores::kFtsSnippetFunction + "(" + t + ", 3, '', '', '...', " + std::to_string(n) + ") END AS snippet";
}

// The FROM and WHERE of a search statement: the text table matched (and
// narrowed to the rows whose short words match, and to those that hold the
// strings looked up by their first characters), or, for a query of short
// words only, the short-word table matched and joined to the text rows.
struct FtsSource {
    std::string from_where;
    std::string rank;                 // the rank column that orders the rows
    std::string rank_table;           // the table whose match ranks them
    std::string snippet_table;        // empty when no snippet can be made
    std::string match;                // bound at ?1
    std::vector<std::string> params;  // bound from ?3 on, before any other value
};

FtsSource fts_source(const std::string& table, const FtsMatch& match) {
    const std::string words = fts_words_table(table);
    FtsSource src;
    if (match.text) {
        src.from_where = " FROM " + table + " WHERE " + table + " MATCH ?1";
        src.rank = table + ".rank";
        src.rank_table = table;
        src.snippet_table = table;
        src.match = *match.text;
        if (match.words) {
            // "+" keeps the rowid list away from FTS5, which would otherwise
            // run the whole MATCH once for every row of the list.
            src.from_where +=
                " AND +" + table + ".rowid IN (SELECT rowid FROM " + words + " WHERE " + words + " MATCH ?3)";
            src.params.push_back(*match.words);
        }
        if (!match.held.empty()) {
            src.from_where += " AND " + stores::fts_held_condition(table, 3 + src.params.size());
            src.params.push_back(stores::fts_held_words(match.held, match.any_held));
        }
    } else {
        src.from_where = " FROM " + words + " CROSS JOIN " + table + " ON " + table + ".rowid = " + words +
                         ".rowid WHERE " + words + " MATCH ?1";
        src.rank = words + ".rank";
        src.rank_table = words;
        src.match = *match.words;
    }
    return src;
}

std::optional<std::string> non_empty(std::optional<std::string> s) {
    if (s && s->empty()) return std::nullopt;
    return s;
}

std::expected<Uuid, ErrorSource> uuid_column(const std::string& text, int index) {
    auto id = parse_uuid_any_form(text);
    if (!id) return std::unexpected(stores::conversion_error(index, id.error()));
    return *id;
}

// One row of a ranked statement (subject_id, rank, title, snippet, ...) as a
// hit without its score, and the row's rank.
std::expected<std::pair<TextHit, double>, ErrorSource> ranked_row(Statement& st, std::size_t position) {
    VANTU_LET(text, st.text(0));
    VANTU_LET(id, uuid_column(text, 0));
    VANTU_LET(rank, st.opt_real(1));
    if (!rank) return std::unexpected(stores::column_type_error(st.raw(), 1));
    VANTU_LET(title, st.text(2));
    VANTU_LET(snippet, st.opt_text(3));
    TextHit hit;
    hit.subject_id = id;
    hit.position = static_cast<std::uint32_t>(position);
    hit.title = non_empty(std::move(title));
    hit.snippet = non_empty(std::move(snippet));
    return std::pair{std::move(hit), *rank};
}

// The hits' scores: their ranks normalised within the result.
void score_ranked_hits(std::vector<TextHit>& hits, const std::vector<double>& ranks) {
    auto relevance = normalize_fts_ranks(ranks);
    for (std::size_t i = 0; i < hits.size(); ++i) hits[i].score = fixed_point_score(relevance[i]);
}

// Reads the rows of a ranked statement (subject_id, rank, title, snippet)
// and turns them into hits with normalised scores, in statement order.
std::expected<std::vector<TextHit>, ErrorSource> read_ranked_hits(Statement& st) {
    std::vector<TextHit> hits;
    std::vector<double> ranks;
    for (;;) {
        VANTU_LET(row, st.step());
        if (!row) break;
        VANTU_LET(row_hit, ranked_row(st, hits.size() + 1));
        hits.push_back(std::move(row_hit.first));
        ranks.push_back(row_hit.second);
    }
    score_ranked_hits(hits, ranks);
    return hits;
}

// The best `limit` rows without snippets. The index ranks its matches in
// an inner statement that reads no stored column (the rank function runs
// once per match, where ordering by the rank column runs it twice); only the
// rows it keeps are read and checked against the filter. A filter that drops
// rows widens the inner cut until `limit` rows pass or the matches run out.
// Rows of equal rank keep the index's order, as the rank column's sort does,
// so the result is the same as ordering every match by rank and cutting.
std::expected<std::vector<TextHit>, ErrorSource> top_ranked_search(sqlite3* db, const std::string& table,
                                                                   const FtsSource& src, const TextFilterClause& filter,
                                                                   const std::vector<std::string>& params,
                                                                   std::uint32_t limit) {
    if (limit == 0) return std::vector<TextHit>{};
    const std::string sql = "SELECT " + table + ".subject_id, top.r, " + table + ".title, NULL, CASE WHEN (1" +
                            filter.clause + ") THEN 1 ELSE 0 END FROM (SELECT " + src.rank_table +
                            ".rowid AS id, bm25(" + src.rank_table + ") AS r" + src.from_where +
                            " ORDER BY r LIMIT ?2) AS top CROSS JOIN " + table + " ON " + table +
                            ".rowid = top.id ORDER BY top.r";
    constexpr std::int64_t kWidest = std::int64_t{1} << 40;
    for (std::int64_t cut = 2 * static_cast<std::int64_t>(limit);; cut = std::min(kWidest, cut * 8)) {
        VANTU_LET(st, prepare_match(db, sql, src.match, cut, params));
        std::vector<TextHit> hits;
        std::vector<double> ranks;
        std::int64_t seen = 0;
        while (hits.size() < limit) {
            VANTU_LET(row, st.step());
            if (!row) break;
            ++seen;
            VANTU_LET(keep, st.integer(4));
            if (keep == 0) continue;
            VANTU_LET(row_hit, ranked_row(st, hits.size() + 1));
            hits.push_back(std::move(row_hit.first));
            ranks.push_back(row_hit.second);
        }
        if (hits.size() == limit || seen < cut || cut == kWidest) {
            score_ranked_hits(hits, ranks);
            return hits;
        }
    }
}

std::expected<std::vector<TextHit>, ErrorSource> ranked_search(sqlite3* db, const std::string& table,
                                                               const FtsMatch& match,
                                                               const TextSearchRequest& request) {
    FtsSource src = fts_source(table, match);
    auto filter = request_filter(request, table, 3 + src.params.size());
    std::vector<std::string> params = src.params;
    params.insert(params.end(), filter.params.begin(), filter.params.end());
    const bool snippets = request.snippet_tokens != 0 && !src.snippet_table.empty();
    if (!snippets) return top_ranked_search(db, table, src, filter, params, request.limit);
    std::string sql = "SELECT " + table + ".subject_id, " + src.rank + ", " + table + ".title, " +
                      snippet_column(src.snippet_table, request.snippet_tokens) + src.from_where + filter.clause +
                      " ORDER BY " + src.rank + " LIMIT ?2";
    VANTU_LET(st, prepare_match(db, sql, src.match, request.limit, params));
    return read_ranked_hits(st);
}

std::expected<std::vector<TextHit>, ErrorSource> unranked_search(sqlite3* db, const std::string& table,
                                                                 const FtsMatch& match,
                                                                 const TextSearchRequest& request) {
    FtsSource src = fts_source(table, match);
    auto filter = request_filter(request, table, 3 + src.params.size());
    std::string sql =
        "SELECT " + table + ".subject_id, " + table + ".title" + src.from_where + filter.clause + " LIMIT ?2";
    src.params.insert(src.params.end(), filter.params.begin(), filter.params.end());
    VANTU_LET(st, prepare_match(db, sql, src.match, request.limit, src.params));
    std::vector<TextHit> hits;
    for (;;) {
        VANTU_LET(row, st.step());
        if (!row) break;
        VANTU_LET(text, st.text(0));
        VANTU_LET(id, uuid_column(text, 0));
        VANTU_LET(title, st.text(1));
        TextHit hit;
        hit.subject_id = id;
        hit.score = fixed_point_score(1.0);
        hit.position = static_cast<std::uint32_t>(hits.size() + 1);
        hit.title = non_empty(std::move(title));
        hits.push_back(std::move(hit));
    }
    return hits;
}

// Candidates in the order the index yields matches, then FTS5 ranks only
// those. The ranked statement repeats the filter so that rows of the same
// subjects outside it (another namespace or kind) cannot come in.
std::expected<std::vector<TextHit>, ErrorSource> capped_search(sqlite3* db, const std::string& table,
                                                               const FtsMatch& match, const TextSearchRequest& request,
                                                               std::optional<std::uint32_t> cap) {
    std::uint32_t effective = cap ? std::max(*cap, request.limit) : request.limit;
    std::vector<std::string> candidates;
    {
        FtsSource src = fts_source(table, match);
        auto filter = request_filter(request, table, 3 + src.params.size());
        std::string sql = "SELECT " + table + ".subject_id" + src.from_where + filter.clause + " LIMIT ?2";
        src.params.insert(src.params.end(), filter.params.begin(), filter.params.end());
        VANTU_LET(st, prepare_match(db, sql, src.match, effective, src.params));
        for (;;) {
            VANTU_LET(row, st.step());
            if (!row) break;
            VANTU_LET(text, st.text(0));
            candidates.push_back(std::move(text));
        }
    }
    if (candidates.empty()) return std::vector<TextHit>{};

    FtsSource src = fts_source(table, match);
    std::string list;
    for (std::size_t i = 0; i < candidates.size(); ++i)
        list += (i ? ", ?" : "?") + std::to_string(3 + src.params.size() + i);
    auto filter = request_filter(request, table, 3 + src.params.size() + candidates.size());
    std::string sql = "SELECT " + table + ".subject_id, " + src.rank + ", " + table + ".title, " +
                      snippet_column(src.snippet_table, request.snippet_tokens) + src.from_where + " AND " + table +
                      ".subject_id IN (" + list + ")" + filter.clause + " ORDER BY " + src.rank + " LIMIT ?2";
    src.params.insert(src.params.end(), candidates.begin(), candidates.end());
    src.params.insert(src.params.end(), filter.params.begin(), filter.params.end());
    VANTU_LET(st, prepare_match(db, sql, src.match, request.limit, src.params));
    return read_ranked_hits(st);
}

std::expected<std::optional<TextDocument>, ErrorSource> read_document(Statement& st) {
    VANTU_LET(id_text, st.text(0));
    VANTU_LET(kind_text, st.text(1));
    VANTU_LET(title, st.text(2));
    VANTU_LET(body, st.text(3));
    VANTU_LET(tags, st.text(4));
    VANTU_LET(ns, st.text(5));
    VANTU_LET(metadata, st.opt_text(6));
    VANTU_LET(updated, st.integer(7));
    VANTU_LET(id, uuid_column(id_text, 0));
    auto kind = substrate_kind_from_str(kind_text);
    if (!kind) return std::unexpected(stores::conversion_error(1, kind.error().to_string()));

    TextDocument doc;
    doc.subject_id = id;
    doc.kind = *kind;
    if (!title.empty()) doc.title = std::move(title);
    doc.body = std::move(body);
    doc.tags = parse_tags_json(tags);
    doc.namespace_ = std::move(ns);
    if (metadata) {
        auto value = read_json_or_discarded(*metadata);
        if (!value.is_discarded()) doc.metadata = std::move(value);
    }
    auto updated_at = from_micros(updated);
    if (!updated_at)
        return std::unexpected(stores::conversion_error(7, "timestamp out of range: " + std::to_string(updated)));
    doc.updated_at = *updated_at;
    return std::optional<TextDocument>(std::move(doc));
}

std::expected<std::vector<std::int64_t>, ErrorSource> mapped_rowids(sqlite3* db, std::string_view table,
                                                                    std::string_view ns, std::string_view subject_id) {
    VANTU_LET(st, Statement::prepare(db, "SELECT fts_rowid FROM " + fts_rowmap_table(table) +
                                             " WHERE namespace = ?1 AND subject_id = ?2 ORDER BY fts_rowid"));
    VANTU_TRY(st.bind_text(1, ns));
    VANTU_TRY(st.bind_text(2, subject_id));
    std::vector<std::int64_t> rowids;
    for (;;) {
        VANTU_LET(row, st.step());
        if (!row) break;
        VANTU_LET(rowid, st.integer(0));
        rowids.push_back(rowid);
    }
    return rowids;
}

std::expected<std::optional<TextDocument>, ErrorSource> get_document(sqlite3* db, const std::string& table,
                                                                     const std::string& ns, const std::string& id) {
    VANTU_LET(rowids, mapped_rowids(db, table, ns, id));
    for (auto rowid : rowids) {
        VANTU_LET(st, Statement::prepare(db,
                                         "SELECT subject_id, kind, title, body, tags, namespace, metadata, "
                                         "updated_at FROM " +
                                             table + " WHERE rowid = ?1 AND namespace = ?2 AND subject_id = ?3"));
        VANTU_TRY(st.bind_int(1, rowid));
        VANTU_TRY(st.bind_text(2, ns));
        VANTU_TRY(st.bind_text(3, id));
        VANTU_LET(row, st.step());
        if (row) return read_document(st);
    }
    return std::optional<TextDocument>{};
}

std::expected<void, ErrorSource> replace_document(sqlite3* db, const std::string& table, const TextDocument& doc) {
    VANTU_TRY(fts_remove_document_rows(db, table, doc.namespace_, format_uuid(doc.subject_id)));
    return fts_insert_document_row(db, table, doc);
}

}  // namespace

// ------------------------------------------------------------ row format

std::string fts_rowmap_table(std::string_view table) { return "_" + std::string(table) + "_rowmap"; }

std::string fts_words_table(std::string_view table) { return "_" + std::string(table) + "_words"; }

namespace {

// Writes the short words of every row of the text table into its (empty)
// short-word table.
std::expected<void, ErrorSource> fill_fts_words(sqlite3* db, const std::string& table) {
    const std::string words = fts_words_table(table);
    VANTU_LET(insert, Statement::prepare(db, "INSERT INTO " + words + " (rowid, words) VALUES (?1, ?2)"));
    VANTU_LET(rows, Statement::prepare(db, "SELECT rowid, title, body, tags FROM " + table));
    for (;;) {
        VANTU_LET(row, rows.step());
        if (!row) return {};
        VANTU_LET(rowid, rows.integer(0));
        VANTU_LET(title, rows.opt_text(1));
        VANTU_LET(body, rows.opt_text(2));
        VANTU_LET(tags, rows.opt_text(3));
        std::string text = fts_short_words(title, body.value_or(std::string()), parse_tags_json(tags.value_or("")));
        if (text.empty()) continue;
        VANTU_TRY(insert.bind_int(1, rowid));
        VANTU_TRY(insert.bind_text(2, text));
        VANTU_TRY(insert.run());
        sqlite3_reset(insert.raw());
    }
}

// Whether the table `name` exists. SQLite's table names ignore ASCII letter
// case, and so does the look-up: the text tables of namespaces that differ
// only in case ("Acme", "acme") are one table, whose rows carry their
// namespace, and so are its lookup and short-word tables.
std::expected<bool, ErrorSource> fts_side_table_exists(sqlite3* db, const std::string& name) {
    VANTU_LET(st, Statement::prepare(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1 COLLATE NOCASE"));
    VANTU_TRY(st.bind_text(1, name));
    return st.step();
}

}  // namespace

std::expected<void, ErrorSource> ensure_fts_words(sqlite3* db, std::string_view table) {
    const std::string words = fts_words_table(table);
    VANTU_LET(found, fts_side_table_exists(db, words));
    if (found) return {};
    VANTU_LET(tx, stores::Transaction::begin(db));
    // Another process may have made and filled it since the first look.
    VANTU_LET(made, fts_side_table_exists(db, words));
    if (made) return tx.commit();
    VANTU_TRY(stores::exec(db, ("CREATE VIRTUAL TABLE " + words + " USING fts5(words, tokenize='ascii')").c_str()));
    VANTU_TRY(fill_fts_words(db, std::string(table)));
    return tx.commit();
}

std::expected<void, ErrorSource> ensure_fts_rowmap(sqlite3* db, std::string_view table) {
    const std::string map = fts_rowmap_table(table);
    VANTU_LET(found, fts_side_table_exists(db, map));
    if (found) return {};
    VANTU_LET(tx, stores::Transaction::begin(db));
    VANTU_TRY(stores::exec(db, ("CREATE TABLE IF NOT EXISTS " + map +
                                " (namespace TEXT NOT NULL, subject_id TEXT NOT NULL, fts_rowid INTEGER NOT NULL, "
                                "PRIMARY KEY (namespace, subject_id, fts_rowid)) WITHOUT ROWID")
                                   .c_str()));
    VANTU_TRY(stores::exec(db, ("INSERT OR IGNORE INTO " + map +
                                " (namespace, subject_id, fts_rowid) "
                                "SELECT namespace, subject_id, rowid FROM " +
                                std::string(table) + " WHERE namespace IS NOT NULL AND subject_id IS NOT NULL")
                                   .c_str()));
    return tx.commit();
}

std::expected<std::uint64_t, ErrorSource> fts_remove_document_rows(sqlite3* db, std::string_view table,
                                                                   std::string_view ns, std::string_view subject_id) {
    VANTU_LET(rowids, mapped_rowids(db, table, ns, subject_id));
    if (rowids.empty()) return 0;
    std::uint64_t removed = 0;
    {
        VANTU_LET(st, Statement::prepare(db, "DELETE FROM " + std::string(table) +
                                                 " WHERE rowid = ?1 AND namespace = ?2 AND subject_id = ?3"));
        VANTU_LET(words, Statement::prepare(db, "DELETE FROM " + fts_words_table(table) + " WHERE rowid = ?1"));
        VANTU_TRY(st.bind_text(2, ns));
        VANTU_TRY(st.bind_text(3, subject_id));
        for (auto rowid : rowids) {
            VANTU_TRY(st.bind_int(1, rowid));
            VANTU_LET(n, st.run());
            removed += static_cast<std::uint64_t>(n);
            sqlite3_reset(st.raw());
            VANTU_TRY(words.bind_int(1, rowid));
            VANTU_TRY(words.run());
            sqlite3_reset(words.raw());
        }
    }
    VANTU_LET(st, Statement::prepare(
                      db, "DELETE FROM " + fts_rowmap_table(table) + " WHERE namespace = ?1 AND subject_id = ?2"));
    VANTU_TRY(st.bind_text(1, ns));
    VANTU_TRY(st.bind_text(2, subject_id));
    VANTU_TRY(st.run());
    return removed;
}

std::expected<void, ErrorSource> fts_insert_document_row(sqlite3* db, std::string_view table, const TextDocument& doc) {
    const std::string id = format_uuid(doc.subject_id);
    {
        VANTU_LET(st, Statement::prepare(db, "INSERT INTO " + std::string(table) +
                                                 " (subject_id, kind, title, body, tags, namespace, metadata, "
                                                 "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
        VANTU_TRY(st.bind_text(1, id));
        VANTU_TRY(st.bind_text(2, as_str(doc.kind)));
        VANTU_TRY(st.bind_text(3, doc.title ? *doc.title : std::string()));
        VANTU_TRY(st.bind_text(4, doc.body));
        VANTU_TRY(st.bind_text(5, encode_tags_json(doc.tags)));
        VANTU_TRY(st.bind_text(6, doc.namespace_));
        if (doc.metadata)
            VANTU_TRY(st.bind_text(7, doc.metadata->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
        else
            VANTU_TRY(st.bind_null(7));
        VANTU_TRY(st.bind_int(8, to_micros(doc.updated_at)));
        VANTU_TRY(st.run());
    }
    const std::int64_t rowid = sqlite3_last_insert_rowid(db);
    {
        VANTU_LET(st, Statement::prepare(db, "INSERT OR IGNORE INTO " + fts_rowmap_table(table) +
                                                 " (namespace, subject_id, fts_rowid) VALUES (?1, ?2, ?3)"));
        VANTU_TRY(st.bind_text(1, doc.namespace_));
        VANTU_TRY(st.bind_text(2, id));
        VANTU_TRY(st.bind_int(3, rowid));
        VANTU_TRY(st.run());
    }
    std::optional<std::string_view> title;
    if (doc.title) title = *doc.title;
    const std::string words = fts_short_words(title, doc.body, doc.tags);
    if (words.empty()) return {};
    VANTU_LET(st, Statement::prepare(db, "INSERT INTO " + fts_words_table(table) + " (rowid, words) VALUES (?1, ?2)"));
    VANTU_TRY(st.bind_int(1, rowid));
    VANTU_TRY(st.bind_text(2, words));
    VANTU_TRY(st.run());
    return {};
}

// ------------------------------------------------------------ the store

std::expected<std::shared_ptr<TextSearch>, DbError> SqliteFtsStore::create(const StoreBackend& backend,
                                                                           std::string_view table_key,
                                                                           std::string_view tokenizer) {
    auto table = ensure_fts_store_schema(backend, table_key, tokenizer);
    if (!table) return std::unexpected(table.error());
    // The lookup tables are made on the connection that writes: the scope's,
    // or the pool's writer.
    auto make_lookups = [&](sqlite3* db) -> std::expected<void, DbError> {
        if (auto r = ensure_fts_rowmap(db, *table); !r) return std::unexpected(to_db_error(r.error()));
        if (auto r = ensure_fts_words(db, *table); !r) return std::unexpected(to_db_error(r.error()));
        return {};
    };
    if (backend.scope) {
        if (auto r = make_lookups(backend.scope->connection()); !r) return std::unexpected(r.error());
    } else {
        auto writer = backend.pool->lock_writer();
        if (!writer) return std::unexpected(writer.error());
        if (auto r = make_lookups(writer->connection()); !r) return std::unexpected(r.error());
    }
    return std::make_shared<SqliteFtsStore>(backend, std::move(*table));
}

SqliteFtsStore::SqliteFtsStore(StoreBackend backend, std::string table)
    : backend_(std::move(backend)), table_(std::move(table)) {}

std::expected<void, StorageError> SqliteFtsStore::fts_upsert(const TextDocument& document) {
    return text_write(backend_, "fts_upsert", [&](sqlite3* db) -> std::expected<void, ErrorSource> {
        VANTU_LET(tx, stores::Transaction::begin(db));
        VANTU_TRY(replace_document(db, table_, document));
        return tx.commit();
    });
}

std::expected<BatchWriteSummary, StorageError> SqliteFtsStore::fts_upsert_batch(
    const std::vector<TextDocument>& documents) {
    return text_write(backend_, "fts_upsert_batch", [&](sqlite3* db) -> std::expected<BatchWriteSummary, ErrorSource> {
        BatchWriteSummary summary;
        summary.attempted = documents.size();
        VANTU_LET(tx, stores::Transaction::begin(db));
        for (const auto& doc : documents) {
            auto outcome =
                stores::with_savepoint(db, "fts_upsert_doc", [&] { return replace_document(db, table_, doc); });
            if (outcome.fatal) return std::unexpected(std::move(*outcome.fatal));
            if (outcome.failed)
                ++summary.failed;
            else
                ++summary.affected;
        }
        VANTU_TRY(tx.commit());
        return summary;
    });
}

std::expected<void, StorageError> SqliteFtsStore::fts_upsert_all(const std::vector<TextDocument>& documents) {
    return text_write(backend_, "fts_upsert_all", [&](sqlite3* db) -> std::expected<void, ErrorSource> {
        VANTU_LET(tx, stores::Transaction::begin(db));
        for (const auto& doc : documents) VANTU_TRY(replace_document(db, table_, doc));
        return tx.commit();
    });
}

std::expected<bool, StorageError> SqliteFtsStore::fts_delete(const std::string& namespace_, const Uuid& subject_id) {
    const std::string id = format_uuid(subject_id);
    return text_write(backend_, "fts_delete", [&](sqlite3* db) -> std::expected<bool, ErrorSource> {
        VANTU_LET(tx, stores::Transaction::begin(db));
        VANTU_LET(removed, fts_remove_document_rows(db, table_, namespace_, id));
        VANTU_TRY(tx.commit());
        return removed > 0;
    });
}

std::expected<std::optional<TextDocument>, StorageError> SqliteFtsStore::fts_get(const std::string& namespace_,
                                                                                 const Uuid& subject_id) {
    const std::string id = format_uuid(subject_id);
    return text_read(backend_, "fts_get", [&](sqlite3* db) { return get_document(db, table_, namespace_, id); });
}

std::expected<std::vector<TextHit>, StorageError> SqliteFtsStore::fts_search(const TextSearchRequest& request) {
    auto match = fts_match_text(request.query, request.match_mode);
    if (!match) return std::vector<TextHit>{};
    return text_read(backend_, "fts_search", [&](sqlite3* db) -> std::expected<std::vector<TextHit>, ErrorSource> {
        return ranked_search(db, table_, *match, request);
    });
}

std::expected<std::vector<TextHit>, StorageError> SqliteFtsStore::fts_search_rank_within_cap(
    const TextSearchRequest& request, TextGatherOptions options) {
    if (options.mode == TextGatherMode::Ranked) return fts_search(request);
    auto match = fts_match_text(request.query, request.match_mode);
    if (!match) return std::vector<TextHit>{};
    if (options.mode == TextGatherMode::Unranked) {
        return text_read(backend_, "fts_search_unranked",
                         [&](sqlite3* db) -> std::expected<std::vector<TextHit>, ErrorSource> {
                             return unranked_search(db, table_, *match, request);
                         });
    }
    return text_read(backend_, "fts_search_rank_within_cap",
                     [&](sqlite3* db) -> std::expected<std::vector<TextHit>, ErrorSource> {
                         return capped_search(db, table_, *match, request, options.cap);
                     });
}

std::expected<std::uint64_t, StorageError> SqliteFtsStore::fts_count(const TextFilter& filter) {
    return text_read(backend_, "fts_count", [&](sqlite3* db) -> std::expected<std::uint64_t, ErrorSource> {
        auto clause = fts_filter_clause(filter, table_, 1);
        std::string sql = "SELECT COUNT(*) FROM " + table_;
        if (!clause.clause.empty()) sql += " WHERE " + clause.clause.substr(5);
        return read_count(db, sql, clause.params, 1);
    });
}

std::expected<TextStats, StorageError> SqliteFtsStore::fts_stats() {
    return text_read(backend_, "fts_stats", [&](sqlite3* db) -> std::expected<TextStats, ErrorSource> {
        VANTU_LET(n, read_count(db, "SELECT COUNT(*) FROM " + table_, {}, 1));
        return TextStats{n, std::nullopt, false};
    });
}

// Besides the FTS5 index, the rowid lookup and the short-word table are
// rebuilt from the rows, so that rows written without them become reachable
// again.
std::expected<TextStats, StorageError> SqliteFtsStore::fts_rebuild(const std::optional<std::string>&) {
    return text_write(backend_, "fts_rebuild", [&](sqlite3* db) -> std::expected<TextStats, ErrorSource> {
        const std::string map = fts_rowmap_table(table_);
        {
            VANTU_LET(tx, stores::Transaction::begin(db));
            VANTU_TRY(stores::exec(db, ("INSERT INTO " + table_ + "(" + table_ + ") VALUES('rebuild')").c_str()));
            VANTU_TRY(stores::exec(db, ("DELETE FROM " + map).c_str()));
            VANTU_TRY(stores::exec(db, ("DELETE FROM " + fts_words_table(table_)).c_str()));
            VANTU_TRY(fill_fts_words(db, table_));
            VANTU_TRY(stores::exec(db, ("INSERT OR IGNORE INTO " + map +
                                        " (namespace, subject_id, fts_rowid) SELECT namespace, subject_id, rowid "
                                        "FROM " +
                                        table_ + " WHERE namespace IS NOT NULL AND subject_id IS NOT NULL")
                                           .c_str()));
            VANTU_TRY(tx.commit());
        }
        VANTU_LET(n, read_count(db, "SELECT COUNT(*) FROM " + table_, {}, 1));
        return TextStats{n, now(), false};
    });
}

std::expected<std::vector<TermStats>, StorageError> SqliteFtsStore::fts_term_stats(
    const std::vector<std::string>& terms, const std::optional<TextFilter>& filter) {
    return text_read(
        backend_, "fts_term_stats", [&](sqlite3* db) -> std::expected<std::vector<TermStats>, ErrorSource> {
            TextFilterClause total_clause;
            if (filter) total_clause = fts_filter_clause(*filter, table_, 1);
            std::string total_sql = "SELECT COUNT(*) FROM " + table_;
            if (!total_clause.clause.empty()) total_sql += " WHERE " + total_clause.clause.substr(5);
            VANTU_LET(total, read_count(db, total_sql, total_clause.params, 1));

            TextFilterClause clause;
            if (filter) clause = fts_filter_clause(*filter, table_, 2);
            const std::string sql = "SELECT COUNT(*) FROM " + table_ + " WHERE " + table_ + " MATCH ?1" + clause.clause;
            // A long term is counted in the rows that hold it whole.
            const std::string held_sql = sql + " AND " + stores::fts_held_condition(table_, 2 + clause.params.size());
            std::vector<TermStats> out;
            out.reserve(terms.size());
            for (const auto& term : terms) {
                std::string m = sanitize_fts_terms(term);
                auto match = fts_term_match(m);
                if (!match) {
                    out.push_back(TermStats{term, std::string(), 0, total, 0.0});
                    continue;
                }
                std::vector<std::string> params = clause.params;
                if (!match->held.empty()) params.push_back(stores::fts_held_words(match->held, false));
                VANTU_LET(d, read_count(db, match->held.empty() ? sql : held_sql, params, 2, match->text));
                out.push_back(TermStats{term, std::move(m), d, total, term_idf(total, d)});
            }
            return out;
        });
}

}  // namespace vantu
