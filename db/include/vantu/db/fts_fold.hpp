// Case folding as the text index folds it, and the check that a text holds a
// word as the index would find the word in it. Both use the index's own
// trigram tokenizer (on a private in-memory connection of the calling
// thread), so they agree with the index on every character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vantu {

// `text` with every character folded as the trigram index folds it. Texts
// shorter than three characters give an empty text (the index holds nothing
// for them); the tokenizer stops at a NUL character, and so does the result.
std::string fts_index_fold(std::string_view text);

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

}  // namespace vantu
