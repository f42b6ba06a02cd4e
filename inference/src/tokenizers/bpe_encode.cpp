/*
 * Turns text into token ids with byte-pair merges, and ids back into text. encode_ids scans the
 * raw text for special tokens and hands the stretches between them to encode_segment, which
 * normalizes, splits into pieces and appends the ids of each piece to scratch.out. Truncation runs
 * last, once BOS, special and ordinary ids are in place. The vocabulary data behind tables_ is
 * read, not changed; the changing buffers live in a Scratch that two threads must not use at once.
 */
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>

#include <algorithm>

#include "tokenizers/bpe_tables.hpp"
#include "vantu/inference/compute_pool.hpp"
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
    // Backs the segment view in encode_segment, so it must stay unchanged while the pieces of that
    // segment are encoded.
    std::string normalized;
    std::string level;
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
    // ICU calls return at once when status already holds a failure, so an error from the check
    // above must not reach normalizeUTF8.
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
        // Matching runs on the raw text, before any normalization, so a special text must match
        // byte for byte.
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
        // Text before the match goes first to keep the ids in order. For "ab<s>cd" with the
        // special text "<s>", the match at p = 2 encodes "ab", appends the special id and sets p
        // and plain to 5; "cd" is encoded after the loop.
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
    // The branches exclude each other, so the prefix space is added only when none of the three
    // normalizations is set.
    if (rules.normalization == N::Nfc || rules.normalization == N::Nfkc) {
        normalize_unicode(raw, rules.normalization == N::Nfkc, scratch.normalized);
        segment = scratch.normalized;
    } else if (rules.normalization == N::SpaceToMetaspace) {
        scratch.normalized.clear();
        // The mark is added even when raw starts with a space, and again after a special token: "a
        // b" becomes "▁a▁b" and " a" becomes "▁▁a".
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
        scratch.piece_ids.clear();
        // A whole-piece hit skips the merges; a miss leaves piece_ids empty, which is the signal
        // for the normal path below.
        if (rules.ignore_merges) {
            if (const auto whole = t.vocab.find(whole_token(text, scratch)); whole != t.vocab.end()) {
                scratch.piece_ids.push_back(whole->second);
            }
        }
        if (scratch.piece_ids.empty()) {
            first_symbols(text, scratch.piece_ids);
            bpe::merge_ids(scratch.piece_ids, t.merges);
        }
        scratch.out.insert(scratch.out.end(), scratch.piece_ids.begin(), scratch.piece_ids.end());
    }
}

// The token text of a whole piece: its byte-level form, or the piece.
std::string_view BpeTokenizer::whole_token(std::string_view piece, Scratch& scratch) const {
    if (!tables_->rules.byte_level) return piece;
    // The returned view points into scratch.level and is valid until the next call with the same
    // scratch.
    scratch.level.clear();
    bpe::append_byte_level(piece, scratch.level);
    return scratch.level;
}

// The ids of the first symbols of a piece: one per byte (byte-level) or per
// character. A character the vocabulary lacks gives its byte tokens (with
// byte fallback, when every byte has one), else the unknown id (one for a
// run of them when they are fused), else nothing.
void BpeTokenizer::first_symbols(std::string_view piece, TokenIds& ids) const {
    const Tables& t = *tables_;
    if (t.rules.byte_level) {
        for (const char c : piece) {
            if (const auto id = t.byte_level_ids[static_cast<unsigned char>(c)]) {
                ids.push_back(*id);
            } else if (t.unk_id && !(t.rules.fuse_unk && !ids.empty() && ids.back() == *t.unk_id)) {
                ids.push_back(*t.unk_id);
            }
        }
        return;
    }
    bool pending_unk = false;
    std::size_t pos = 0;
    while (pos < piece.size()) {
        const std::size_t start = pos;
        const auto lead = static_cast<unsigned char>(piece[pos]);
        std::optional<std::uint32_t> id;
        const char32_t c = lead < 0x80 ? (++pos, static_cast<char32_t>(lead)) : decode_utf8(piece, pos);
        // char_ids is indexed by code point, so it must hold 0x10000 entries here. Higher
        // characters are looked up by their bytes, and so is a U+FFFD decoded from bytes other
        // than its own encoding, which keeps malformed input apart from a real U+FFFD.
        if (c < 0x10000 && !(c == 0xFFFD && piece.substr(start, pos - start) != "\uFFFD")) {
            if (t.char_ids[c] != UINT32_MAX) id = t.char_ids[c];
        } else if (const auto it = t.vocab.find(piece.substr(start, pos - start)); it != t.vocab.end()) {
            id = it->second;
        }
        const std::string_view ch = piece.substr(start, pos - start);
        if (id) {
            ids.push_back(*id);
            pending_unk = false;
            continue;
        }
        if (t.rules.byte_fallback) {
            // All bytes or none: "é" gives the ids of <0xC3> and <0xA9> if both exist; if one is
            // missing, the character falls through to the unknown id.
            bool all = true;
            for (const char b : ch) all = all && t.byte_ids[static_cast<unsigned char>(b)].has_value();
            if (all) {
                for (const char b : ch) ids.push_back(*t.byte_ids[static_cast<unsigned char>(b)]);
                pending_unk = false;
                continue;
            }
        }
        if (!t.unk_id) continue;
        if (t.rules.fuse_unk && pending_unk) continue;
        ids.push_back(*t.unk_id);
        pending_unk = true;
    }
}

void BpeTokenizer::truncate_keep_eos(TokenIds& ids) const {
    const Tables& t = *tables_;
    const std::size_t len = ids.size();
    const std::size_t max = max_seq_len_;
    if (t.append_eos && t.eos_id) {
        // EOS needs one place, so a text of exactly max ids already loses one. With max = 5, 5 ids
        // are cut to 4 and EOS makes 5; 3 ids stay whole and become 4.
        if (len >= max) {
            log_warn(kBpeLogTarget, "truncating BPE tokenized input to preserve EOS within max_seq_len",
                     {{"original_len", len + 1}, {"max_seq_len", max}});
        }
        // max - 1 would wrap around at zero, and there is no room even for EOS.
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
    // Sized up front so that the result of text i goes to slot i whatever order the ranges run in;
    // each range has its own Scratch.
    std::vector<TokenIds> encodings(texts.size());
    run_batch(
        texts.size(), compute::threads(),
        [&](std::size_t begin, std::size_t end) {
            Scratch scratch;
            for (std::size_t i = begin; i < end; ++i) encodings[i] = encode_ids(texts[i], scratch);
        },
        batch_bytes(texts));
    return finish_batch(std::move(encodings), tables_->pad_id);
}

std::optional<std::string> BpeTokenizer::decode(std::span<const std::uint32_t> ids) const {
    const IdTable& table = tables_->id_to_token;
    std::string joined;
    for (const std::uint32_t id : ids) {
        if (id < table.size()) joined += table[id];
    }
    // Tokens are joined before the bytes are decoded because one character can span two tokens:
    // "Ã" and "©" stand for the bytes C3 and A9, which form "é" together.
    return bpe::utf8_lossy(bpe::byte_level_to_bytes(joined));
}

}  // namespace vantu
