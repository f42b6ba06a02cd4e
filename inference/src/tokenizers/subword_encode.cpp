/*
 * Turns text into WordPiece ids by greedy longest match. wordpiece_encode cuts the raw text at
 * added tokens, wordpiece_split normalises the stretches between them and cuts those at spaces,
 * and append_word_pieces looks each word up in the tries. Single texts are padded to the
 * tokenizer's limit and batches to their longest member. tokenize_pair calls wordpiece_split
 * directly, so added tokens written in its texts are normalised and split like other text. Scratch
 * buffers belong to one call or one chunk, so threads share only the read-only tables.
 */
#include <algorithm>
#include <exception>

#include "vantu/inference/compute_pool.hpp"
#include "vantu/types/log.hpp"
#include "vantu/types/text.hpp"
#include "subword_internal.hpp"

namespace vantu {

namespace {

constexpr std::string_view kSubwordLogTarget = "quarvel_inference::tokenizer::wordpiece";

// Pieces of one normalised word, appended to `ids`: longest match from the
// left, the first in the word-start trie and the rest in the continuation
// trie. A word that the vocabulary cannot cover, or one of more than the
// tokenizer's word length limit, is one unknown token.
void append_word_pieces(const WordPieceTokenizer::Tables& tables, std::string_view word, WordPieceScratch& scratch,
                        TokenIds& ids) {
    scratch.code_points.clear();
    for (std::size_t pos = 0; pos < word.size();) scratch.code_points.push_back(decode_utf8(word, pos));
    const std::u32string_view cps = scratch.code_points;
    // The limit counts code points, not bytes, and a word of exactly that length is still matched.
    if (cps.size() > tables.max_word_chars) {
        ids.push_back(tables.unk);
        return;
    }
    // Remembers where this word's ids begin, so a later failure can take them back. If "un" and
    // "##aff" match in "unaffx" but nothing covers "x", both ids are removed and one unknown id
    // takes their place.
    const std::size_t first = ids.size();
    std::size_t start = 0;
    while (start < cps.size()) {
        const DoubleArrayTrie& trie = start == 0 ? tables.word_start : tables.continuation;
        const auto match = trie.longest_match(cps, start);
        if (!match) {
            ids.resize(first);
            ids.push_back(tables.unk);
            return;
        }
        ids.push_back(match->id);
        // The end is an index into the whole word, not a length counted from start.
        start = match->end;
    }
}

// Byte position of the nearest character boundary after `p` where an added
// token starts, or the end of the text.
std::size_t next_added_token(const std::vector<std::string>& added, std::string_view text, std::size_t p) {
    // The caller has already found that no added token starts at p, so the search begins one
    // character on. The result therefore lies beyond p, which keeps the loop in wordpiece_encode
    // moving.
    std::size_t q = p;
    decode_utf8(text, q);
    for (; q < text.size(); decode_utf8(text, q)) {
        const std::string_view rest = text.substr(q);
        for (const std::string& token : added) {
            if (rest.starts_with(token)) return q;
        }
    }
    return text.size();
}

}  // namespace

void wordpiece_split(const WordPieceTokenizer& tokenizer, std::string_view text, WordPieceScratch& scratch,
                     TokenIds& ids) {
    const auto& tables = tokenizer.tables();
    scratch.normalized.clear();
    // Only an estimate: a lone "," becomes " , ", three bytes from one, so the string may still
    // grow.
    scratch.normalized.reserve(2 * text.size());
    wordpiece_normalize(text, tables.normalizer, scratch.normalized);
    const std::string_view normalized = scratch.normalized;
    if (!tables.normalizer.bert_pre_tokenizer) {
        if (!normalized.empty()) append_word_pieces(tables, normalized, scratch, ids);
        return;
    }
    for (std::size_t pos = 0; pos < normalized.size();) {
        std::size_t end = normalized.find(' ', pos);
        if (end == std::string_view::npos) end = normalized.size();
        // Neighbouring spaces leave empty stretches, which must not become words: in "a  b" the
        // second search starts at 2, finds the space at 2 and adds nothing.
        if (end > pos) append_word_pieces(tables, normalized.substr(pos, end - pos), scratch, ids);
        pos = end + 1;
    }
}

void wordpiece_encode(const WordPieceTokenizer& tokenizer, std::string_view text, WordPieceScratch& scratch,
                      TokenIds& ids) {
    const auto& tables = tokenizer.tables();
    ids.clear();
    ids.push_back(tables.cls);
    if (tables.added_list.empty()) {
        wordpiece_split(tokenizer, text, scratch, ids);
    } else {
        std::size_t p = 0;
        while (p < text.size()) {
            const std::string_view rest = text.substr(p);
            // Compared with the raw text, before normalisation, so "[SEP]" is still recognised
            // when the options lower-case everything.
            auto hit = std::find_if(tables.added_list.begin(), tables.added_list.end(),
                                    [&](const std::string& token) { return rest.starts_with(token); });
            if (hit != tables.added_list.end()) {
                // The lookup cannot miss, because added_list was filled from the keys of
                // added_map.
                ids.push_back(tables.added_map.find(*hit)->second);
                p += hit->size();
                continue;
            }
            const std::size_t q = next_added_token(tables.added_list, text, p);
            wordpiece_split(tokenizer, text.substr(p, q - p), scratch, ids);
            p = q;
        }
    }
    ids.push_back(tables.sep);

    const std::size_t max_len = tokenizer.max_seq_len();
    if (ids.size() > max_len) {
        log_warn(kSubwordLogTarget, "truncating tokenized input to max_seq_len",
                 {{"original_len", ids.size()}, {"max_seq_len", max_len}});
        // The cut drops the closing separator, so the last kept id is overwritten with it: with a
        // limit of 4, CLS a b c SEP becomes CLS a b SEP. A limit of 0 leaves nothing to overwrite.
        ids.resize(max_len);
        if (!ids.empty()) ids.back() = tables.sep;
    }
}

WordPieceChunk encode_batch_chunk(const WordPieceTokenizer& tokenizer, std::span<const std::string> texts,
                                  std::size_t chunk) {
    WordPieceChunk out{.chunk = chunk};
    WordPieceScratch scratch;
    TokenIds ids;
    out.encodings.reserve(texts.size());
    for (const std::string& text : texts) {
        // wordpiece_encode clears ids first, so one buffer serves the whole chunk and each text
        // takes its own copy.
        wordpiece_encode(tokenizer, text, scratch, ids);
        out.encodings.emplace_back(ids.begin(), ids.end());
        out.longest = std::max(out.longest, ids.size());
    }
    return out;
}

std::vector<TokenizedInput> wordpiece_tokenize_batch(const WordPieceTokenizer& tokenizer,
                                                     std::span<const std::string> texts, std::size_t processors) {
    if (texts.empty()) return {};
    const std::size_t bytes = batch_bytes(texts);
    // run_batch makes its own plan from the same three values. The two must agree, because the
    // chunk size found here turns a begin position into a result slot.
    const auto plan = plan_batch(texts.size(), processors, bytes);
    const std::size_t chunk_size = plan ? plan->chunk_size : texts.size();
    std::vector<WordPieceChunk> results(plan ? plan->chunks : 1);
    run_batch(
        texts.size(), processors,
        [&](std::size_t begin, std::size_t end) {
            // With chunks of 10, begin 20 gives slot 2. Each chunk writes only its own slot, so no
            // lock is needed and joining the slots in order restores the order of the texts.
            const std::size_t chunk = begin / chunk_size;
            results[chunk] = encode_batch_chunk(tokenizer, texts.subspan(begin, end - begin), chunk);
        },
        bytes);
    std::vector<TokenIds> encodings;
    encodings.reserve(texts.size());
    for (auto& result : results) {
        for (auto& ids : result.encodings) encodings.push_back(std::move(ids));
    }
    return finish_batch(std::move(encodings), tokenizer.pad_id());
}

TokenizedInput WordPieceTokenizer::tokenize(std::string_view text) const {
    WordPieceScratch scratch;
    TokenIds ids;
    wordpiece_encode(*this, text, scratch, ids);
    return finish_encoding(std::move(ids), max_seq_len_, tables_->pad);
}

std::vector<TokenizedInput> WordPieceTokenizer::tokenize_batch(std::span<const std::string> texts) const {
    return wordpiece_tokenize_batch(*this, texts, compute::threads());
}

TokenizedInput WordPieceTokenizer::tokenize_pair(std::string_view first, std::string_view second) const {
    WordPieceScratch scratch;
    TokenIds a;
    TokenIds b;
    wordpiece_split(*this, first, scratch, a);
    wordpiece_split(*this, second, scratch, b);

    // Three places go to CLS and the two separators. The first text has priority: with a limit of
    // 10 the budget is 7, so 5 ids of the first leave room for 2 of the second.
    const std::size_t budget = max_seq_len_ >= 3 ? max_seq_len_ - 3 : 0;
    if (a.size() > budget) {
        a.resize(budget);
        b.clear();
    } else {
        b.resize(std::min(b.size(), budget - a.size()));
    }

    TokenIds ids;
    TokenIds types;
    ids.reserve(a.size() + b.size() + 3);
    ids.push_back(tables_->cls);
    ids.insert(ids.end(), a.begin(), a.end());
    ids.push_back(tables_->sep);
    // Type 0 covers CLS, the first text and its separator. The resize below adds type 1 for the
    // second text and the last separator, so both steps depend on how far ids has grown.
    types.assign(ids.size(), 0);
    ids.insert(ids.end(), b.begin(), b.end());
    ids.push_back(tables_->sep);
    types.resize(ids.size(), 1);
    // Takes effect only for limits below 3, where the special tokens alone are too many.
    if (ids.size() > max_seq_len_) {
        ids.resize(max_seq_len_);
        types.resize(max_seq_len_);
    }
    if (ids.size() != types.size()) fatal_invariant("token_type_ids length must match input_ids before padding");

    TokenizedInput out = finish_encoding(std::move(ids), max_seq_len_, tables_->pad);
    // finish_encoding fills the types with zeros, so the real ones are copied in afterwards. They
    // are no longer than the limit, and the padding stays 0.
    std::copy(types.begin(), types.end(), out.token_type_ids.begin());
    return out;
}

}  // namespace vantu
