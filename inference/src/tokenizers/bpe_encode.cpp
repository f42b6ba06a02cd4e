#include <algorithm>

#include "tokenizers/bpe_tables.hpp"
#include "vantu/types/log.hpp"
#include "vantu/types/text.hpp"

namespace vantu {

namespace {

constexpr std::string_view kBpeLogTarget = "quarvel_inference::tokenizer::bpe";

}  // namespace

// Buffers that one thread reuses for every text it encodes.
struct BpeTokenizer::Scratch {
    TokenIds out;
    TokenIds piece_ids;
    std::vector<bpe::Piece> pieces;
    std::string word;
    std::vector<bpe::Symbol> symbols;
};

TokenIds BpeTokenizer::encode_ids(std::string_view text) const {
    Scratch scratch;
    return encode_ids(text, scratch);
}

TokenIds BpeTokenizer::encode_ids(std::string_view text, Scratch& scratch) const {
    const Tables& t = *tables_;
    scratch.out.clear();
    std::size_t plain = 0;  // start of the text not yet encoded
    std::size_t p = 0;
    while (p < text.size()) {
        const std::string* match = nullptr;
        if (t.special_first_byte[static_cast<unsigned char>(text[p])]) {
            const std::string_view rest = text.substr(p);
            for (const std::string& special : t.special_order) {
                if (rest.starts_with(special)) {
                    match = &special;
                    break;
                }
            }
        }
        if (match == nullptr) {
            decode_utf8(text, p);  // next character
            continue;
        }
        if (p > plain) encode_segment(text.substr(plain, p - plain), scratch);
        scratch.out.push_back(t.special_tokens.find(*match)->second);
        p += match->size();
        plain = p;
    }
    if (plain < text.size()) encode_segment(text.substr(plain), scratch);
    truncate_keep_eos(scratch.out);
    return scratch.out;
}

void BpeTokenizer::encode_segment(std::string_view segment, Scratch& scratch) const {
    const Tables& t = *tables_;
    scratch.pieces.clear();
    if (t.pattern_split) {
        bpe::split_by_pattern(segment, scratch.pieces);
    } else {
        bpe::split_by_class_runs(segment, scratch.pieces);
    }
    for (const bpe::Piece& piece : scratch.pieces) {
        const std::string_view text = segment.substr(piece.begin, piece.end - piece.begin);
        if (const auto cached = word_cache_.word_cache_get(text)) {
            scratch.out.insert(scratch.out.end(), cached->begin(), cached->end());
            continue;
        }
        scratch.word.clear();
        bpe::append_byte_level(text, scratch.word);
        bpe::merge_word(scratch.word, t.merges, scratch.symbols);
        scratch.piece_ids.clear();
        const std::string_view word = scratch.word;
        for (const bpe::Symbol& symbol : scratch.symbols) {
            const std::string_view sym = word.substr(symbol.begin, symbol.end - symbol.begin);
            if (const auto it = t.vocab.find(sym); it != t.vocab.end()) {
                scratch.piece_ids.push_back(it->second);
                continue;
            }
            // Character by character, up to the first one the vocabulary lacks.
            std::size_t pos = 0;
            while (pos < sym.size()) {
                const std::size_t start = pos;
                decode_utf8(sym, pos);
                const auto it = t.vocab.find(sym.substr(start, pos - start));
                if (it == t.vocab.end()) {
                    if (t.unk_id) scratch.piece_ids.push_back(*t.unk_id);
                    break;
                }
                scratch.piece_ids.push_back(it->second);
            }
        }
        const auto stored = word_cache_.word_cache_insert(text, scratch.piece_ids);
        scratch.out.insert(scratch.out.end(), stored->begin(), stored->end());
    }
}

void BpeTokenizer::truncate_keep_eos(TokenIds& ids) const {
    const Tables& t = *tables_;
    const std::size_t len = ids.size();
    const std::size_t max = max_seq_len_;
    if (t.append_eos && t.eos_id) {
        if (len >= max) {
            log_warn(kBpeLogTarget, "truncating BPE tokenized input to preserve EOS within max_seq_len",
                     {{"original_len", len + 1}, {"max_seq_len", max}});
        }
        if (max == 0) {
            ids.clear();
            return;
        }
        ids.resize(std::min(len, max - 1));
        ids.push_back(*t.eos_id);
    } else if (len > max) {
        log_warn(kBpeLogTarget, "truncating BPE tokenized input to max_seq_len",
                 {{"original_len", len}, {"max_seq_len", max}});
        ids.resize(max);
    }
}

TokenizedInput BpeTokenizer::tokenize(std::string_view text) const {
    return finish_encoding(encode_ids(text), max_seq_len_, tables_->pad_id);
}

std::vector<TokenizedInput> BpeTokenizer::tokenize_batch(std::span<const std::string> texts) const {
    Scratch scratch;
    std::vector<TokenIds> encodings;
    encodings.reserve(texts.size());
    for (const std::string& text : texts) encodings.push_back(encode_ids(text, scratch));
    return finish_batch(std::move(encodings), tables_->pad_id);
}

std::optional<std::string> BpeTokenizer::decode(std::span<const std::uint32_t> ids) const {
    const IdTable& table = tables_->id_to_token;
    std::string joined;
    for (const std::uint32_t id : ids) {
        if (id < table.size()) joined += table[id];
    }
    return bpe::utf8_lossy(bpe::byte_level_to_bytes(joined));
}

}  // namespace vantu
