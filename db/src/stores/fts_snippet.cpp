#include "stores/fts_snippet.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sqlite_callback.hpp"
#include "vantu/db/fts_fold.hpp"

namespace vantu::stores {

namespace {

// One match of a query phrase in the column being excerpted: the phrase and
// the token position where it starts.
struct SnippetMatch {
    int phrase;
    int position;
};

// The matches of the row in column `column`, ordered by position (the index
// yields them so; ties keep its order). A match of no phrase of the query,
// or outside the column's `column_size` tokens, is an index out of step
// with its rows.
int snippet_column_matches(const Fts5ExtensionApi* api, Fts5Context* fts, int column, int column_size,
                           std::size_t phrases, std::vector<SnippetMatch>& out) {
    out.clear();
    int count = 0;
    if (int rc = api->xInstCount(fts, &count); rc != SQLITE_OK) return rc;
    for (int i = 0; i < count; ++i) {
        int phrase = 0, col = 0, position = 0;
        if (int rc = api->xInst(fts, i, &phrase, &col, &position); rc != SQLITE_OK) return rc;
        if (col != column) continue;
        if (phrase < 0 || static_cast<std::size_t>(phrase) >= phrases || position < 0 || position > column_size)
            return SQLITE_CORRUPT_VTAB;
        out.push_back({phrase, position});
    }
    if (!std::ranges::is_sorted(out, {}, &SnippetMatch::position))
        std::ranges::stable_sort(out, {}, &SnippetMatch::position);
    return SQLITE_OK;
}

// The matches that fall in a window of token positions [start, start +
// tokens), kept as the window moves forward over the ordered matches: each
// match enters and leaves once, so scoring every window costs one pass.
class SnippetWindow {
public:
    SnippetWindow(const std::vector<SnippetMatch>& matches, const std::vector<int>& phrase_sizes)
        : matches_(matches), sizes_(phrase_sizes), seen_(phrase_sizes.size(), 0) {}

    // Moves the window to start at `start`, never before its last start.
    void move_to(std::int64_t start, std::int64_t tokens) {
        while (lo_ < matches_.size() && matches_[lo_].position < start) {
            if (lo_ < hi_) leave(matches_[lo_]);
            ++lo_;
        }
        hi_ = std::max(hi_, lo_);
        while (hi_ < matches_.size() && matches_[hi_].position < start + tokens) enter(matches_[hi_++]);
    }

    bool empty() const { return lo_ == hi_; }
    // 1000 for every phrase the window holds, 1 for every further match.
    int score() const { return static_cast<int>(1000 * distinct_ + (hi_ - lo_ - distinct_)); }
    int first_position() const { return matches_[lo_].position; }
    // Where the window's last match (in the index's order) ends.
    int last_end() const {
        const SnippetMatch& m = matches_[hi_ - 1];
        return m.position + sizes_[static_cast<std::size_t>(m.phrase)];
    }

private:
    void enter(const SnippetMatch& m) {
        if (seen_[static_cast<std::size_t>(m.phrase)]++ == 0) ++distinct_;
    }
    void leave(const SnippetMatch& m) {
        if (--seen_[static_cast<std::size_t>(m.phrase)] == 0) --distinct_;
    }

    const std::vector<SnippetMatch>& matches_;
    const std::vector<int>& sizes_;
    std::vector<int> seen_;  // matches in the window, per phrase
    std::size_t distinct_ = 0;
    std::size_t lo_ = 0, hi_ = 0;
};

// The text of a column as the index API gives it (no text for a NULL value).
std::string_view snippet_column_text(const char* text, int size) {
    return text != nullptr && size > 0 ? std::string_view(text, static_cast<std::size_t>(size)) : std::string_view();
}

// Where the tokens of a column's text lie in that text. The tokenizer's
// start offset of a token is taken only inside the text, in order and at the
// first byte of a character; its end offset is never used, as it counts the
// bytes of the folded token (see fts_char_end): a token spans three
// characters of the text from its start. So every cut falls between two
// characters of the text, never past its end.
class SnippetTokenSpans {
public:
    explicit SnippetTokenSpans(std::string_view text) : text_(text) {}

    // Takes the token that the tokenizer says starts at byte `start`; false
    // when no character of the text starts there after the last one taken.
    bool take(int start) {
        if (start < 0 || static_cast<std::size_t>(start) > text_.size()) return false;
        const auto at = static_cast<std::size_t>(start);
        boundary_ = fts_char_start(text_, boundary_, at);
        if (boundary_ != at) return false;
        begin = at;
        return true;
    }
    // Where the token taken last ends.
    std::size_t end() const { return fts_char_end(text_, begin, 3); }

    std::size_t begin = 0;  // where the token taken last starts

private:
    std::string_view text_;
    std::size_t boundary_ = 0;  // the start of a character, none taken past it
};

// The token positions of a column at which a sentence starts: the first
// token, and every token that follows white space after a "." or ":". The
// text is read once, however long its runs of white space, and only up to
// token starts that lie inside it, in order (nothing is cut here).
struct SentenceStarts {
    std::string_view doc;
    int position = 0;
    std::size_t scanned = 0;    // bytes of the text looked at so far
    bool blank_before = false;  // the byte before `scanned` is white space
    char last_mark = 0;         // the last byte before `scanned` that is not
    std::vector<int> starts;

    static bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

    static int take(void* ctx, int flags, const char*, int, int start, int) {
        return sqlite_callback([&] {
            auto* s = static_cast<SentenceStarts*>(ctx);
            if (flags & FTS5_TOKEN_COLOCATED) return SQLITE_OK;
            if (start < 0 || static_cast<std::size_t>(start) < s->scanned ||
                static_cast<std::size_t>(start) > s->doc.size())
                return SQLITE_CORRUPT_VTAB;
            for (; s->scanned < static_cast<std::size_t>(start); ++s->scanned) {
                const char c = s->doc[s->scanned];
                s->blank_before = blank(c);
                if (!s->blank_before) s->last_mark = c;
            }
            if (s->position == 0 || (s->blank_before && (s->last_mark == '.' || s->last_mark == ':')))
                s->starts.push_back(s->position);
            ++s->position;
            return SQLITE_OK;
        });
    }
};

// The best window of a row: its column, first token and the column's size.
struct SnippetChoice {
    int score = 0;
    int column = 0;
    int start = 0;
    int column_size = 0;
};

// The first token of the window that starts at the match at `first` and
// ends at `last_end`, centred on its matches and kept inside the column.
int centred_start(int first, int last_end, std::int64_t tokens, int column_size) {
    std::int64_t start = first - (tokens - (last_end - first)) / 2;
    if (start + tokens > column_size) start = column_size - tokens;
    return static_cast<int>(std::max<std::int64_t>(start, 0));
}

// Scores every window of the column that starts at a match or at the
// sentence start before a match, and keeps the best in `best`.
int choose_snippet_window(const Fts5ExtensionApi* api, Fts5Context* fts, int column, std::int64_t tokens,
                          const std::vector<int>& phrase_sizes, std::vector<SnippetMatch>& matches,
                          SnippetChoice& best) {
    const char* doc = nullptr;
    int doc_size = 0;
    if (int rc = api->xColumnText(fts, column, &doc, &doc_size); rc != SQLITE_OK) return rc;
    SentenceStarts sentences{snippet_column_text(doc, doc_size)};
    if (int rc = api->xTokenize(fts, doc, doc_size, &sentences, &SentenceStarts::take); rc != SQLITE_OK) return rc;
    int column_size = 0;
    if (int rc = api->xColumnSize(fts, column, &column_size); rc != SQLITE_OK) return rc;
    if (int rc = snippet_column_matches(api, fts, column, column_size, phrase_sizes.size(), matches); rc != SQLITE_OK)
        return rc;

    const std::vector<int>& starts = sentences.starts;
    SnippetWindow at_match(matches, phrase_sizes);
    SnippetWindow at_sentence(matches, phrase_sizes);
    std::size_t sentence = 0;
    for (const SnippetMatch& m : matches) {
        at_match.move_to(m.position, tokens);
        if (!at_match.empty() && at_match.score() > best.score)
            best = {at_match.score(), column,
                    centred_start(at_match.first_position(), at_match.last_end(), tokens, column_size), column_size};
        if (starts.empty() || column_size <= tokens) continue;
        while (sentence + 1 < starts.size() && starts[sentence + 1] <= m.position) ++sentence;
        if (starts[sentence] >= m.position) continue;
        at_sentence.move_to(starts[sentence], tokens);
        const int score = at_sentence.score() + (starts[sentence] == 0 ? 120 : 100);
        if (score > best.score) best = {score, column, starts[sentence], column_size};
    }
    return SQLITE_OK;
}

// The matches of one column merged where they share tokens, in order.
class MatchRuns {
public:
    MatchRuns(const std::vector<SnippetMatch>& matches, const std::vector<int>& phrase_sizes)
        : matches_(matches), sizes_(phrase_sizes) {
        next();
    }
    int start = -1;
    int end = -1;  // the run's last token

    void next() {
        start = end = -1;
        for (; at_ < matches_.size(); ++at_) {
            const SnippetMatch& m = matches_[at_];
            const int last = m.position - 1 + sizes_[static_cast<std::size_t>(m.phrase)];
            if (start < 0) {
                start = m.position;
                end = last;
            } else if (m.position <= end) {
                end = std::max(end, last);
            } else {
                break;
            }
        }
    }

private:
    const std::vector<SnippetMatch>& matches_;
    const std::vector<int>& sizes_;
    std::size_t at_ = 0;
};

// Writes the window's text with its matches marked. Text is copied from the
// column only forward of what was written, so tokens that share characters
// (as the trigrams of one run do) never write them twice.
struct SnippetWriter {
    std::string_view text;
    std::string_view open, close;
    int range_start = 0;
    int range_end = 0;
    MatchRuns runs;
    SnippetTokenSpans spans{text};
    int position = 0;
    std::size_t copied = 0;  // bytes of `text` written or passed over
    std::string out;

    // Appends the text up to byte `to` (at most its end), as a C string would
    // hold it (up to its first NUL).
    void copy_to(std::size_t to) {
        to = std::min(to, text.size());
        if (to <= copied) return;
        const std::string_view piece = text.substr(copied, to - copied);
        out.append(piece.substr(0, piece.find('\0')));
        copied = to;
    }
    void mark(std::string_view marker) { out.append(marker.substr(0, marker.find('\0'))); }

    int write(int flags, int start) {
        if (flags & FTS5_TOKEN_COLOCATED) return SQLITE_OK;
        const int pos = position++;
        const bool ranged = range_end > 0;
        if (ranged && (pos < range_start || pos > range_end)) return SQLITE_OK;
        if (!spans.take(start)) return SQLITE_CORRUPT_VTAB;
        if (ranged && range_start != 0 && pos == range_start) copied = std::max(copied, spans.begin);
        if (pos == runs.start) {
            copy_to(spans.begin);
            mark(open);
        }
        if (pos == runs.end) {
            if (ranged && runs.start < range_start) mark(open);
            copy_to(spans.end());
            mark(close);
            runs.next();
        }
        if (ranged && pos == range_end) {
            copy_to(spans.end());
            if (pos >= runs.start && pos < runs.end) mark(close);
        }
        return SQLITE_OK;
    }

    static int take(void* ctx, int flags, const char*, int, int start, int) {
        return sqlite_callback([&] { return static_cast<SnippetWriter*>(ctx)->write(flags, start); });
    }
};

std::string_view snippet_arg(sqlite3_value* v) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(v));
    return text != nullptr ? std::string_view(text) : std::string_view();
}

int write_snippet(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_value** args, std::string& out,
                  bool& null_text) {
    const int wanted_column = sqlite3_value_int(args[0]);
    const std::string_view ellipsis = snippet_arg(args[3]);
    const std::int64_t tokens = sqlite3_value_int(args[4]);

    std::vector<int> phrase_sizes(static_cast<std::size_t>(std::max(0, api->xPhraseCount(fts))));
    for (std::size_t p = 0; p < phrase_sizes.size(); ++p) phrase_sizes[p] = api->xPhraseSize(fts, static_cast<int>(p));

    SnippetChoice best;
    best.column = std::max(wanted_column, 0);
    std::vector<SnippetMatch> matches;
    const int columns = api->xColumnCount(fts);
    for (int c = 0; c < columns; ++c) {
        if (wanted_column >= 0 && wanted_column != c) continue;
        if (int rc = choose_snippet_window(api, fts, c, tokens, phrase_sizes, matches, best); rc != SQLITE_OK)
            return rc;
    }

    const char* text = nullptr;
    int text_size = 0;
    if (int rc = api->xColumnText(fts, best.column, &text, &text_size); rc != SQLITE_OK) return rc;
    if (best.column_size == 0) {
        if (int rc = api->xColumnSize(fts, best.column, &best.column_size); rc != SQLITE_OK) return rc;
    }
    if (text == nullptr) {
        null_text = true;
        return SQLITE_OK;
    }
    if (int rc = snippet_column_matches(api, fts, best.column, best.column_size, phrase_sizes.size(), matches);
        rc != SQLITE_OK)
        return rc;

    SnippetWriter w{.text = snippet_column_text(text, text_size),
                    .open = snippet_arg(args[1]),
                    .close = snippet_arg(args[2]),
                    .range_start = best.start,
                    .range_end = static_cast<int>(std::min<std::int64_t>(best.start + tokens - 1, INT32_MAX)),
                    .runs = MatchRuns(matches, phrase_sizes)};
    if (best.start > 0) w.mark(ellipsis);
    while (w.runs.start >= 0 && w.runs.start < best.start) w.runs.next();
    if (int rc = api->xTokenize(fts, text, text_size, &w, &SnippetWriter::take); rc != SQLITE_OK) return rc;
    if (w.range_end >= best.column_size - 1)
        w.copy_to(w.text.size());
    else
        w.mark(ellipsis);
    out = std::move(w.out);
    return SQLITE_OK;
}

void fts_snippet_call(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
                      sqlite3_value** args) {
    if (argc != 5) {
        sqlite3_result_error(ctx, "wrong number of arguments to function vantu_snippet()", -1);
        return;
    }
    sqlite_function_call(ctx, [&] {
        std::string out;
        bool null_text = false;
        if (int rc = write_snippet(api, fts, args, out, null_text); rc != SQLITE_OK) {
            sqlite3_result_error_code(ctx, rc);
            return;
        }
        if (null_text)
            sqlite3_result_null(ctx);
        else
            sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    });
}

}  // namespace

std::expected<void, SqliteError> register_fts_snippet(sqlite3* db) {
    fts5_api* api = nullptr;
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
        sqlite3_step(st);
    }
    sqlite3_finalize(st);
    if (api == nullptr) return std::unexpected(SqliteError::from_code(SQLITE_ERROR, "the text index is not available"));
    rc = api->xCreateFunction(api, kFtsSnippetFunction, nullptr, fts_snippet_call, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(SqliteError::from_code(rc));
    return {};
}

}  // namespace vantu::stores
