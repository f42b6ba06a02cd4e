#include <algorithm>
#include <exception>
#include <thread>

#include "vantu/types/log.hpp"
#include "vantu/types/text.hpp"
#include "subword_internal.hpp"

namespace vantu {

namespace {

constexpr std::string_view kSubwordLogTarget = "quarvel_inference::tokenizer::wordpiece";

// Pieces of one normalised word: longest match from the left, the first in
// the word-start trie and the rest in the continuation trie; a code point
// that nothing covers becomes one [UNK].
void search_pieces(const WordPieceTokenizer::Tables& tables, std::string_view word, WordPieceScratch& scratch) {
    scratch.code_points.clear();
    for (std::size_t pos = 0; pos < word.size();) scratch.code_points.push_back(decode_utf8(word, pos));
    scratch.pieces.clear();
    const std::u32string_view cps = scratch.code_points;
    std::size_t start = 0;
    while (start < cps.size()) {
        const DoubleArrayTrie& trie = start == 0 ? tables.word_start : tables.continuation;
        if (auto match = trie.longest_match(cps, start)) {
            scratch.pieces.push_back(match->id);
            start = match->end;
        } else {
            scratch.pieces.push_back(tables.unk);
            ++start;
        }
    }
}

// Byte position of the nearest character boundary after `p` where an added
// token starts, or the end of the text.
std::size_t next_added_token(const std::vector<std::string>& added, std::string_view text, std::size_t p) {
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
    scratch.normalized.clear();
    scratch.normalized.reserve(2 * text.size());
    wordpiece_normalize(text, scratch.normalized);

    scratch.words.clear();
    const std::string_view normalized = scratch.normalized;
    for (std::size_t pos = 0; pos < normalized.size();) {
        std::size_t end = normalized.find(' ', pos);
        if (end == std::string_view::npos) end = normalized.size();
        if (end > pos) scratch.words.push_back(normalized.substr(pos, end - pos));
        pos = end + 1;
    }

    const WordCache& cache = tokenizer.word_cache();
    for (const std::string_view word : scratch.words) {
        WordCache::Entry pieces = cache.word_cache_get(word);
        if (!pieces) {
            search_pieces(tokenizer.tables(), word, scratch);
            pieces = cache.word_cache_insert(word, scratch.pieces);
        }
        ids.insert(ids.end(), pieces->begin(), pieces->end());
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
            auto hit = std::find_if(tables.added_list.begin(), tables.added_list.end(),
                                    [&](const std::string& token) { return rest.starts_with(token); });
            if (hit != tables.added_list.end()) {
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
        wordpiece_encode(tokenizer, text, scratch, ids);
        out.encodings.emplace_back(ids.begin(), ids.end());
        out.longest = std::max(out.longest, ids.size());
    }
    return out;
}

std::optional<BatchPlan> plan_wordpiece_batch(std::size_t texts, std::size_t processors) {
    if (processors <= 1 || texts <= 16) return std::nullopt;
    const std::size_t workers = std::min(texts, processors);
    const std::size_t chunk_size = (texts + workers - 1) / workers;
    if (chunk_size == 0) fatal_invariant("chunk size must be non-zero");
    return BatchPlan{chunk_size, (texts + chunk_size - 1) / chunk_size};
}

std::vector<TokenizedInput> wordpiece_tokenize_batch(const WordPieceTokenizer& tokenizer,
                                                     std::span<const std::string> texts, std::size_t processors) {
    if (texts.empty()) return {};
    const auto plan = plan_wordpiece_batch(texts.size(), processors);
    if (!plan) return finish_batch(encode_batch_chunk(tokenizer, texts, 0).encodings, tokenizer.pad_id());

    std::vector<WordPieceChunk> results(plan->chunks);
    auto run_chunk = [&](std::size_t chunk) noexcept {
        try {
            const std::size_t first = chunk * plan->chunk_size;
            const std::size_t count = std::min(plan->chunk_size, texts.size() - first);
            results[chunk] = encode_batch_chunk(tokenizer, texts.subspan(first, count), chunk);
        } catch (...) {
            fatal_invariant("invariant: scoped tokenization worker should not panic");
        }
    };
    std::vector<std::thread> workers;
    workers.reserve(plan->chunks);
    for (std::size_t chunk = 0; chunk < plan->chunks; ++chunk) {
        try {
            workers.emplace_back(run_chunk, chunk);
        } catch (const std::system_error&) {
            run_chunk(chunk);  // no thread to be had: this chunk runs here
        }
    }
    for (auto& worker : workers) worker.join();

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
    return wordpiece_tokenize_batch(*this, texts, std::thread::hardware_concurrency());
}

TokenizedInput WordPieceTokenizer::tokenize_pair(std::string_view first, std::string_view second) const {
    WordPieceScratch scratch;
    TokenIds a;
    TokenIds b;
    wordpiece_split(*this, first, scratch, a);
    wordpiece_split(*this, second, scratch, b);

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
    types.assign(ids.size(), 0);
    ids.insert(ids.end(), b.begin(), b.end());
    ids.push_back(tables_->sep);
    types.resize(ids.size(), 1);
    if (ids.size() > max_seq_len_) {
        ids.resize(max_seq_len_);
        types.resize(max_seq_len_);
    }
    if (ids.size() != types.size()) fatal_invariant("token_type_ids length must match input_ids before padding");

    TokenizedInput out = finish_encoding(std::move(ids), max_seq_len_, tables_->pad);
    std::copy(types.begin(), types.end(), out.token_type_ids.begin());
    return out;
}

}  // namespace vantu
