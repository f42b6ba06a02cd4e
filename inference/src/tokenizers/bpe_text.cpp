/*
 * Splits text into pieces, merges symbol ids pair by pair and maps bytes to and from a printable
 * byte-level alphabet. split_pieces decodes a segment into a per-thread Row and walks it with one
 * of two hand-written scanners that stand in for the regular expressions in known_split_pattern.
 * merge_ids replaces adjacent ids in order of rank, looking pairs up in MergeTable, an
 * open-addressing hash table that must be filled beforehand. On the way back, byte_level_to_bytes
 * restores the raw bytes and utf8_lossy makes them valid UTF-8.
 */
#include "tokenizers/bpe_text.hpp"

#include <unicode/uchar.h>

#include <bit>
#include <queue>
#include <tuple>

#include "vantu/types/text.hpp"

namespace vantu::bpe {

namespace {

// Bytes that stand for themselves in the byte-level alphabet.
constexpr bool is_printable_byte(unsigned b) {
    return (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
}

// The test above rejects 68 bytes (0x00-0x20, 0x7F-0xA0 and 0xAD), which take the code points from
// 0x100 on, so the last is 0x143. Changing that test moves this bound, and too small a value would
// let the constructor write past inverse.
constexpr std::size_t kInverseSize = 0x144;  // highest table character + 1

struct Tables {
    std::array<char32_t, 256> forward{};
    std::array<std::int16_t, kInverseSize> inverse{};
    std::array<std::string, 256> forward_utf8{};

    Tables() {
        inverse.fill(-1);
        char32_t next = 0x100;
        // The ascending order fixes the mapping: the space 0x20 is the 33rd rejected byte and
        // becomes U+0120.
        for (unsigned b = 0; b < 256; ++b) {
            forward[b] = is_printable_byte(b) ? static_cast<char32_t>(b) : next++;
            inverse[forward[b]] = static_cast<std::int16_t>(b);
            append_utf8(forward_utf8[b], forward[b]);
        }
    }
};

const Tables& tables() {
    static const Tables t;
    return t;
}

enum class Cls : std::uint8_t { Space, Letter, Number, Other };

Cls bpe_classify(char32_t c) {
    if (c < 0x80) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return Cls::Letter;
        if (c >= '0' && c <= '9') return Cls::Number;
        if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return Cls::Space;
        return Cls::Other;
    }
    const auto cp = static_cast<UChar32>(c);
    const auto mask = U_GET_GC_MASK(cp);
    if ((mask & U_GC_L_MASK) != 0) return Cls::Letter;
    if ((mask & U_GC_N_MASK) != 0) return Cls::Number;
    if (u_hasBinaryProperty(cp, UCHAR_WHITE_SPACE)) return Cls::Space;
    return Cls::Other;
}

bool is_newline(char32_t c) { return c == U'\n' || c == U'\r'; }

// A segment decoded into characters, their classes and byte offsets
// (one offset more than characters: the end).
struct Row {
    std::vector<char32_t> c;
    std::vector<Cls> k;
    std::vector<std::size_t> off;

    std::size_t size() const { return c.size(); }
};

void decode_row(std::string_view text, Row& row) {
    row.c.clear();
    row.k.clear();
    row.off.clear();
    std::size_t pos = 0;
    while (pos < text.size()) {
        row.off.push_back(pos);
        const auto b = static_cast<unsigned char>(text[pos]);
        const char32_t c = b < 0x80 ? (++pos, static_cast<char32_t>(b)) : decode_utf8(text, pos);
        row.c.push_back(c);
        row.k.push_back(bpe_classify(c));
    }
    // The closing offset lets off[j] be read for j == size(), the end of the last piece.
    row.off.push_back(text.size());
}

Row& scratch_row() {
    thread_local Row row;
    return row;
}

std::size_t run_end(const Row& r, std::size_t i, Cls cls) {
    while (i < r.size() && r.k[i] == cls) ++i;
    return i;
}

// The contraction at i: 's 't 're 've 'm 'll 'd, case-insensitive when
// `fold` is set (the long s folds to s).
std::size_t contraction_end(const Row& r, std::size_t i, bool fold) {
    const std::size_t n = r.size();
    if (r.c[i] != U'\'' || i + 1 >= n) return i;
    auto lower = [&](char32_t c) -> char32_t {
        if (!fold) return c;
        if (c >= 'A' && c <= 'Z') return c + ('a' - 'A');
        return c == 0x017F ? U's' : c;
    };
    const char32_t a = lower(r.c[i + 1]);
    // No word border is required after the letters: "'test" gives "'t" and leaves "est".
    if (a == 's' || a == 't' || a == 'm' || a == 'd') return i + 2;
    if (i + 2 < n) {
        const char32_t b = lower(r.c[i + 2]);
        if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l')) return i + 3;
    }
    return i;
}

// \s+(?!\S) then \s+: a run of white space that ends the segment is taken
// whole; a longer run leaves its last character to what follows.
std::size_t space_run_end(const Row& r, std::size_t i) {
    const std::size_t e = run_end(r, i, Cls::Space);
    if (e == i) return i + 1;  // not white space: cannot happen, but never stall
    if (e == r.size()) return e;
    // For "a   b" the run goes from 1 to 4 and the result is 3, so the last space can join "b" in
    // the next piece. A single white-space character is taken, as leaving it would give an empty
    // piece.
    return e - i >= 2 ? e - 1 : e;
}

std::size_t gpt2_piece_end(const Row& r, std::size_t i) {
    const std::size_t n = r.size();
    if (const std::size_t e = contraction_end(r, i, false); e > i) return e;
    // One leading space joins the run after it: "hello world" gives "hello" and " world". If more
    // white space follows, k[h] is Space and the white-space rule starts again from i.
    const std::size_t h = r.c[i] == U' ' && i + 1 < n ? i + 1 : i;
    if (r.k[h] != Cls::Space) return run_end(r, h, r.k[h]);
    return space_run_end(r, i);
}

// The tests follow the order of the alternatives in the regular expression, where the first match
// wins, so swapping them can change the pieces.
std::size_t cl100k_piece_end(const Row& r, std::size_t i, std::size_t max_digits) {
    const std::size_t n = r.size();
    if (const std::size_t e = contraction_end(r, i, true); e > i) return e;
    const Cls k = r.k[i];
    // [^\r\n\p{L}\p{N}]?\p{L}+
    if (k == Cls::Letter) return run_end(r, i, Cls::Letter);
    if (k != Cls::Number && !is_newline(r.c[i]) && i + 1 < n && r.k[i + 1] == Cls::Letter) {
        return run_end(r, i + 1, Cls::Letter);
    }
    // \p{N}{1,max}
    if (k == Cls::Number) {
        // A space does not join digits: " 12345" with max_digits = 3 gives " ", "123" and "45".
        std::size_t e = i;
        while (e < n && e - i < max_digits && r.k[e] == Cls::Number) ++e;
        return e;
    }
    //  ?[^\s\p{L}\p{N}]+[\r\n]*
    const std::size_t h = r.c[i] == U' ' && i + 1 < n ? i + 1 : i;
    if (r.k[h] == Cls::Other) {
        std::size_t e = run_end(r, h, Cls::Other);
        while (e < n && is_newline(r.c[e])) ++e;
        return e;
    }
    // \s*[\r\n]+: up to the last line break of the white-space run.
    const std::size_t e = run_end(r, i, Cls::Space);
    // For " \n\n  x" the scan back stops after the second line break and gives " \n\n"; the two
    // spaces left are handled by the next calls.
    for (std::size_t p = e; p > i; --p) {
        if (is_newline(r.c[p - 1])) return p;
    }
    return space_run_end(r, i);
}

}  // namespace

void MergeTable::insert(std::uint32_t left, std::uint32_t right, MergeResult result) {
    // At most half the slots are filled, so the probe below meets the key or an empty slot. The
    // 33rd pair in 64 slots gives 66 > 64 and doubles the table.
    if ((count_ + 1) * 2 > slots_.size()) grow();
    const std::uint64_t key = pair_key(left, right);
    for (std::size_t i = slot_of(key);; i = (i + 1) & mask_) {
        Slot& slot = slots_[i];
        if (slot.key == key) {
            slot.result = result;
            return;
        }
        if (slot.key == kEmpty) {
            slot = {key, result};
            ++count_;
            return;
        }
    }
}

void MergeTable::grow() {
    std::vector<Slot> old = std::move(slots_);
    const std::size_t capacity = old.empty() ? 64 : old.size() * 2;
    slots_.assign(capacity, Slot{});
    // The capacity is a power of two, so the mask wraps the probe, and the shift is 64 minus its
    // log2: 58 for 64 slots.
    mask_ = capacity - 1;
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
    // Slots depend on the capacity, so the pairs are inserted anew and insert counts them again
    // from zero. The doubled size keeps these calls from growing the table once more.
    count_ = 0;
    for (const Slot& slot : old) {
        if (slot.key != kEmpty) {
            insert(static_cast<std::uint32_t>(slot.key >> 32), static_cast<std::uint32_t>(slot.key), slot.result);
        }
    }
}

const std::array<char32_t, 256>& byte_to_unicode_table() { return tables().forward; }

void append_byte_level(std::string_view piece, std::string& out) {
    const auto& t = tables();
    for (char ch : piece) out += t.forward_utf8[static_cast<unsigned char>(ch)];
}

std::string byte_level_to_bytes(std::string_view text) {
    const auto& t = tables();
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t c = decode_utf8(text, pos);
        // Characters outside the alphabet are dropped, among them a plain space, whose byte is
        // written as U+0120.
        if (c < kInverseSize && t.inverse[c] >= 0) out += static_cast<char>(t.inverse[c]);
    }
    return out;
}

std::string utf8_lossy(std::string_view bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        if (b0 < 0x80) {
            out += static_cast<char>(b0);
            ++i;
            continue;
        }
        std::size_t len = 0;
        // The narrower ranges below rule out overlong forms, surrogates and values above U+10FFFF.
        // ED A0 80, a surrogate, fails at A0 and gives three replacements, one per byte.
        unsigned lo = 0x80, hi = 0xBF;  // range of the second byte
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2;
        } else if (b0 == 0xE0) {
            len = 3, lo = 0xA0;
        } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
            len = 3;
        } else if (b0 == 0xED) {
            len = 3, hi = 0x9F;
        } else if (b0 == 0xF0) {
            len = 4, lo = 0x90;
        } else if (b0 >= 0xF1 && b0 <= 0xF3) {
            len = 4;
        } else if (b0 == 0xF4) {
            len = 4, hi = 0x8F;
        }
        std::size_t good = 1;  // bytes of a well-formed prefix
        while (len != 0 && good < len && i + good < n) {
            const auto b = static_cast<unsigned char>(bytes[i + good]);
            const unsigned l = good == 1 ? lo : 0x80;
            const unsigned h = good == 1 ? hi : 0xBF;
            if (b < l || b > h) break;
            ++good;
        }
        if (len != 0 && good == len) {
            out.append(bytes.substr(i, len));
        } else {
            out += kReplacement;
        }
        // A broken sequence is skipped as far as it was well formed: E2 82 41 gives one
        // replacement and then "A". good is at least 1, so the loop moves on.
        i += good;
    }
    return out;
}

std::optional<SplitPattern> known_split_pattern(std::string_view regex) {
    static constexpr std::string_view kGpt2 =
        R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";
    static constexpr std::string_view kSingleDigits =
        R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
    static constexpr std::string_view kThreeDigits =
        R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
    // The comparison is by exact text: an equivalent expression spelled differently gives nullopt.
    if (regex == kGpt2) return SplitPattern::Gpt2;
    if (regex == kSingleDigits) return SplitPattern::SingleDigits;
    if (regex == kThreeDigits) return SplitPattern::ThreeDigits;
    return std::nullopt;
}

void split_pieces(std::string_view segment, SplitPattern pattern, std::vector<Piece>& out) {
    Row& r = scratch_row();
    decode_row(segment, r);
    std::size_t i = 0;
    while (i < r.size()) {
        std::size_t j = 0;
        switch (pattern) {
            case SplitPattern::Gpt2: j = gpt2_piece_end(r, i); break;
            case SplitPattern::SingleDigits: j = cl100k_piece_end(r, i, 1); break;
            case SplitPattern::ThreeDigits: j = cl100k_piece_end(r, i, 3); break;
        }
        // Character indexes become byte offsets here. Pieces adjoin and cover the whole segment;
        // out is appended to, so clearing it is up to the caller.
        out.push_back({r.off[i], r.off[j]});
        i = j;
    }
}

namespace {

// Short rows: rescan the pairs after every merge.
void merge_short(std::vector<std::uint32_t>& ids, const MergeTable& merges) {
    for (;;) {
        const MergeResult* best = nullptr;
        std::size_t at = 0;
        for (std::size_t i = 0; i + 1 < ids.size(); ++i) {
            const MergeResult* m = merges.find(ids[i], ids[i + 1]);
            // The strict comparison keeps the leftmost pair among equal ranks.
            if (m != nullptr && (best == nullptr || m->rank < best->rank)) {
                best = m;
                at = i;
            }
        }
        if (best == nullptr) return;
        ids[at] = best->id;
        ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(at) + 1);
    }
}

// Long rows: a queue of candidates, stale ones dropped through versions.
void merge_long(std::vector<std::uint32_t>& ids, const MergeTable& merges) {
    struct Node {
        std::uint32_t id;
        std::int32_t prev;
        std::int32_t next;
        std::uint32_t version;
    };
    struct Candidate {
        std::uint32_t rank;
        std::int32_t left;
        std::int32_t right;
        std::uint32_t left_version;
        std::uint32_t right_version;
        std::uint32_t id;
        // With std::greater the lowest rank comes out first, then the leftmost pair, the same
        // order as in merge_short.
        bool operator>(const Candidate& o) const noexcept { return rank != o.rank ? rank > o.rank : left > o.left; }
    };
    thread_local std::vector<Node> nodes;
    nodes.clear();
    const auto n = static_cast<std::int32_t>(ids.size());
    // nodes does not grow after this fill, so the references left and right below stay valid.
    for (std::int32_t i = 0; i < n; ++i)
        nodes.push_back({ids[static_cast<std::size_t>(i)], i - 1, i + 1 < n ? i + 1 : -1, 0});
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
    auto offer = [&](std::int32_t l, std::int32_t r) {
        if (const MergeResult* m = merges.find(nodes[l].id, nodes[r].id)) {
            queue.push({m->rank, l, r, nodes[l].version, nodes[r].version, m->id});
        }
    };
    for (std::int32_t i = 0; i + 1 < n; ++i) offer(i, i + 1);
    constexpr std::uint32_t kDead = UINT32_MAX;
    while (!queue.empty()) {
        const Candidate c = queue.top();
        queue.pop();
        Node& left = nodes[c.left];
        Node& right = nodes[c.right];
        // Merging (a, b) raises the version of a and kills b, so candidates queued for (b, c) or
        // for the old id of a fail here instead of being searched for in the queue.
        if (left.version != c.left_version || right.version != c.right_version || left.version == kDead ||
            right.version == kDead || left.next != c.right) {
            continue;
        }
        left.id = c.id;
        ++left.version;
        right.version = kDead;
        left.next = right.next;
        if (right.next >= 0) nodes[right.next].prev = c.left;
        if (left.prev >= 0) offer(left.prev, c.left);
        if (left.next >= 0) offer(c.left, left.next);
    }
    ids.clear();
    // A merge keeps the left node, so node 0 survives and starts the list.
    for (std::int32_t i = n > 0 ? 0 : -1; i >= 0; i = nodes[i].next) ids.push_back(nodes[i].id);
}

}  // namespace

void merge_ids(std::vector<std::uint32_t>& ids, const MergeTable& merges) {
    if (ids.size() < 2) return;
    // Both ways give the same ids, so this limit affects speed alone.
    if (ids.size() <= 48) {
        merge_short(ids, merges);
    } else {
        merge_long(ids, merges);
    }
}

}  // namespace vantu::bpe
