// Case folding as the text index folds it, and the check that a text holds a
// word as the index would find the word in it, in C++ and as an SQL function.
// Both use the index's own trigram tokenizer (on a private in-memory
// connection of the calling thread), so they agree with the index on every
// character.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantu {

// `text` with every character folded as the trigram index folds it. Texts
// shorter than three characters give an empty text (the index holds nothing
// for them); the tokenizer stops at a NUL character, and so does the result.
std::string fts_index_fold(std::string_view text);

// The byte offset `count` characters after byte `from` of `text`, never past
// its end, with characters read as the index's tokenizer reads them: a byte,
// and after a byte from 0xC0 up the continuation bytes (10xxxxxx) that follow
// it. A token of the trigram index spans three characters of the text from
// its start, however long the token is once folded: the tokenizer's own end
// offsets count the folded bytes, which are not the text's where a
// character's lower case has another UTF-8 length (U+023A and U+212A, say).
std::size_t fts_char_end(std::string_view text, std::size_t from, std::size_t count);

// The first character start of `text` at or after byte `at` (or its end),
// read from the character that starts at byte `from` (no later than `at`).
std::size_t fts_char_start(std::string_view text, std::size_t from, std::size_t at);

// A word of three or more characters looked for in texts: a text holds it
// when the folded word occurs in the folded text, which is when the trigram
// index matches the word as one string there. Each look reads the text once.
class FtsHeldWord {
public:
    explicit FtsHeldWord(std::string_view word);

    // Whether `text`, as stored, holds the word; the text is read only as
    // far as the first place that holds it.
    bool in(std::string_view text) const;
    // Whether a text already passed through fts_index_fold holds the word.
    bool in_folded(std::string_view folded) const;

private:
    std::string folded_;
    std::vector<std::size_t> border_;  // longest proper border of every prefix
};

// The check in SQL. Every connection the database library opens has the
// function vantu_fts_held(words, text...): 1 when the texts hold the words
// (each as FtsHeldWord has it; a NULL text holds nothing) and 0 otherwise.
// `words` is bound as the text fts_held_words gives: every word must be held
// by one of the texts or, with `any`, at least one word. A statement reads
// the words once.
std::string fts_held_words(const std::vector<std::string>& held, bool any);

// The call of the check on the SQL expressions `texts`, with the words bound
// at placeholder `param`: "vantu_fts_held(?param, text1, text2, ...)".
std::string fts_held_call(std::size_t param, std::span<const std::string_view> texts);

}  // namespace vantu
