#include "tokenizers/bpe_text.hpp"

#include <unicode/uchar.h>

#include <queue>
#include <tuple>

#include "vantu/types/text.hpp"

namespace vantu::bpe {

namespace {

// Bytes that stand for themselves in the byte-level alphabet.
constexpr bool is_printable_byte(unsigned b) {
    return (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
}

constexpr std::size_t kInverseSize = 0x144;  // highest table character + 1

struct Tables {
    std::array<char32_t, 256> forward{};
    std::array<std::int16_t, kInverseSize> inverse{};
    std::array<std::string, 256> forward_utf8{};

    Tables() {
        inverse.fill(-1);
        char32_t next = 0x100;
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
    if (u_hasBinaryProperty(cp, UCHAR_WHITE_SPACE)) return Cls::Space;
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return Cls::Letter;
    if ((U_GET_GC_MASK(cp) & U_GC_N_MASK) != 0) return Cls::Number;
    return Cls::Other;
}

bool is_newline(char32_t c) { return c == U'\n' || c == U'\r'; }

char32_t ascii_lower_char(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// A segment decoded into characters, their classes and byte offsets
// (one offset more than characters: the end).
struct Row {
    std::vector<char32_t> c;
    std::vector<Cls> k;
    std::vector<std::size_t> off;

    std::size_t size() const { return c.size(); }
    bool alnum(std::size_t i) const { return k[i] == Cls::Letter || k[i] == Cls::Number; }
};

void decode_row(std::string_view text, Row& row) {
    row.c.clear();
    row.k.clear();
    row.off.clear();
    std::size_t pos = 0;
    while (pos < text.size()) {
        row.off.push_back(pos);
        const char32_t c = decode_utf8(text, pos);
        row.c.push_back(c);
        row.k.push_back(bpe_classify(c));
    }
    row.off.push_back(text.size());
}

Row& scratch_row() {
    thread_local Row row;
    return row;
}

// End of the piece that the pattern rules take at character i.
std::size_t pattern_piece_end(const Row& r, std::size_t i) {
    const std::size_t n = r.size();
    // Contractions.
    if (r.c[i] == U'\'') {
        if (i + 2 < n) {
            const char32_t a = ascii_lower_char(r.c[i + 1]);
            const char32_t b = ascii_lower_char(r.c[i + 2]);
            if ((a == 'l' && b == 'l') || (a == 'r' && b == 'e') || (a == 'v' && b == 'e')) return i + 3;
        }
        if (i + 1 < n) {
            const char32_t a = ascii_lower_char(r.c[i + 1]);
            if (a == 'd' || a == 'm' || a == 's' || a == 't') return i + 2;
        }
    }
    // Letters behind an optional one-character prefix.
    const std::size_t h = (r.alnum(i) || is_newline(r.c[i])) ? i : i + 1;
    if (h < n && r.k[h] == Cls::Letter) {
        std::size_t j = h;
        while (j < n && r.k[j] == Cls::Letter) ++j;
        return j;
    }
    // One digit.
    if (r.k[i] == Cls::Number) return i + 1;
    // Symbols behind an optional space, with the line breaks right after them.
    const std::size_t s = r.c[i] == U' ' ? i + 1 : i;
    if (s < n && r.k[s] == Cls::Other) {
        std::size_t j = s;
        while (j < n && r.k[j] == Cls::Other) ++j;
        while (j < n && is_newline(r.c[j])) ++j;
        return j;
    }
    // Line breaks behind other whitespace.
    std::size_t j = i;
    while (j < n && r.k[j] == Cls::Space && !is_newline(r.c[j])) ++j;
    if (j < n && is_newline(r.c[j])) {
        while (j < n && is_newline(r.c[j])) ++j;
        return j;
    }
    // Spaces: a run that ends the segment whole, else all but its last
    // character, which goes with what follows.
    if (r.k[i] == Cls::Space) {
        std::size_t e = i;
        while (e < n && r.k[e] == Cls::Space) ++e;
        if (e == n) return n;
        return e - i >= 2 ? e - 1 : i + 1;
    }
    return i + 1;
}

}  // namespace

std::optional<std::uint32_t> find_rank(const MergeTable& merges, std::string_view left, std::string_view right) {
    const auto outer = merges.find(left);
    if (outer == merges.end()) return std::nullopt;
    const auto inner = outer->second.find(right);
    if (inner == outer->second.end()) return std::nullopt;
    return inner->second;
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
        i += good;
    }
    return out;
}

void split_by_pattern(std::string_view segment, std::vector<Piece>& out) {
    Row& r = scratch_row();
    decode_row(segment, r);
    std::size_t i = 0;
    while (i < r.size()) {
        const std::size_t j = pattern_piece_end(r, i);
        out.push_back({r.off[i], r.off[j]});
        i = j;
    }
}

void split_by_class_runs(std::string_view segment, std::vector<Piece>& out) {
    Row& r = scratch_row();
    decode_row(segment, r);
    const std::size_t n = r.size();
    std::size_t f = 0;
    while (f < n) {
        std::size_t g = f;
        while (g < n && r.k[g] == Cls::Space) ++g;
        if (g == n) {
            out.push_back({r.off[f], r.off[n]});
            break;
        }
        std::size_t start = f;
        if (g - f >= 2) {
            out.push_back({r.off[f], r.off[g - 1]});
            start = g - 1;
        }
        Cls cls = r.k[g];
        std::size_t j = g + 1;
        if (r.c[g] == U'\'' && g + 1 < n && (r.k[g + 1] == Cls::Letter || r.k[g + 1] == Cls::Number)) {
            cls = r.k[g + 1];
        }
        while (j < n && r.k[j] == cls) ++j;
        out.push_back({r.off[start], r.off[j]});
        f = j;
    }
}

void merge_word(std::string_view word, const MergeTable& merges, std::vector<Symbol>& out) {
    struct Node {
        Symbol sym;
        std::int32_t prev;
        std::int32_t next;
        std::uint32_t version;
        bool live;
    };
    // rank, left, right, left version, right version
    using Candidate = std::tuple<std::uint32_t, std::int32_t, std::int32_t, std::uint32_t, std::uint32_t>;

    thread_local std::vector<Node> nodes;
    nodes.clear();
    out.clear();
    {
        std::size_t pos = 0;
        while (pos < word.size()) {
            const std::size_t start = pos;
            decode_utf8(word, pos);
            const auto idx = static_cast<std::int32_t>(nodes.size());
            nodes.push_back(
                {{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(pos)}, idx - 1, idx + 1, 0, true});
        }
        if (!nodes.empty()) nodes.back().next = -1;
    }

    auto text = [&](const Node& n) { return word.substr(n.sym.begin, n.sym.end - n.sym.begin); };

    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
    auto offer = [&](std::int32_t l, std::int32_t r) {
        if (const auto rank = find_rank(merges, text(nodes[l]), text(nodes[r]))) {
            queue.emplace(*rank, l, r, nodes[l].version, nodes[r].version);
        }
    };

    for (std::size_t i = 0; i + 1 < nodes.size(); ++i) {
        offer(static_cast<std::int32_t>(i), static_cast<std::int32_t>(i + 1));
    }
    while (!queue.empty()) {
        const auto [rank, l, r, lv, rv] = queue.top();
        queue.pop();
        Node& left = nodes[l];
        Node& right = nodes[r];
        if (!left.live || !right.live || left.next != r || left.version != lv || right.version != rv) continue;
        left.sym.end = right.sym.end;
        ++left.version;
        right.live = false;
        ++right.version;
        left.next = right.next;
        if (right.next >= 0) nodes[right.next].prev = l;
        if (left.prev >= 0) offer(left.prev, l);
        if (left.next >= 0) offer(l, left.next);
    }
    for (std::int32_t i = nodes.empty() ? -1 : 0; i >= 0; i = nodes[i].next) out.push_back(nodes[i].sym);
}

}  // namespace vantu::bpe
