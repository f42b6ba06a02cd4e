/*
 * Decides whether texts hold given words once both are folded as the trigram index folds them, and
 * offers that test to SQL as a function. A tokenizer kept per thread does the folding, and
 * FtsHeldWord searches the folded bytes with a border table, so it never steps back in the text.
 * One group of functions writes the words argument and the SQL call; the other parses that
 * argument inside the function and keeps the words with the statement. A connection needs
 * register_fts_held before it can prepare such a call.
 */
#include "stores/fts_held.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <memory>

#include "sqlite_callback.hpp"
#include "stores/statement.hpp"
#include "vantu/db/connection.hpp"
#include "vantu/db/fts_fold.hpp"

namespace vantu {

namespace {

// The trigram tokenizer on a private in-memory connection of the thread.
class HeldTokenizer {
public:
    // A failed step returns early with tokenizer_ still null; nothing is reported until
    // each_folded checks for it.
    HeldTokenizer() {
        configure_sqlite_library();
        if (sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                            nullptr) != SQLITE_OK)
            return;
        fts5_api* api = nullptr;
        sqlite3_stmt* st = nullptr;
        // FTS5 writes the address of its API through the bound pointer when the statement is
        // stepped. If the prepare fails, `api` stays null.
        if (sqlite3_prepare_v2(db_, "SELECT fts5(?1)", -1, &st, nullptr) == SQLITE_OK) {
            sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
            sqlite3_step(st);
        }
        sqlite3_finalize(st);
        void* context = nullptr;
        if (api == nullptr || api->xFindTokenizer(api, "trigram", &context, &api_) != SQLITE_OK) return;
        if (api_.xCreate(context, nullptr, 0, &tokenizer_) != SQLITE_OK) tokenizer_ = nullptr;
    }
    HeldTokenizer(const HeldTokenizer&) = delete;
    HeldTokenizer& operator=(const HeldTokenizer&) = delete;
    ~HeldTokenizer() {
        // The tokenizer goes first, because its module belongs to the connection closed next.
        if (tokenizer_ != nullptr) api_.xDelete(tokenizer_);
        sqlite3_close(db_);
    }

    // Calls `take` with the folded characters of `text` in order, as long as
    // it returns true. The tokenizer gives one trigram per character (the
    // character and the next two, each folded); the first trigram and the
    // last character of every later one spell the folded text. What `take`
    // throws is thrown here once the tokenizer has returned.
    template <class Take>
    void each_folded(std::string_view text, Take& take) const {
        struct Sink {
            Take* take;
            bool first = true;
            std::exception_ptr fault;
        } sink{&take};
        if (tokenizer_ == nullptr) std::abort();  // the library lacks its text index
        if (text.empty()) return;                 // nothing to fold; a NULL value has no bytes to point at
        auto token = [](void* ctx, int, const char* bytes, int size, int, int) -> int {
            auto* s = static_cast<Sink*>(ctx);
            // The tokenizer is C code, which no exception may cross, so a fault is parked in the
            // sink until it has returned.
            return sqlite_callback(
                [&] {
                    if (size <= 0) return SQLITE_OK;
                    int from = 0;
                    if (!s->first) {
                        // Steps back over UTF-8 continuation bytes to the start of the last
                        // character. For "abcd" the trigrams "abc" and "bcd" pass on "abc" and
                        // then "d".
                        from = size - 1;
                        while (from > 0 && (static_cast<unsigned char>(bytes[from]) & 0xC0) == 0x80) --from;
                    }
                    s->first = false;
                    const std::string_view folded(bytes + from, static_cast<std::size_t>(size - from));
                    // A code other than SQLITE_OK ends the tokenizing, so a search can stop at its
                    // first match.
                    return (*s->take)(folded) ? SQLITE_OK : SQLITE_DONE;
                },
                &s->fault);
        };
        api_.xTokenize(tokenizer_, &sink, FTS5_TOKENIZE_DOCUMENT, text.data(), static_cast<int>(text.size()), token);
        if (sink.fault) std::rethrow_exception(sink.fault);
    }

private:
    sqlite3* db_ = nullptr;
    fts5_tokenizer api_{};
    Fts5Tokenizer* tokenizer_ = nullptr;
};

// One tokenizer per thread needs no lock, which the connection opened without a mutex relies on.
const HeldTokenizer& held_tokenizer() {
    thread_local const HeldTokenizer tokenizer;
    return tokenizer;
}

}  // namespace

std::string fts_index_fold(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto take = [&out](std::string_view folded) {
        out.append(folded);
        return true;
    };
    held_tokenizer().each_folded(text, take);
    return out;
}

namespace {

// The byte after the character that starts at byte `at` of `text`.
std::size_t fts_next_char(std::string_view text, std::size_t at) {
    // `at` must lie inside the text. ASCII and stray continuation bytes count as one character
    // each; a lead byte takes the continuation bytes after it.
    if (static_cast<unsigned char>(text[at++]) < 0xC0) return at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    return at;
}

}  // namespace

// Moves `count` characters on from `from` and stops at the end of the text. In "aéb", two
// characters from 0 end at byte 3.
std::size_t fts_char_end(std::string_view text, std::size_t from, std::size_t count) {
    std::size_t at = std::min(from, text.size());
    for (; count > 0 && at < text.size(); --count) at = fts_next_char(text, at);
    return at;
}

// Gives the first character boundary at or after `at`, walking from `from`, itself a boundary. In
// "aéb", byte 2 lies inside "é" and gives 3.
std::size_t fts_char_start(std::string_view text, std::size_t from, std::size_t at) {
    at = std::min(at, text.size());
    while (from < at) from = fts_next_char(text, from);
    return from;
}

bool FtsHeldWord::in(std::string_view text) const {
    if (folded_.empty()) return true;
    bool found = false;
    // The matched length outlives each call of `take`, since a word usually spans several
    // characters.
    std::size_t k = 0;
    auto take = [&](std::string_view folded) {
        for (char c : folded) {
            while (k > 0 && c != folded_[k]) k = border_[k - 1];
            if (c == folded_[k] && ++k == folded_.size()) {
                found = true;
                // Stopping is required here: `k` equals the word's length, and another byte would
                // be compared past its end.
                return false;
            }
        }
        return true;
    };
    held_tokenizer().each_folded(text, take);
    return found;
}

// border_[i] is the length of the longest proper prefix of the word that also ends at i: "abab"
// gives 0, 0, 1, 2. It is sized from folded_, so folded_ must be declared first in the class.
FtsHeldWord::FtsHeldWord(std::string_view word) : folded_(fts_index_fold(word)), border_(folded_.size(), 0) {
    for (std::size_t i = 1, k = 0; i < folded_.size(); ++i) {
        while (k > 0 && folded_[i] != folded_[k]) k = border_[k - 1];
        if (folded_[i] == folded_[k]) ++k;
        border_[i] = k;
    }
}

// `text` must already be folded with fts_index_fold. Looking for "aab" in "aaab", the third "a"
// drops k from 2 to border 1, matches again, and "b" completes the word.
bool FtsHeldWord::in_folded(std::string_view text) const {
    if (folded_.empty()) return true;
    for (std::size_t i = 0, k = 0; i < text.size(); ++i) {
        while (k > 0 && text[i] != folded_[k]) k = border_[k - 1];
        if (text[i] == folded_[k] && ++k == folded_.size()) return true;
    }
    return false;
}

// The words argument: "&" (all) or "|" (any), then each word as its byte
// length in decimal, ":" and its bytes, so that a word may hold any text.
std::string fts_held_words(const std::vector<std::string>& held, bool any) {
    // The words "ab" and "c:d" under all give "&2:ab3:c:d"; the length tells the second colon from
    // a separator.
    std::string out(1, any ? '|' : '&');
    for (const std::string& word : held) out.append(std::to_string(word.size())).append(1, ':').append(word);
    return out;
}

// The texts become part of the SQL as expressions and are not bound, so they must never carry user
// input.
std::string fts_held_call(std::size_t param, std::span<const std::string_view> texts) {
    std::string out = std::string(stores::kFtsHeldFunction) + "(?" + std::to_string(param);
    for (std::string_view text : texts) out.append(", ").append(text);
    return out + ")";
}

namespace stores {

namespace {

struct HeldWords {
    bool any = false;
    std::vector<FtsHeldWord> words;
};

// The words of a words argument; a malformed rest is left out.
std::unique_ptr<HeldWords> parse_held_words(std::string_view text) {
    auto out = std::make_unique<HeldWords>();
    if (text.empty()) return out;
    out->any = text.front() == '|';
    text.remove_prefix(1);
    while (!text.empty()) {
        const std::size_t colon = text.find(':');
        std::size_t size = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + std::min(colon, text.size()), size);
        // The npos test must come first, as the later tests compute with `colon`. From "2:ab3:c:d"
        // the first round takes "ab" and removes four bytes.
        if (colon == std::string_view::npos || ec != std::errc() || end != text.data() + colon ||
            size > text.size() - colon - 1)
            break;
        out->words.emplace_back(text.substr(colon + 1, size));
        text.remove_prefix(colon + 1 + size);
    }
    return out;
}

std::string_view held_value_text(sqlite3_value* value) {
    if (sqlite3_value_type(value) == SQLITE_NULL) return {};
    const auto* data = reinterpret_cast<const char*>(sqlite3_value_text(value));
    // The size is asked for after the text, because fetching the text may convert the value and
    // change its length.
    const int size = sqlite3_value_bytes(value);
    return data != nullptr ? std::string_view(data, static_cast<std::size_t>(size)) : std::string_view();
}

void fts_held_sql_result(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    if (argc < 1) {
        sqlite3_result_int(ctx, 0);
        return;
    }
    // The words are read once per statement and kept with it.
    std::unique_ptr<HeldWords> parsed;
    // SQLite may drop the kept words at any time, so a null here just means parsing them again.
    const auto* words = static_cast<const HeldWords*>(sqlite3_get_auxdata(ctx, 0));
    if (words == nullptr) {
        parsed = parse_held_words(held_value_text(argv[0]));
        words = parsed.get();
    }
    // One word is looked for as the texts are read; several in the texts
    // folded once.
    std::vector<std::string> texts;
    if (words->words.size() > 1) {
        texts.reserve(static_cast<std::size_t>(argc - 1));
        for (int i = 1; i < argc; ++i) texts.push_back(fts_index_fold(held_value_text(argv[i])));
    }
    auto held = [&](const FtsHeldWord& w) {
        for (int i = 1; i < argc; ++i) {
            // An empty `texts` marks the single-word case; the index is one lower because argv[0]
            // holds the words.
            if (texts.empty() ? w.in(held_value_text(argv[i])) : w.in_folded(texts[static_cast<std::size_t>(i - 1)]))
                return true;
        }
        return false;
    };
    // The answer if no word settles it: no words under all give 1, under any 0. Below, the first
    // held word settles any, and the first missing one settles all.
    bool result = !words->any;
    for (const FtsHeldWord& w : words->words) {
        if (held(w) == words->any) {
            result = words->any;
            break;
        }
    }
    sqlite3_result_int(ctx, result ? 1 : 0);
    // This comes last because SQLite may delete the words during this very call, after which
    // `words` must not be used.
    if (parsed) sqlite3_set_auxdata(ctx, 0, parsed.release(), [](void* p) { delete static_cast<HeldWords*>(p); });
}

void fts_held_sql_call(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    sqlite_function_call(ctx, [&] { fts_held_sql_result(ctx, argc, argv); });
}

}  // namespace

std::string fts_held_condition(std::string_view table, std::size_t param) {
    const std::string t(table);
    const std::string texts[] = {t + ".title", t + ".body"};
    const std::string_view views[] = {texts[0], texts[1]};
    return fts_held_call(param, views);
}

std::expected<void, SqliteError> register_fts_held(sqlite3* db) {
    // The argument count of -1 admits any number of texts. The deterministic flag holds because
    // the result depends on the arguments alone.
    if (const int rc =
            sqlite3_create_function_v2(db, kFtsHeldFunction, -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                       nullptr, fts_held_sql_call, nullptr, nullptr, nullptr);
        rc != SQLITE_OK)
        return std::unexpected(SqliteError::from_code(rc));
    return {};
}

}  // namespace stores
}  // namespace vantu
