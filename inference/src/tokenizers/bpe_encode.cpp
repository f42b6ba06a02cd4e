#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>

#include <algorithm>
#include <thread>

#include "tokenizers/bpe_tables.hpp"
#include "vantu/types/log.hpp"
#include "vantu/types/text.hpp"

namespace vantu {

namespace {

constexpr std::string_view kLogTarget = "quarvel_inference::tokenizer::bpe";

}  // namespace

// Buffers that one thread reuses for every text it encodes.
struct BpeTokenizer::Scratch {
    TokenIds out;
    TokenIds piece_ids;
    std::vector<bpe::Piece> pieces;
    std::string normalized;
    std::string word;
    std::vector<bpe::Symbol> symbols;
};

namespace {

// NFC or NFKC of `text` into `out`; text already in that form is copied.
void normalize_unicode(std::string_view text, bool compatibility, std::string& out) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n =
        compatibility ? icu::Normalizer2::getNFKCInstance(status) : icu::Normalizer2::getNFCInstance(status);
    out.clear();
    if (U_FAILURE(status)) {
        out.assign(text);
        return;
    }
    const icu::StringPiece piece(text.data(), static_cast<std::int32_t>(text.size()));
    if (n->isNormalizedUTF8(piece, status) && U_SUCCESS(status)) {
        out.assign(text);
        return;
    }
    status = U_ZERO_ERROR;
    icu::StringByteSink<std::string> sink(&out, static_cast<std::int32_t>(text.size()));
    n->normalizeUTF8(0, piece, sink, nullptr, status);
    if (U_FAILURE(status)) out.assign(text);
}

}  // namespace

TokenIds BpeTokenizer::encode_ids(std::string_view text) const {
    Scratch scratch;
    return encode_ids(text, scratch);
}

TokenIds BpeTokenizer::encode_ids(std::string_view text, Scratch& scratch) const {
    const Tables& t = *tables_;
    scratch.out.clear();
    if (t.prepend_bos && t.bos_id) scratch.out.push_back(*t.bos_id);
    std::size_t plain = 0;  // start of the text not yet encoded
    std::size_t p = 0;
    while (p < text.size()) {
        const auto match = t.special_children.empty() ? std::nullopt : t.special_at(text.substr(p));
        if (!match) {
            const auto b = static_cast<unsigned char>(text[p]);
            if (b < 0x80) {
                ++p;
            } else {
                decode_utf8(text, p);  // next character
            }
            continue;
        }
        if (p > plain) encode_segment(text.substr(plain, p - plain), scratch);
        scratch.out.push_back(match->second);
        p += match->first;
        plain = p;
    }
    if (plain < text.size()) encode_segment(text.substr(plain), scratch);
    truncate_keep_eos(scratch.out);
    return scratch.out;
}

void BpeTokenizer::encode_segment(std::string_view raw, Scratch& scratch) const {
    using N = BpeTextRules::Normalization;
    const Tables& t = *tables_;
    const BpeTextRules& rules = t.rules;
    std::string_view segment = raw;
    if (rules.normalization == N::Nfc || rules.normalization == N::Nfkc) {
        normalize_unicode(raw, rules.normalization == N::Nfkc, scratch.normalized);
        segment = scratch.normalized;
    } else if (rules.normalization == N::SpaceToMetaspace) {
        scratch.normalized.clear();
        if (rules.prepend_metaspace && !raw.empty()) scratch.normalized += "\u2581";
        for (const char c : raw) {
            if (c == ' ') {
                scratch.normalized += "\u2581";
            } else {
                scratch.normalized += c;
            }
        }
        segment = scratch.normalized;
    } else if (rules.add_prefix_space && !raw.starts_with(' ')) {
        scratch.normalized.assign(" ");
        scratch.normalized += raw;
        segment = scratch.normalized;
    }
    if (segment.empty()) return;

    scratch.pieces.clear();
    if (rules.pattern) {
        bpe::split_pieces(segment, *rules.pattern, scratch.pieces);
    } else {
        scratch.pieces.push_back({0, segment.size()});
    }
    for (const bpe::Piece& piece : scratch.pieces) {
        const std::string_view text = segment.substr(piece.begin, piece.end - piece.begin);
        if (const auto cached = word_cache_.word_cache_get(text)) {
            scratch.out.insert(scratch.out.end(), cached->begin(), cached->end());
            continue;
        }
        scratch.word.clear();
        if (rules.byte_level) {
            bpe::append_byte_level(text, scratch.word);
        } else {
            scratch.word.assign(text);
        }
        scratch.piece_ids.clear();
        const std::string_view word = scratch.word;
        if (const auto whole = rules.ignore_merges ? t.vocab.find(word) : t.vocab.end(); whole != t.vocab.end()) {
            scratch.piece_ids.push_back(whole->second);
        } else {
            bpe::merge_word(word, t.merges, scratch.symbols);
            for (const bpe::Symbol& symbol : scratch.symbols) {
                const std::string_view sym = word.substr(symbol.begin, symbol.end - symbol.begin);
                if (const auto it = t.vocab.find(sym); it != t.vocab.end()) {
                    scratch.piece_ids.push_back(it->second);
                    continue;
                }
                append_unknown_symbol(sym, scratch.piece_ids);
            }
        }
        const auto stored = word_cache_.word_cache_insert(text, scratch.piece_ids);
        scratch.out.insert(scratch.out.end(), stored->begin(), stored->end());
    }
}

// A symbol that the vocabulary lacks, character by character: a known
// character gives its id; an unknown one its byte tokens (with byte
// fallback, when every byte has one) or the unknown id (one for a run of
// them when they are fused).
void BpeTokenizer::append_unknown_symbol(std::string_view sym, TokenIds& ids) const {
    const Tables& t = *tables_;
    std::size_t pos = 0;
    while (pos < sym.size()) {
        const std::size_t start = pos;
        decode_utf8(sym, pos);
        const std::string_view ch = sym.substr(start, pos - start);
        if (const auto it = t.vocab.find(ch); it != t.vocab.end()) {
            ids.push_back(it->second);
            continue;
        }
        if (t.rules.byte_fallback) {
            bool all = true;
            for (const char b : ch) all = all && t.byte_ids[static_cast<unsigned char>(b)].has_value();
            if (all) {
                for (const char b : ch) ids.push_back(*t.byte_ids[static_cast<unsigned char>(b)]);
                continue;
            }
        }
        if (!t.unk_id) continue;
        if (t.rules.fuse_unk && !ids.empty() && ids.back() == *t.unk_id) continue;
        ids.push_back(*t.unk_id);
    }
}
void BpeTokenizer::truncate_keep_eos(TokenIds& ids) const {
    const Tables& t = *tables_;
    const std::size_t len = ids.size();
    const std::size_t max = max_seq_len_;
    if (t.append_eos && t.eos_id) {
        if (len >= max) {
            log_warn(kLogTarget, "truncating BPE tokenized input to preserve EOS within max_seq_len",
                     {{"original_len", len + 1}, {"max_seq_len", max}});
        }
        if (max == 0) {
            ids.clear();
            return;
        }
        ids.resize(std::min(len, max - 1));
        ids.push_back(*t.eos_id);
    } else if (len > max) {
        log_warn(kLogTarget, "truncating BPE tokenized input to max_seq_len",
                 {{"original_len", len}, {"max_seq_len", max}});
        ids.resize(max);
    }
}

TokenizedInput BpeTokenizer::tokenize(std::string_view text) const {
    return finish_encoding(encode_ids(text), max_seq_len_, tables_->pad_id);
}

std::vector<TokenizedInput> BpeTokenizer::tokenize_batch(std::span<const std::string> texts) const {
    std::vector<TokenIds> encodings(texts.size());
    run_batch(texts.size(), std::thread::hardware_concurrency(), [&](std::size_t begin, std::size_t end) {
        Scratch scratch;
        for (std::size_t i = begin; i < end; ++i) encodings[i] = encode_ids(texts[i], scratch);
    });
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
