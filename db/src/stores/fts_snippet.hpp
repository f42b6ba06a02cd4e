// The excerpt of a text-index row that a search returns beside each hit, as
// the auxiliary function vantu_snippet of the text index.
//
// vantu_snippet(table, column, open, close, ellipsis, tokens) takes the
// arguments of the index's built-in snippet() and gives the same text where
// no two matches of the row share a character: the window of `tokens` tokens
// that holds the most (and the most different) matches, preferring one that
// starts a sentence, with `ellipsis` where text before or after it is left
// out and each match between `open` and `close`. Where matches overlap (a run
// of one character, a periodic text, two query words that share letters),
// each part of the text is still written once, in order, so the excerpt is
// never longer than that of an ordinary text of the same token count. Its
// work grows with the row's length and matches, not with their square.
//
// It serves tables of the trigram tokenizer. The excerpt is cut only between
// two characters of the row's own text (as the tokenizer reads characters)
// and never past its end, whatever the length of a character once folded,
// so it is valid UTF-8 wherever the row is. What the index reports (a
// token's start, a match's phrase and position) is checked against the row
// first; a report that does not fit it fails the statement with
// SQLITE_CORRUPT_VTAB.
#pragma once

#include <sqlite3.h>

#include <expected>

#include "vantu/storage/error.hpp"

namespace vantu::stores {

inline constexpr const char* kFtsSnippetFunction = "vantu_snippet";

// Registers vantu_snippet with the text index of the connection. Called once
// per connection, when it is opened.
std::expected<void, SqliteError> register_fts_snippet(sqlite3* db);

}  // namespace vantu::stores
