// Unigram tokenizer: construction, text preparation and the best-scoring
// segmentation search.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>

#include "unigram_tokenizer_data.hpp"
#include "vantu/inference/unigram_tokenizer.hpp"
#include "vantu/inference/tokenizer_files.hpp"
#include "vantu/inference/compute_pool.hpp"
#include "vantu/types/log.hpp"
#include "vantu/types/text.hpp"

namespace vantu {

namespace {

// Three bytes in UTF-8, so code that adds, matches or trims it has to go by its size and not by
// one char.
constexpr std::string_view kMarker = "\xE2\x96\x81";  // U+2581
constexpr std::string_view kLogTarget = "quarvel_inference::tokenizer::sentencepiece";
constexpr std::size_t kDefaultMaxSeqLen = 4096;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The byte a piece "<0xHH>" names, if it names one.
std::optional<unsigned char> byte_piece_value(std::string_view text) {
    // The size test comes first and keeps the reads of text[3] and text[4] in range. "<0x0A>"
    // gives 0 * 16 + 10 = 10, and a character that is not a hex digit makes hex_value return -1
    // and rejects the piece.
    if (text.size() != 6 || !text.starts_with("<0x") || text.back() != '>') return std::nullopt;
    const int high = hex_value(text[3]);
    const int low = hex_value(text[4]);
    if (high < 0 || low < 0) return std::nullopt;
    return static_cast<unsigned char>(high * 16 + low);
}

// Byte length of the UTF-8 character that starts with `lead`.
std::size_t char_length(unsigned char lead) {
    // Stray continuation bytes (0x80 to 0xBF) count as one byte, so a scan over malformed text
    // still advances. The following bytes are not checked, so callers cut the result to what is
    // left of the text.
    if (lead < 0xC0) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

// Length of the valid UTF-8 character at the start of `text`, 0 if none.
std::size_t valid_char_length(std::string_view text) {
    const auto* b = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    if (n == 0) return 0;
    if (b[0] < 0x80) return 1;
    auto cont = [&](std::size_t i) { return i < n && (b[i] & 0xC0) == 0x80; };
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
    if (b[0] >= 0xC2 && b[0] <= 0xDF) return cont(1) ? 2 : 0;
    if (b[0] >= 0xE0 && b[0] <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        // The second byte is limited further for some lead bytes: after 0xE0 and 0xF0 a low value
        // would be an overlong form, after 0xED a high one would be a surrogate, and after 0xF4 a
        // high one would lie above U+10FFFF.
        if (b[0] == 0xE0 && b[1] < 0xA0) return 0;
        if (b[0] == 0xED && b[1] > 0x9F) return 0;
        return 3;
    }
    if (b[0] >= 0xF0 && b[0] <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (b[0] == 0xF0 && b[1] < 0x90) return 0;
        if (b[0] == 0xF4 && b[1] > 0x8F) return 0;
        return 4;
    }
    return 0;
}

// One piece of the best segmentation: bytes [start, end) and its id.
struct UnigramSegment {
    std::size_t start;
    std::size_t end;
    std::uint32_t id;
};

// The best-scoring segmentation of `text`. Totals are computed in double
// precision and kept as `Stored` (single precision for model files, double
// for tokenizer.json, as their libraries do). Among equal totals the edge
// found first stays. A character that no piece covers alone is offered as
// an unknown edge scoring the lowest piece score less 10.
template <class Stored>
void best_segmentation(const SentencePieceTokenizer::Data& d, std::string_view text, bool model_file,
                       std::vector<UnigramSegment>& out) {
    // best[e] describes the best path found so far that ends at byte e: its total, where its last
    // piece starts and that piece's id. A start of SIZE_MAX means that no path has reached e yet.
    struct Best {
        Stored score = 0;
        std::size_t start = SIZE_MAX;
        std::uint32_t id = 0;
    };
    // The buffer keeps its capacity between calls, and each thread has its own, so batch workers
    // do not disturb one another. assign() resets every entry, so nothing from an earlier text
    // survives.
    thread_local std::vector<Best> best;
    const std::size_t n = text.size();
    best.assign(n + 1, Best{});
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    // For model files the subtraction is done in float and only then widened, so its rounding is
    // that of single precision.
    const double unk_score = model_file ? static_cast<double>(d.min_score - 10.0f) : d.json_min_score - 10.0;
    auto offer = [&](std::size_t end, double candidate, std::size_t start, std::uint32_t id) {
        Best& target = best[end];
        // The SIZE_MAX test is needed because a fresh entry has score 0, which would otherwise
        // beat negative totals. The strict comparison is what keeps the earlier edge on a tie, and
        // it compares against the total after rounding to Stored.
        if (target.start == SIZE_MAX || candidate > static_cast<double>(target.score)) {
            target.score = static_cast<Stored>(candidate);
            target.start = start;
            target.id = id;
        }
    };
    // Only character starts are visited. Each step leaves an edge ending at start + width, either
    // a single-character piece or the unknown edge, so best[start] is already reached when the
    // loop gets there, and best[n] is reached at the end.
    for (std::size_t start = 0; start < n;) {
        const double base = static_cast<double>(best[start].score);
        const std::size_t width = std::min(char_length(bytes[start]), n - start);
        bool single = false;
        std::uint32_t node = 0;
        for (std::size_t pos = start; pos < n; ++pos) {
            node = d.trie.child(node, bytes[pos]);
            if (node == UnigramByteTrie::kNoNode) break;
            const std::uint32_t id = d.trie.cells[node].piece;
            // No entry ends at this cell, but a longer one may still pass through it, so the walk
            // goes on.
            if (id == UnigramByteTrie::kNoPiece) continue;
            const std::size_t length = pos + 1 - start;
            double score = 0;
            if (model_file) {
                const UnigramPieceInfo& piece = d.info[id];
                // Skipping here also leaves `single` unset, so a character covered only by an
                // unused piece still gets the unknown edge.
                if (piece.type == SentencePieceType::Unused) continue;
                // A user-defined piece scores by its length in bytes and not by its own score:
                // with max_score 0.5, a 4-byte piece gets 4 * 0.5 - 0.1 = 1.9.
                score = piece.type == SentencePieceType::UserDefined
                            ? static_cast<double>(static_cast<float>(length) * d.max_score) - 0.1
                            : static_cast<double>(piece.score);
            } else {
                // Indexed by piece id, so there must be a score for every id in the trie.
                score = d.json_scores[id];
            }
            offer(pos + 1, score + base, start, id);
            if (length == width) single = true;
        }
        // The unknown edge spans exactly one character. A run of uncovered characters therefore
        // comes out as several adjacent segments, which the encoders join or expand in their own
        // ways.
        if (!single) offer(start + width, unk_score + base, start, d.unk_id);
        start += width;
    }
    out.clear();
    // Walks back from the end of the text along the stored starts. Each start lies before its end,
    // so the walk stops at 0, and the segments are collected last to first, hence the reverse.
    // Empty text gives no segments.
    for (std::size_t end = n; end > 0;) {
        const Best& b = best[end];
        out.push_back({b.start, end, b.id});
        end = b.start;
    }
    std::reverse(out.begin(), out.end());
}

constexpr std::string_view kHexDigits = "0123456789ABCDEF";

// Writes upper-case digits, so 10 becomes "<0x0A>". A lookup by this name does not find a piece
// spelled with lower-case digits, although byte_piece_value accepts both.
std::string byte_piece_name(unsigned char b) {
    return std::string("<0x") + kHexDigits[b >> 4] + kHexDigits[b & 15] + ">";
}

// The text of the model file's normalizer that the next input bytes give,
// and how many input bytes that is.
std::pair<std::string_view, std::size_t> normalize_prefix(const SentencePieceTokenizer::Data& d,
                                                          std::string_view input) {
    // The order matters: a user-defined piece is passed through unchanged before the charsmap can
    // rewrite any part of it. Without a match in either, a valid character is copied, and an
    // invalid byte becomes U+FFFD and consumes one byte. The returned view can point into `input`,
    // which must outlive it.
    if (auto user = d.user_defined.longest_prefix(input)) return {input.substr(0, user->first), user->first};
    if (auto rule = d.charsmap.longest_prefix(input)) return {rule->replacement, rule->length};
    const std::size_t length = valid_char_length(input);
    if (length == 0) return {"\xEF\xBF\xBD", 1};
    return {input.substr(0, length), length};
}

}  // namespace

// Works in two phases: a plain trie with sorted child lists collects the entries, then each node's
// children are packed into the shared cell array. Only bytes and ids are stored, so the entry
// views need not outlive the call.
UnigramByteTrie UnigramByteTrie::build(const std::vector<std::pair<std::string_view, std::uint32_t>>& entries) {
    // A pointer trie first: children sorted by byte.
    struct Node {
        std::vector<std::pair<unsigned char, std::uint32_t>> children;
        std::uint32_t piece = kNoPiece;
    };
    std::vector<Node> nodes(1);
    for (const auto& [text, id] : entries) {
        if (text.empty()) continue;
        std::uint32_t node = 0;
        for (const char c : text) {
            const auto byte = static_cast<unsigned char>(c);
            auto& kids = nodes[node].children;
            auto it = std::lower_bound(kids.begin(), kids.end(), byte,
                                       [](const auto& e, unsigned char b) { return e.first < b; });
            if (it == kids.end() || it->first != byte) {
                // The child is inserted before `nodes` grows, because `kids` refers into `nodes`
                // and dangles once emplace_back reallocates. `it` stays usable, since moving a
                // Node hands over the buffer of its child list.
                const auto created = static_cast<std::uint32_t>(nodes.size());
                it = kids.insert(it, {byte, created});
                nodes.emplace_back();
            }
            node = it->second;
        }
        nodes[node].piece = id;
    }

    // Then each node's children placed at the first base where all their
    // cells are free, in breadth-first order; the free cells form a doubly
    // linked list in ascending order.
    UnigramByteTrie trie;
    trie.cells[0].piece = nodes[0].piece;
    // Both lists run parallel to trie.cells and must grow with it. Cell 0 is the root and is never
    // linked in as free.
    std::vector<std::int32_t> next_free(1, -1);
    std::vector<std::int32_t> prev_free(1, -1);
    std::int32_t first_free = -1;
    std::int32_t last_free = -1;
    // New cells are appended at the tail of the free list, which is what keeps the list in
    // ascending order.
    auto grow = [&](std::size_t size) {
        while (trie.cells.size() < size) {
            const auto cell = static_cast<std::int32_t>(trie.cells.size());
            trie.cells.emplace_back();
            next_free.push_back(-1);
            prev_free.push_back(last_free);
            if (last_free >= 0) {
                next_free[static_cast<std::size_t>(last_free)] = cell;
            } else {
                first_free = cell;
            }
            last_free = cell;
        }
    };
    // Unlinks a cell from the free list. Its own next and prev entries stay stale, so a cell must
    // be taken only once.
    auto take = [&](std::int32_t cell) {
        const std::int32_t next = next_free[static_cast<std::size_t>(cell)];
        const std::int32_t prev = prev_free[static_cast<std::size_t>(cell)];
        if (prev >= 0) {
            next_free[static_cast<std::size_t>(prev)] = next;
        } else {
            first_free = next;
        }
        if (next >= 0) {
            prev_free[static_cast<std::size_t>(next)] = prev;
        } else {
            last_free = prev;
        }
    };
    grow(256);
    std::vector<std::pair<std::uint32_t, std::int32_t>> queue{{0, 0}};  // (node, cell)
    for (std::size_t q = 0; q < queue.size(); ++q) {
        // The pair is copied and not referenced, because the emplace_back below can reallocate the
        // queue while this node is being handled.
        const auto [node, cell] = queue[q];
        const auto& kids = nodes[node].children;
        if (kids.empty()) continue;
        const int first_byte = kids.front().first;
        std::int32_t base = 0;
        // Each try puts the lowest child on a free cell and tests whether the others fit. When the
        // list runs out, 256 more cells are added and the try goes on with the first of them.
        for (std::int32_t free = first_free;; free = next_free[static_cast<std::size_t>(free)]) {
            if (free < 0) {
                free = static_cast<std::int32_t>(trie.cells.size());
                grow(trie.cells.size() + 256);
            }
            // The base may be negative: with free cell 1 and first byte 97 it is -96, and the
            // child lands on -96 + 97 = 1. That is why child() computes in signed arithmetic and
            // checks the lower bound.
            base = free - first_byte;
            // Makes the cell of the highest child exist before the fit test reads it.
            grow(static_cast<std::size_t>(base + kids.back().first + 1));
            bool fits = true;
            for (const auto& kid : kids) {
                // The root's check of -2 also differs from -1, so no child can be placed on cell
                // 0.
                if (trie.cells[static_cast<std::size_t>(base + kid.first)].check != -1) {
                    fits = false;
                    break;
                }
            }
            if (fits) break;
        }
        trie.cells[static_cast<std::size_t>(cell)].base = base;
        for (const auto& [byte, child] : kids) {
            const std::int32_t target = base + byte;
            take(target);
            // Setting check both marks the cell as used and records the parent. The parent is what
            // lets child() tell its own children from those of other nodes interleaved in the same
            // range.
            trie.cells[static_cast<std::size_t>(target)].check = cell;
            trie.cells[static_cast<std::size_t>(target)].piece = nodes[child].piece;
            queue.emplace_back(child, target);
        }
    }
    while (trie.cells.size() > 1 && trie.cells.back().check == -1) trie.cells.pop_back();
    return trie;
}

SentencePieceTokenizer::SentencePieceTokenizer(std::shared_ptr<const Data> data, std::size_t max_seq_len)
    : data_(std::move(data)), max_seq_len_(max_seq_len) {}

SentencePieceTokenizer::~SentencePieceTokenizer() = default;

std::size_t SentencePieceTokenizer::vocab_size() const { return data_->pieces.size(); }
std::uint32_t SentencePieceTokenizer::unk_id() const { return data_->unk_id; }
std::uint32_t SentencePieceTokenizer::pad_id() const { return data_->pad_id; }
std::optional<std::uint32_t> SentencePieceTokenizer::bos_id() const { return data_->bos_id; }
std::optional<std::uint32_t> SentencePieceTokenizer::eos_id() const { return data_->eos_id; }
bool SentencePieceTokenizer::add_bos() const { return data_->add_bos; }
bool SentencePieceTokenizer::add_eos() const { return data_->add_eos; }

// The copy shares the same Data, so only the length limit differs and the vocabulary is not
// duplicated.
SentencePieceTokenizerPtr SentencePieceTokenizer::with_max_seq_len(std::size_t max_seq_len) const {
    return std::make_shared<SentencePieceTokenizer>(data_, max_seq_len);
}

// With all three whitespace options on, and a charsmap that leaves these characters alone, "  a  b
// " becomes "▁a▁b": leading spaces are skipped, the prefix is added, the second inner space is
// dropped and the trailing marker is cut.
std::string SentencePieceTokenizer::normalize(std::string_view text) const {
    const Data& d = *data_;
    const std::string_view space = d.escape_whitespaces ? kMarker : std::string_view(" ");
    std::string out;
    std::string_view input = text;
    // The test is made on the normalized piece, so characters that the charsmap turns into a
    // single space are skipped as well.
    if (d.remove_extra_whitespaces) {
        while (!input.empty()) {
            const auto [piece, consumed] = normalize_prefix(d, input);
            if (piece != " ") break;
            input.remove_prefix(consumed);
        }
    }
    // Returns before the prefix is added, so empty text, or text of spaces only when extra
    // whitespace is removed, gives an empty string and not a lone marker.
    if (input.empty()) return out;
    out.reserve(input.size() + 8);
    if (d.add_dummy_prefix) out += space;
    // Starting as true drops spaces at the front of the first piece, such as those of a
    // replacement with more than a single space.
    bool prev_space = d.remove_extra_whitespaces;
    while (!input.empty()) {
        auto [piece, consumed] = normalize_prefix(d, input);
        while (prev_space && piece.starts_with(' ')) piece.remove_prefix(1);
        // A piece that is empty, or became so by trimming, leaves prev_space as it was, so spaces
        // on both sides of a deleted character still collapse into one.
        if (!piece.empty()) {
            for (const char c : piece) {
                if (c == ' ' && d.escape_whitespaces) {
                    out += kMarker;
                } else {
                    out += c;
                }
            }
            prev_space = piece.ends_with(' ');
        }
        // Advances by the input bytes consumed, which can differ from the length of the piece
        // written.
        input.remove_prefix(consumed);
        if (!d.remove_extra_whitespaces) prev_space = false;
    }
    // Cuts whole separators, three bytes at a time when they are markers. Markers that stood in
    // the input itself are trimmed too.
    if (d.remove_extra_whitespaces) {
        while (out.ends_with(space)) out.resize(out.size() - space.size());
    }
    return out;
}

void SentencePieceTokenizer::encode_model_text(std::string_view text, TokenIds& ids) const {
    const Data& d = *data_;
    const std::string normalized = normalize(text);
    thread_local std::vector<UnigramSegment> segments;
    best_segmentation<float>(d, normalized, true, segments);
    // Without byte fallback, a run of adjacent unknown segments yields a single unknown id. With
    // it, each byte of the segment yields an id, so an uncovered 3-byte character gives three.
    bool prev_unk = false;
    for (const UnigramSegment& seg : segments) {
        const bool unk = seg.id == d.unk_id;
        if (unk && d.byte_fallback) {
            for (std::size_t i = seg.start; i < seg.end; ++i) {
                const auto b = static_cast<unsigned char>(normalized[i]);
                // A byte that has no piece gives the unknown id on its own, and these are not
                // merged.
                ids.push_back(d.byte_ids[b].value_or(d.unk_id));
            }
        } else if (!(unk && prev_unk)) {
            ids.push_back(seg.id);
        }
        prev_unk = unk;
    }
}

// Cuts the raw text at added tokens, then normalizes each stretch between them, splits it into
// words as the rules say and segments each word. It needs d.json to be set, which
// sentencepiece_encode checks before choosing this path.
void SentencePieceTokenizer::encode_json_text(std::string_view text, TokenIds& ids) const {
    const Data& d = *data_;
    const UnigramJsonText& rules = *d.json;
    // The words passed to encode_word can be views into `normalized` or `words`, so neither buffer
    // may change while a word is being encoded.
    thread_local std::string normalized;
    thread_local std::string words;
    thread_local std::vector<UnigramSegment> segments;
    std::string fused;

    auto encode_word = [&](std::string_view word) {
        best_segmentation<double>(d, word, false, segments);
        // Turns a fused run of unknown text into ids: first as a whole piece looked up by its
        // text, then byte by byte, and last as one unknown id.
        auto emit = [&](std::string_view piece) {
            if (const auto it = d.ids.find(piece); it != d.ids.end()) {
                ids.push_back(it->second);
                return;
            }
            if (d.byte_fallback) {
                // Fallback is all or nothing here: if one byte of the run lacks a piece, the whole
                // run becomes a single unknown id, unlike in encode_model_text.
                bool all = true;
                for (const char b : piece) all = all && d.byte_ids[static_cast<unsigned char>(b)].has_value();
                if (all) {
                    for (const char b : piece) ids.push_back(*d.byte_ids[static_cast<unsigned char>(b)]);
                    return;
                }
            }
            ids.push_back(d.unk_id);
        };
        fused.clear();
        for (const UnigramSegment& seg : segments) {
            const std::string_view piece = word.substr(seg.start, seg.end - seg.start);
            // Adjacent unknown segments are gathered and emitted together when a known piece
            // follows or the word ends, so the ids stay in text order.
            if (seg.id == d.unk_id) {
                fused += piece;
                continue;
            }
            if (!fused.empty()) {
                emit(fused);
                fused.clear();
            }
            ids.push_back(seg.id);
        }
        if (!fused.empty()) emit(fused);
    };

    // Metaspace: spaces become the replacement character, which is put in
    // front as the rules say; words then start at each replacement character.
    const std::string_view marker = rules.replacement;
    auto encode_metaspace = [&](std::string_view piece, bool prepend) {
        words.clear();
        for (const char c : piece) {
            if (c == ' ') {
                words += marker;
            } else {
                words += c;
            }
        }
        // The marker is not doubled: with U+2581 as the replacement and prepending on, both "a"
        // and " a" become "▁a".
        if (prepend && !words.empty() && !std::string_view(words).starts_with(marker)) words.insert(0, marker);
        const std::string_view all = words;
        if (!rules.split || marker.empty()) {
            if (!all.empty()) encode_word(all);
            return;
        }
        std::size_t start = 0;
        // The search starts at 1 because a marker at 0 belongs to the first word. In "▁a▁b" the
        // next marker is at byte 4, which gives "▁a" and "▁b"; in "▁▁a" it is at byte 3, which
        // gives "▁" and "▁a".
        for (std::size_t at = all.find(marker, 1); at != std::string_view::npos; at = all.find(marker, at + 1)) {
            if (at > start) encode_word(all.substr(start, at - start));
            start = at;
        }
        if (start < all.size()) encode_word(all.substr(start));
    };

    // `first` says that the stretch begins at the start of the whole text, which decides whether
    // Prepend::First applies. A stretch that normalizes to nothing adds no ids.
    auto encode_stretch = [&](std::string_view stretch, bool first) {
        apply_unigram_json_normalizer(d, stretch, normalized);
        if (normalized.empty()) return;
        const std::string_view all = normalized;
        if (!rules.metaspace) {
            encode_word(all);
            return;
        }
        const bool always = rules.prepend == UnigramJsonText::Prepend::Always;
        if (!rules.whitespace_split) {
            encode_metaspace(all, always || (rules.prepend == UnigramJsonText::Prepend::First && first));
            return;
        }
        // Words cut at white space first; only a word at the very start of
        // the text counts as first.
        for (std::size_t pos = 0; pos < all.size();) {
            std::size_t next = pos;
            if (is_unicode_whitespace(decode_utf8(all, next))) {
                pos = next;
                continue;
            }
            const std::size_t start = pos;
            while (pos < all.size()) {
                // Decoding works on a copy of the position, so `pos` stays at the end of the word
                // when white space is found.
                next = pos;
                if (is_unicode_whitespace(decode_utf8(all, next))) break;
                pos = next;
            }
            const std::string word(all.substr(start, pos - start));
            // The start == 0 test means that a word after leading white space does not count as
            // first.
            encode_metaspace(word, always || (rules.prepend == UnigramJsonText::Prepend::First && first && start == 0));
        }
    };

    // `plain` marks where the text not yet encoded begins, and `p` is where the next added token
    // is looked for.
    std::size_t plain = 0;
    std::size_t p = 0;
    while (p < text.size()) {
        const auto match = d.added.empty() ? std::nullopt : d.added.longest_prefix(text.substr(p));
        if (!match) {
            // Moves on by a whole character, cut to the end of the text, so in valid UTF-8 an
            // added token is never matched from the middle of a character.
            p += std::max<std::size_t>(1, std::min(char_length(static_cast<unsigned char>(text[p])), text.size() - p));
            continue;
        }
        // The pending stretch is encoded before the token's id is pushed, to keep the ids in
        // order. The token itself is matched on the raw text and bypasses the normalizer.
        if (p > plain) encode_stretch(text.substr(plain, p - plain), plain == 0);
        ids.push_back(match->second);
        p += match->first;
        plain = p;
    }
    if (plain < text.size()) encode_stretch(text.substr(plain), plain == 0);
}

TokenIds SentencePieceTokenizer::truncate_keep_eos(TokenIds ids) const {
    const Data& d = *data_;
    // BOS goes in before the length is checked, so it counts towards the limit and survives
    // truncation, which cuts from the end, whenever there is room for it.
    if (d.add_bos && d.bos_id) ids.insert(ids.begin(), *d.bos_id);
    if (d.add_eos && d.eos_id) {
        // Uses >= because EOS still needs a slot. With a limit of 5 and 5 ids, the ids are cut to
        // 4 and EOS makes 5; with 4 ids nothing is cut.
        if (ids.size() >= max_seq_len_) {
            log_warn(kLogTarget, "truncating SentencePiece tokenized input to preserve EOS within max_seq_len",
                     {{"original_len", ids.size() + 1}, {"max_seq_len", max_seq_len_}});
            // A limit of 0 leaves no room even for EOS, and max_seq_len_ - 1 would wrap around in
            // unsigned arithmetic.
            if (max_seq_len_ == 0) {
                ids.clear();
                return ids;
            }
            ids.resize(max_seq_len_ - 1);
        }
        ids.push_back(*d.eos_id);
    } else if (ids.size() > max_seq_len_) {
        log_warn(kLogTarget, "truncating SentencePiece tokenized input to max_seq_len",
                 {{"original_len", ids.size()}, {"max_seq_len", max_seq_len_}});
        ids.resize(max_seq_len_);
    }
    return ids;
}

TokenIds sentencepiece_encode(const SentencePieceTokenizer& tokenizer, std::string_view text) {
    TokenIds ids;
    // The presence of the tokenizer.json rules alone selects the pipeline. Both encoders only
    // append to `ids`, and special tokens and the limit are applied once afterwards.
    if (tokenizer.data_->json) {
        tokenizer.encode_json_text(text, ids);
    } else {
        tokenizer.encode_model_text(text, ids);
    }
    return tokenizer.truncate_keep_eos(std::move(ids));
}

TokenizedInput SentencePieceTokenizer::tokenize(std::string_view text) const {
    return finish_encoding(sentencepiece_encode(*this, text), max_seq_len_, data_->pad_id);
}

std::vector<TokenizedInput> SentencePieceTokenizer::tokenize_batch(std::span<const std::string> texts) const {
    // Sized up front so that each worker writes only the slots of its own range. No lock is
    // needed, and results keep the order of the texts.
    std::vector<TokenIds> encodings(texts.size());
    run_batch(
        texts.size(), compute::threads(),
        [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) encodings[i] = sentencepiece_encode(*this, texts[i]);
        },
        batch_bytes(texts));
    return finish_batch(std::move(encodings), data_->pad_id);
}

std::expected<SentencePieceTokenizerPtr, InferenceError> sentencepiece_from_model(SentencePieceModel model) {
    // An unknown id is required because the segmentation search falls back on it for characters
    // that no piece covers.
    if (!model.unk_id) return std::unexpected(InferenceError::tokenizer("SentencePiece model missing unk_id"));
    auto data = std::make_shared<SentencePieceTokenizer::Data>();
    auto charsmap = PrecompiledCharsmap::parse(model.precompiled_charsmap);
    if (!charsmap) return std::unexpected(InferenceError::tokenizer("invalid SentencePiece precompiled charsmap"));
    data->charsmap = std::move(*charsmap);
    // The lowest and highest scores of the normal pieces.
    data->min_score = std::numeric_limits<float>::max();
    data->max_score = std::numeric_limits<float>::min();
    // These views point into model.pieces, so the tries have to be built before the pieces are
    // moved into `data` at the end.
    std::vector<std::pair<std::string_view, std::uint32_t>> in_trie;
    std::vector<std::pair<std::string_view, std::uint32_t>> user_defined;
    for (std::size_t index = 0; index < model.pieces.size(); ++index) {
        const SentencePiece& piece = model.pieces[index];
        const auto id = static_cast<std::uint32_t>(index);
        data->ids.insert_or_assign(piece.text, id);
        // Byte pieces and the types under default stay out of the trie, so the search cannot
        // choose them from text that happens to spell them. They are still found through `ids`.
        switch (piece.type) {
            case SentencePieceType::Normal:
                data->min_score = std::min(data->min_score, piece.score);
                data->max_score = std::max(data->max_score, piece.score);
                in_trie.emplace_back(piece.text, id);
                break;
            case SentencePieceType::UserDefined:
                in_trie.emplace_back(piece.text, id);
                user_defined.emplace_back(piece.text, id);
                break;
            case SentencePieceType::Unused: in_trie.emplace_back(piece.text, id); break;
            case SentencePieceType::Byte:
                if (auto byte = byte_piece_value(piece.text)) data->byte_ids[*byte] = id;
                break;
            default: break;
        }
    }
    data->trie = UnigramByteTrie::build(in_trie);
    // Only normalize() reads this trie, and the tokenizer.json path does not go through it.
    if (!model.json) data->user_defined = UnigramByteTrie::build(user_defined);
    if (model.json) {
        // Every piece of a tokenizer.json is a normal piece; byte fallback
        // uses the pieces named "<0xHH>".
        for (unsigned b = 0; b < 256; ++b) {
            if (auto it = data->ids.find(byte_piece_name(static_cast<unsigned char>(b))); it != data->ids.end()) {
                data->byte_ids[b] = it->second;
            }
        }
        for (const auto& step : model.json->normalizer) {
            // The maps are appended in step order, so the nth map belongs to the nth Precompiled
            // step. One that does not parse fails the whole load.
            if (step.kind != UnigramJsonText::Step::Kind::Precompiled) continue;
            auto map = PrecompiledCharsmap::parse(step.from);
            if (!map) return std::unexpected(InferenceError::tokenizer("invalid Precompiled normalizer charsmap"));
            data->json_charsmaps.push_back(std::move(*map));
        }
        std::vector<std::pair<std::string_view, std::uint32_t>> added(model.json->added.begin(),
                                                                      model.json->added.end());
        data->added = UnigramByteTrie::build(added);
        data->json_scores = model.json->scores;
        data->json_min_score = std::numeric_limits<double>::infinity();
        for (const double score : data->json_scores) data->json_min_score = std::min(data->json_min_score, score);
    }
    data->unk_id = *model.unk_id;
    // Without a pad id of its own, the model pads with the unknown id.
    data->pad_id = model.pad_id.value_or(*model.unk_id);
    data->bos_id = model.bos_id;
    data->eos_id = model.eos_id;
    data->add_bos = model.add_bos;
    data->add_eos = model.add_eos;
    data->add_dummy_prefix = model.add_dummy_prefix;
    data->remove_extra_whitespaces = model.remove_extra_whitespaces;
    data->escape_whitespaces = model.escape_whitespaces;
    data->byte_fallback = model.byte_fallback;
    // Moved only after the scores, added tokens and normalizer steps above have been read from it.
    data->json = std::move(model.json);
    data->info.reserve(model.pieces.size());
    // Filled in id order, since the search indexes `info` by piece id, and before the pieces are
    // moved away on the next line.
    for (const SentencePiece& piece : model.pieces) data->info.push_back({piece.score, piece.type});
    data->pieces = std::move(model.pieces);
    return std::make_shared<SentencePieceTokenizer>(std::move(data), kDefaultMaxSeqLen);
}

}  // namespace vantu
