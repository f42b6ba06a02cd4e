/*
 * Turns a vector index into JSON text and back. Reading has two ways in, from a parsed document
 * tree or straight from text through SnapshotScanner, and both end in read_snapshot, which checks
 * that fields are present and of the right kind. Whether the numbers agree with each other is left
 * to VamanaIndex::from_snapshot, which must accept a snapshot before it becomes an index. Writing
 * goes from to_snapshot, which checks ranges and copies the index, to vamana_snapshot_text, which
 * formats by hand into one buffer sized in advance for the large lists.
 */
#include "vantu/vamana/snapshot.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <type_traits>
#include <limits>

#include <nlohmann/json.hpp>

#include "detail.hpp"
#include "vantu/vamana/index.hpp"
#include "worker_pool.hpp"

namespace vantu {

namespace {

using Reader = std::expected<void, std::string>;

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
std::string invalid_field_type(std::string_view key, std::string_view expected) {
    return "invalid type for field `" + std::string(key) + "`: expected " + std::string(expected);
}

// Shared by the tree reader and the scanner, so both give the same message for the same mistake.
const std::string adjacency_type = invalid_field_type("adjacency", "a list of lists of node ids");
const std::string vectors_type = invalid_field_type("vectors", "a list of numbers");

// The two large lists of an index, read straight from the text instead of
// through a document tree.
struct CapturedLists {
    // Set once the scanner has met the list as an array. Needed because the tree then holds an
    // empty array in its place, which would otherwise pass for a real, empty list.
    bool adjacency_seen = false;
    bool vectors_seen = false;
    std::string adjacency_error;
    std::string vectors_error;
    std::vector<std::vector<std::uint32_t>> adjacency;
    std::vector<float> vectors;
};

const nlohmann::json* member(const nlohmann::json& j, std::string_view key) {
    const auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

template <class T>
bool read_unsigned(const nlohmann::json& v, T& out) {
    // Goes by the stored kind: -1 and 3.0 are refused, and so is a number put into a tree in code
    // from a signed int. The range test then stops 4294967296 from becoming 0 in a 32-bit field.
    if (!v.is_number_unsigned()) return false;
    const auto value = v.get<std::uint64_t>();
    if (value > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(value);
    return true;
}

template <class T>
Reader read_uint(const nlohmann::json& j, std::string_view key, T& out) {
    const auto* v = member(j, key);
    if (!v) return std::unexpected(missing_field(key));
    if (!read_unsigned(*v, out)) {
        return std::unexpected(
            invalid_field_type(key, sizeof(T) == 4 ? "an unsigned 32-bit integer" : "an unsigned 64-bit integer"));
    }
    return {};
}

Reader read_text(const nlohmann::json& j, std::string_view key, std::string& out) {
    const auto* v = member(j, key);
    if (!v) return std::unexpected(missing_field(key));
    if (!v->is_string()) return std::unexpected(invalid_field_type(key, "a string"));
    out = v->get<std::string>();
    return {};
}

Reader read_object(const nlohmann::json& j, std::string_view key, const nlohmann::json*& out) {
    out = member(j, key);
    if (!out) return std::unexpected(missing_field(key));
    if (!out->is_object()) return std::unexpected(invalid_field_type(key, "an object"));
    return {};
}

// The content member may be absent, which leaves out.content as it was. If present it must be an
// unsigned integer, so an explicit null is an error and not the same as absent.
Reader read_fingerprint(const nlohmann::json& j, CorpusFingerprint& out) {
    if (auto r = read_uint(j, "vector_count", out.vector_count); !r) return r;
    if (auto r = read_uint(j, "dimensions", out.dimensions); !r) return r;
    if (member(j, "content") == nullptr) return {};
    std::uint64_t content = 0;
    if (auto r = read_uint(j, "content", content); !r) return r;
    out.content = content;
    return {};
}

Reader read_adjacency(const nlohmann::json& j, std::vector<std::vector<std::uint32_t>>& out) {
    const auto* adjacency = member(j, "adjacency");
    if (!adjacency) return std::unexpected(missing_field("adjacency"));
    if (!adjacency->is_array()) return std::unexpected(adjacency_type);
    out.clear();
    out.reserve(adjacency->size());
    for (const auto& list : *adjacency) {
        if (!list.is_array()) return std::unexpected(adjacency_type);
        auto& ids = out.emplace_back();
        ids.reserve(list.size());
        for (const auto& id : list) {
            std::uint32_t value = 0;
            if (!read_unsigned(id, value)) return std::unexpected(adjacency_type);
            ids.push_back(value);
        }
    }
    return {};
}

Reader read_vectors(const nlohmann::json& j, std::vector<float>& out) {
    const auto* vectors = member(j, "vectors");
    if (!vectors) return std::unexpected(missing_field("vectors"));
    if (!vectors->is_array()) return std::unexpected(vectors_type);
    out.clear();
    out.reserve(vectors->size());
    for (const auto& v : *vectors) {
        if (!v.is_number()) return std::unexpected(vectors_type);
        out.push_back(static_cast<float>(v.get<double>()));
    }
    return {};
}

Reader read_index(const nlohmann::json& j, VamanaIndexSnapshot& out, CapturedLists* captured) {
    if (auto r = read_uint(j, "num_vectors", out.num_vectors); !r) return r;
    if (auto r = read_uint(j, "dimensions", out.dimensions); !r) return r;
    if (auto r = read_uint(j, "max_degree", out.max_degree); !r) return r;
    if (auto r = read_uint(j, "search_list_size", out.search_list_size); !r) return r;
    const auto* alpha = member(j, "alpha");
    if (!alpha) return std::unexpected(missing_field("alpha"));
    if (!alpha->is_number()) return std::unexpected(invalid_field_type("alpha", "a number"));
    out.alpha = alpha->get<double>();
    if (auto r = read_uint(j, "medoid", out.medoid); !r) return r;

    if (captured && captured->adjacency_seen) {
        if (!captured->adjacency_error.empty()) return std::unexpected(captured->adjacency_error);
        out.adjacency = std::move(captured->adjacency);
    } else if (auto r = read_adjacency(j, out.adjacency); !r) {
        return r;
    }
    if (captured && captured->vectors_seen) {
        if (!captured->vectors_error.empty()) return std::unexpected(captured->vectors_error);
        out.vectors = std::move(captured->vectors);
        return {};
    }
    return read_vectors(j, out.vectors);
}

std::expected<VamanaSnapshot, std::string> read_snapshot(const nlohmann::json& j, CapturedLists* captured) {
    if (!j.is_object()) return std::unexpected(std::string("expected a snapshot object"));
    VamanaSnapshot out;
    const nlohmann::json* object = nullptr;
    // Each step runs only if the ones before it succeeded, so the first failure in this order is
    // the one reported, and object is followed only after read_object has set it. The same pointer
    // serves fingerprint and then index.
    Reader r = read_text(j, "format", out.format);
    if (r) r = read_uint(j, "version", out.version);
    if (r) r = read_text(j, "namespace", out.namespace_);
    if (r) r = read_text(j, "model", out.model);
    if (r) r = read_object(j, "fingerprint", object);
    if (r) r = read_fingerprint(*object, out.fingerprint);
    if (r) r = read_object(j, "index", object);
    if (r) r = read_index(*object, out.index, captured);
    if (!r) return std::unexpected(r.error());

    const auto* ids = member(j, "external_ids");
    if (!ids) return std::unexpected(missing_field("external_ids"));
    if (!ids->is_array()) return std::unexpected(invalid_field_type("external_ids", "a list of strings"));
    out.external_ids.reserve(ids->size());
    for (const auto& id : *ids) {
        if (!id.is_string()) return std::unexpected(invalid_field_type("external_ids", "a list of strings"));
        out.external_ids.push_back(id.get<std::string>());
    }
    return out;
}

// Reads a snapshot text in one pass into a document tree, except the index's
// `adjacency` and `vectors`, which go straight into typed lists (an empty list
// stands in for them in the tree). Numbers are read with `from_chars`; floats
// of `vectors` are read from their digits as 32-bit floats, so the shortest
// form reads back exactly. Grammar and value kinds follow the JSON reader
// the rest of the system uses: unsigned, signed and floating numbers, later
// members replacing earlier ones of the same name.
class SnapshotScanner {
public:
    // Keeps pointers into text without copying, so the characters must outlive the scanner.
    explicit SnapshotScanner(std::string_view text) : begin_(text.data()), p_(text.data()), end_(p_ + text.size()) {}

    // To be used only after run has returned true; after a failure the tree and the lists may be
    // half filled and only syntax_error counts.
    nlohmann::json root;
    CapturedLists lists;
    std::string syntax_error;

    bool run() {
        skip_space();
        if (!value(root, 0, Place::Root)) return false;
        skip_space();
        if (p_ != end_) return fail("unexpected content after the document");
        return true;
    }

private:
    // Tells object where it stands, so that only the adjacency and vectors directly inside the
    // root's index member are captured. The same names deeper down or elsewhere go into the tree
    // like other members.
    enum class Place { Root, Top, Index, Other };
    enum class NumberKind { Unsigned, Signed, Float };
    // Values nest by recursion, so this bounds the stack used. The outermost container has depth
    // 1: 512 nested arrays are read, and the 513th bracket is refused.
    static constexpr int max_depth = 512;

    // Returns false so that callers can fail and leave in one statement. The first message is
    // kept, and the byte is counted from 0 at the cursor, which for a number is still at its first
    // character.
    bool fail(std::string_view what) {
        if (syntax_error.empty()) {
            syntax_error = "syntax error at byte " + std::to_string(p_ - begin_) + ": " + std::string(what);
        }
        return false;
    }
    void skip_space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }
    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
            return fail("invalid literal");
        }
        p_ += word.size();
        return true;
    }

    // A number token: its end, its kind.
    bool number_token(const char*& stop, NumberKind& kind) {
        // Looks ahead with q and leaves the cursor alone, since the callers still have to convert
        // the characters from p_ to stop.
        const char* q = p_;
        kind = NumberKind::Unsigned;
        if (q != end_ && *q == '-') ++q, kind = NumberKind::Signed;
        if (q == end_ || *q < '0' || *q > '9') return fail("invalid number");
        // A leading 0 stands alone: 012 ends as the token 0, and the 1 after it is then refused
        // where a separator or the end is due.
        if (*q == '0') {
            ++q;
        } else {
            while (q != end_ && *q >= '0' && *q <= '9') ++q;
        }
        if (q != end_ && *q == '.') {
            kind = NumberKind::Float;
            ++q;
            if (q == end_ || *q < '0' || *q > '9') return fail("invalid number");
            while (q != end_ && *q >= '0' && *q <= '9') ++q;
        }
        if (q != end_ && (*q == 'e' || *q == 'E')) {
            kind = NumberKind::Float;
            ++q;
            if (q != end_ && (*q == '+' || *q == '-')) ++q;
            if (q == end_ || *q < '0' || *q > '9') return fail("invalid number");
            while (q != end_ && *q >= '0' && *q <= '9') ++q;
        }
        stop = q;
        return true;
    }

    bool number(nlohmann::json& out) {
        const char* stop = nullptr;
        NumberKind kind{};
        if (!number_token(stop, kind)) return false;
        if (kind == NumberKind::Unsigned) {
            std::uint64_t u = 0;
            // An integer that does not fit 64 bits falls through to the double reading:
            // 18446744073709551615 stays exact, 18446744073709551616 becomes a double.
            if (std::from_chars(p_, stop, u).ec == std::errc()) return p_ = stop, out = u, true;
        } else if (kind == NumberKind::Signed) {
            std::int64_t i = 0;
            if (std::from_chars(p_, stop, i).ec == std::errc()) return p_ = stop, out = i, true;
        }
        double d = 0;
        const auto read = std::from_chars(p_, stop, d);
        if (read.ec == std::errc::result_out_of_range) return fail("number out of range");
        p_ = stop;
        out = d;
        return true;
    }

    bool string(std::string& out) {
        ++p_;  // the opening quote
        const char* start = p_;
        bool plain = true;
        while (p_ != end_ && *p_ != '"') {
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '\\') {
                plain = false;
                // Steps onto the escaped character, so that a quote after a backslash does not end
                // the string.
                if (++p_ == end_) break;
            } else if (c < 0x20 || c > 0x7e) {
                plain = false;
            }
            ++p_;
        }
        if (p_ == end_) return fail("unterminated string");
        ++p_;
        // The cursor is past the closing quote by now: plain content ends at p_ - 1, while the
        // parse below needs both quotes. For a two-byte letter in quotes, counted from the opening
        // quote, start is 1 and p_ is 4, which gives all 4 bytes.
        if (plain) {
            out.assign(start, p_ - 1);
            return true;
        }
        // Escapes and bytes beyond ASCII: the shared reader checks and decodes them.
        try {
            out = nlohmann::json::parse(std::string_view(start - 1, p_ - start + 1)).get<std::string>();
        } catch (const nlohmann::json::exception& e) {
            return fail(e.what());
        }
        return true;
    }

    bool value(nlohmann::json& out, int depth, Place place) {
        if (p_ == end_) return fail("unexpected end of input");
        switch (*p_) {
            case '{': return object(out, depth + 1, place);
            case '[':
                if (depth + 1 > max_depth) return fail("nesting too deep");
                return array(out, depth + 1);
            case '"': {
                std::string text;
                if (!string(text)) return false;
                out = std::move(text);
                return true;
            }
            case 't': return literal("true") && (out = true, true);
            case 'f': return literal("false") && (out = false, true);
            case 'n': return literal("null") && (out = nullptr, true);
            default: return number(out);
        }
    }

    bool array(nlohmann::json& out, int depth) {
        ++p_;
        out = nlohmann::json::array();
        skip_space();
        // The empty array is settled here because the loop demands a value after each comma: [1,]
        // fails, as the bracket is no value.
        if (p_ != end_ && *p_ == ']') return ++p_, true;
        for (;;) {
            nlohmann::json item;
            skip_space();
            if (!value(item, depth, Place::Other)) return false;
            out.push_back(std::move(item));
            skip_space();
            if (p_ == end_) return fail("unterminated array");
            if (*p_ == ']') return ++p_, true;
            if (*p_ != ',') return fail("expected ',' or ']'");
            ++p_;
        }
    }

    bool object(nlohmann::json& out, int depth, Place place) {
        if (depth > max_depth) return fail("nesting too deep");
        ++p_;
        out = nlohmann::json::object();
        skip_space();
        if (p_ != end_ && *p_ == '}') return ++p_, true;
        std::string key;
        for (;;) {
            skip_space();
            if (p_ == end_ || *p_ != '"') return fail("expected a member name");
            if (!string(key)) return false;
            skip_space();
            if (p_ == end_ || *p_ != ':') return fail("expected ':'");
            ++p_;
            skip_space();
            // For a repeated name this is the earlier member, reset before its new value is read.
            // The reference stays good because out gains no member until the next round.
            nlohmann::json& slot = out[key];
            slot = nullptr;
            bool ok = false;
            // Captured only if an array follows; any other value goes into the tree as it is.
            // expected_count sees just the members already read, so it helps when num_vectors and
            // dimensions come before the lists, as vamana_snapshot_text writes them.
            if (place == Place::Index && p_ != end_ && *p_ == '[' && key == "adjacency") {
                ok = adjacency(depth, expected_count(out, false));
                slot = nlohmann::json::array();
            } else if (place == Place::Index && p_ != end_ && *p_ == '[' && key == "vectors") {
                ok = vectors(depth, expected_count(out, true));
                slot = nlohmann::json::array();
            } else {
                const Place inner = place == Place::Root ? (key == "index" ? Place::Index : Place::Top) : Place::Other;
                ok = value(slot, depth, inner);
            }
            if (!ok) return false;
            skip_space();
            if (p_ == end_) return fail("unterminated object");
            if (*p_ == '}') return ++p_, true;
            if (*p_ != ',') return fail("expected ',' or '}'");
            ++p_;
        }
    }

    // The length a captured list should have by the index members read so
    // far (0 when unknown), never more than the rest of the text could hold.
    std::size_t expected_count(const nlohmann::json& index, bool floats) const {
        // The result only sizes a reserve, so a wrong count costs memory or time but not
        // correctness. 1000 vectors of 128 dimensions ask for 128000 floats, yet with 3000 bytes
        // of text left the answer is 1500, as an element needs at least one character and a
        // separator or bracket. An overflowing product counts as unknown.
        const auto n = index.find("num_vectors");
        const auto d = index.find("dimensions");
        if (n == index.end() || !n->is_number_unsigned()) return 0;
        std::uint64_t count = n->get<std::uint64_t>();
        if (floats) {
            if (d == index.end() || !d->is_number_unsigned()) return 0;
            if (__builtin_mul_overflow(count, d->get<std::uint64_t>(), &count)) return 0;
        }
        return static_cast<std::size_t>(std::min<std::uint64_t>(count, static_cast<std::uint64_t>(end_ - p_) / 2));
    }

    // A value of the wrong kind inside a captured list: noted, then read as
    // any value so that the syntax is still checked.
    bool wrong_kind(std::string& error, const std::string& message, int depth) {
        // Returns true unless the value is malformed, so reading goes on. The noted message
        // surfaces later, in read_index, and a syntax error further on therefore wins over a wrong
        // kind.
        if (error.empty()) error = message;
        nlohmann::json ignored;
        return value(ignored, depth, Place::Other);
    }

    // Reads an array whose '[' is at the cursor, calling `element` with the
    // cursor on each element; `element` returns false on a failure that ends
    // the reading.
    template <class Element>
    bool array_elements(Element&& element) {
        ++p_;
        skip_space();
        if (p_ != end_ && *p_ == ']') return ++p_, true;
        for (;;) {
            skip_space();
            if (!element()) return false;
            skip_space();
            if (p_ == end_) return fail("unterminated array");
            if (*p_ == ']') return ++p_, true;
            if (*p_ != ',') return fail("expected ',' or ']'");
            ++p_;
        }
    }

    bool at_number() const { return p_ != end_ && (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')); }

    bool adjacency(int depth, std::size_t expected) {
        // An array read before under the same name is dropped along with its error. depth is that
        // of the index object, so a value in the outer list has depth + 1 containers around it and
        // one in an inner list depth + 2.
        lists.adjacency_seen = true;
        lists.adjacency_error.clear();
        auto& out = lists.adjacency;
        out.clear();
        out.reserve(expected);
        return array_elements([&] {
            if (p_ == end_ || *p_ != '[') return wrong_kind(lists.adjacency_error, adjacency_type, depth + 1);
            auto& ids = out.emplace_back();
            return array_elements([&] {
                if (!at_number()) return wrong_kind(lists.adjacency_error, adjacency_type, depth + 2);
                const char* stop = nullptr;
                NumberKind kind{};
                std::uint32_t id = 0;
                if (!number_token(stop, kind)) return false;
                // Reading into 32 bits makes 4294967296 fail here just as -1 and 1.0 do. The error
                // is noted and the token skipped, so the rest still gets its syntax check.
                if (kind == NumberKind::Unsigned && std::from_chars(p_, stop, id).ec == std::errc()) {
                    ids.push_back(id);
                } else if (lists.adjacency_error.empty()) {
                    lists.adjacency_error = adjacency_type;
                }
                p_ = stop;
                return true;
            });
        });
    }

    bool vectors(int depth, std::size_t expected) {
        lists.vectors_seen = true;
        lists.vectors_error.clear();
        auto& out = lists.vectors;
        out.clear();
        out.reserve(expected);
        return array_elements([&] {
            if (!at_number()) return wrong_kind(lists.vectors_error, vectors_type, depth + 1);
            const char* stop = nullptr;
            NumberKind kind{};
            if (!number_token(stop, kind)) return false;
            float f = 0.0f;
            std::uint64_t u = 0;
            std::int64_t i = 0;
            // Whole numbers go through a 64-bit integer and are then converted, so -0 reads as
            // plain 0.0, while -0.0 is read as a float and keeps its sign.
            if (kind == NumberKind::Unsigned && std::from_chars(p_, stop, u).ec == std::errc()) {
                f = static_cast<float>(u);
            } else if (kind == NumberKind::Signed && std::from_chars(p_, stop, i).ec == std::errc()) {
                f = static_cast<float>(i);
            } else if (std::from_chars(p_, stop, f).ec != std::errc()) {
                // Beyond the float range: the double reading, narrowed.
                double d = 0;
                if (std::from_chars(p_, stop, d).ec == std::errc::result_out_of_range) {
                    return fail("number out of range");
                }
                f = static_cast<float>(d);
            }
            out.push_back(f);
            p_ = stop;
            return true;
        });
    }

    // end_ is computed from p_ in the constructor, so p_ must stay declared before it: members are
    // initialised in this order.
    const char* begin_;
    const char* p_;
    const char* end_;
};

template <class T>
void append_number(std::string& out, T value) {
    char buf[32];
    const auto written = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, written.ptr);
}

// Shortest form that reads back to the same value, always with a fraction or
// an exponent so that it reads as a float; null for NaN and infinities.
template <class F>
void append_float(std::string& out, F value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buf[64];
    const auto written = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, written.ptr);
    if (std::find_if(buf, written.ptr, [](char c) { return c == '.' || c == 'e'; }) == written.ptr) out += ".0";
}

// The floats of a list from position `first` on, each after a comma but the
// list's first; shortest form, always with a fraction or an exponent so that
// it reads as a float; null for NaN and infinities. At most 16 bytes a float.
char* write_floats(char* w, char* last, std::span<const float> values, std::size_t first) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        // first only decides whether a comma opens the piece: the one starting at float 0 has
        // none, the one at 262144 begins with a comma, so the pieces join into one list by plain
        // copying.
        if (first + i) *w++ = ',';
        const float v = values[i];
        if (!std::isfinite(v)) {
            w = std::copy_n("null", 4, w);
            continue;
        }
        char* const start = w;
        w = std::to_chars(w, last, v).ptr;
        // Without the ending, -0.0 would be written as -0, which the scanner reads as an integer
        // and turns into 0.0, losing the sign.
        if (std::find_if(start, w, [](char c) { return c == '.' || c == 'e'; }) == w) w = std::copy_n(".0", 2, w);
    }
    return w;
}

void append_text(std::string& out, const std::string& text) {
    // Plain text is copied as it stands. Otherwise the JSON library escapes it, and bytes that are
    // not valid UTF-8 become the replacement character instead of raising an exception.
    const bool plain =
        std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; });
    if (!plain) {
        out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

}  // namespace

std::expected<VamanaSnapshot, std::string> read_vamana_snapshot(const nlohmann::json& j) {
    return read_snapshot(j, nullptr);
}

std::string vamana_snapshot_text(const VamanaSnapshot& snapshot) {
    const auto& index = snapshot.index;
    std::string out;
    out += "{\"format\":";
    append_text(out, snapshot.format);
    out += ",\"version\":";
    append_number(out, snapshot.version);
    out += ",\"namespace\":";
    append_text(out, snapshot.namespace_);
    out += ",\"model\":";
    append_text(out, snapshot.model);
    out += ",\"fingerprint\":{\"vector_count\":";
    append_number(out, snapshot.fingerprint.vector_count);
    out += ",\"dimensions\":";
    append_number(out, snapshot.fingerprint.dimensions);
    // Left out when unset, which read_fingerprint reads back as unset.
    if (snapshot.fingerprint.content) {
        out += ",\"content\":";
        append_number(out, *snapshot.fingerprint.content);
    }
    out += "},\"index\":{\"num_vectors\":";
    append_number(out, index.num_vectors);
    out += ",\"dimensions\":";
    append_number(out, index.dimensions);
    out += ",\"max_degree\":";
    append_number(out, index.max_degree);
    out += ",\"search_list_size\":";
    append_number(out, index.search_list_size);
    out += ",\"alpha\":";
    append_float(out, index.alpha);
    out += ",\"medoid\":";
    append_number(out, index.medoid);
    out += ",\"adjacency\":[";

    // The two large lists go straight into the text: each id takes at most 11
    // bytes with its comma, each float at most 16 ("-1.2345678e-38,"), each
    // list 3 more.
    std::size_t ids = 0;
    // Counted first so that bound can be known. With 2 lists of 3 ids in all and 4 floats it is
    // head + 33 + 6 + 64 + 16; the last 16 leave room for the 13 characters between the two lists.
    for (const auto& list : index.adjacency) ids += list.size();
    const std::size_t head = out.size();
    const std::size_t bound = head + ids * 11 + index.adjacency.size() * 3 + index.vectors.size() * 16 + 16;
    // Large float lists are formatted in pieces on every processor first.
    std::vector<std::string> chunks;
    constexpr std::size_t chunk_floats = 1 << 18;
    // From 1048576 floats on, the list is cut into pieces of 262144. The rounding up gives a last
    // short piece its place: 1048577 floats make 5 pieces, the fifth holding one float.
    if (index.vectors.size() >= 4 * chunk_floats) {
        chunks.resize((index.vectors.size() + chunk_floats - 1) / chunk_floats);
        vamana_detail::WorkerPool pool(0);
        pool.for_each(chunks.size(), [&](std::size_t c, std::size_t) {
            // Each call writes chunks[c] alone, so the workers need no lock between them; chunks
            // has its final size before they start.
            const std::size_t first = c * chunk_floats;
            const auto part =
                std::span(index.vectors).subspan(first, std::min(chunk_floats, index.vectors.size() - first));
            chunks[c].resize_and_overwrite(part.size() * 16, [&](char* buf, std::size_t size) {
                return static_cast<std::size_t>(write_floats(buf, buf + size, part, first) - buf);
            });
        });
    }
    // The first head bytes are the text so far and are kept; what follows is unset until written
    // here. The value returned is the whole length, head included, and cuts the string from bound
    // to what was used.
    out.resize_and_overwrite(bound, [&](char* buf, std::size_t) {
        char* w = buf + head;
        char* const last = buf + bound;
        for (std::size_t l = 0; l < index.adjacency.size(); ++l) {
            if (l) *w++ = ',';
            *w++ = '[';
            const auto& list = index.adjacency[l];
            for (std::size_t i = 0; i < list.size(); ++i) {
                if (i) *w++ = ',';
                w = std::to_chars(w, last, list[i]).ptr;
            }
            *w++ = ']';
        }
        const char* mid = "],\"vectors\":[";
        // 13 is the length of mid without its closing zero and must change with it.
        w = std::copy(mid, mid + 13, w);
        if (chunks.empty()) {
            w = write_floats(w, last, index.vectors, 0);
        } else {
            for (const std::string& chunk : chunks) w = std::copy(chunk.begin(), chunk.end(), w);
        }
        return static_cast<std::size_t>(w - buf);
    });
    out += "]},\"external_ids\":[";
    for (std::size_t i = 0; i < snapshot.external_ids.size(); ++i) {
        if (i) out += ',';
        append_text(out, snapshot.external_ids[i]);
    }
    out += "]}";
    return out;
}

std::expected<VamanaSnapshot, std::string> parse_vamana_snapshot(std::string_view text) {
    SnapshotScanner scanner(text);
    // A syntax error is reported ahead of missing or wrong fields. The lists are handed over by
    // pointer to be moved out, which saves copying them.
    if (!scanner.run()) return std::unexpected(scanner.syntax_error);
    return read_snapshot(scanner.root, &scanner.lists);
}

VamanaIndexSnapshot VamanaIndex::index_snapshot() const {
    // The lists are full copies, so the snapshot does not depend on the index. The casts to 32
    // bits would drop high bits without a word; to_snapshot tests the ranges before it calls this.
    VamanaIndexSnapshot s;
    s.num_vectors = num_vectors_;
    s.dimensions = static_cast<std::uint32_t>(dimensions_);
    s.max_degree = static_cast<std::uint32_t>(params_.max_degree);
    s.search_list_size = static_cast<std::uint32_t>(params_.search_list_size);
    s.alpha = params_.alpha;
    s.medoid = graph_.medoid;
    s.adjacency = graph_.adjacency;
    s.vectors = vectors_;
    return s;
}

std::expected<VamanaIndex, VamanaError> VamanaIndex::from_snapshot(const VamanaSnapshot& snapshot) {
    const auto bad = [](std::string message) { return std::unexpected(VamanaError::invalid_index_file(message)); };
    const VamanaIndexSnapshot& index = snapshot.index;
    // A snapshot may be well formed and still not make sense, so its parts are tested against each
    // other before an index is built. The order matters: adjacency is known to have n lists before
    // the loop below indexes it.
    const std::uint64_t n = index.num_vectors;
    if (snapshot.format != vamana_snapshot_format) {
        return bad("unsupported Vamana snapshot format: " + snapshot.format);
    }
    if (snapshot.version != vamana_snapshot_version) {
        return bad("unsupported Vamana snapshot version: " + std::to_string(snapshot.version));
    }
    if (snapshot.external_ids.size() != n) {
        return bad("external_ids length " + std::to_string(snapshot.external_ids.size()) + " != num_vectors " +
                   std::to_string(n));
    }
    if (index.adjacency.size() != n) {
        return bad("adjacency length " + std::to_string(index.adjacency.size()) + " != num_vectors " +
                   std::to_string(n));
    }
    std::uint64_t floats = 0;
    // In 64 bits, 2^60 vectors of 16 dimensions would wrap to 0 and match an empty list, hence the
    // overflow test before the comparison.
    if (__builtin_mul_overflow(n, std::uint64_t{index.dimensions}, &floats)) {
        return bad("snapshot vector length overflow");
    }
    if (index.vectors.size() != floats) return bad("snapshot vector data length mismatch");
    if (auto ok = check_finite(index.vectors, "snapshot vectors"); !ok) return std::unexpected(ok.error());
    const VamanaParams params{index.dimensions, index.max_degree, index.search_list_size, index.alpha};
    if (auto ok = VamanaParams::validate(params); !ok) return std::unexpected(ok.error());
    // Also tests the entry node against n, and refuses n = 0. The graph's lists are still empty
    // here and each is filled below only once checked.
    auto graph = VamanaGraph::create(n, index.medoid);
    if (!graph) return std::unexpected(graph.error());

    std::vector<std::uint32_t> sorted;
    for (std::size_t l = 0; l < n; ++l) {
        const auto& list = index.adjacency[l];
        if (list.size() > params.max_degree) {
            return bad("node " + std::to_string(l) + " degree " + std::to_string(list.size()) + " exceeds max_degree " +
                       std::to_string(params.max_degree));
        }
        for (std::uint32_t t : list) {
            // The search uses neighbour ids as indexes without a test of its own, so an id of n or
            // more must be stopped here.
            if (t >= n) return bad("neighbor " + std::to_string(t) + " >= num_vectors " + std::to_string(n));
            if (t == l) return bad("self-loop at node " + std::to_string(l));
        }
        // Duplicates are found on a sorted copy, so the graph keeps the neighbours in their given
        // order; the buffer is reused from node to node.
        sorted.assign(list.begin(), list.end());
        std::sort(sorted.begin(), sorted.end());
        if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
            return bad("snapshot node " + std::to_string(l) + " has duplicate neighbors");
        }
        graph->adjacency[l] = list;
    }
    return VamanaIndex(index.vectors, std::move(*graph), params, n);
}

}  // namespace vantu

namespace vantu {

std::expected<VamanaSnapshot, VamanaError> to_snapshot(const VamanaIndex& index, std::span<const Uuid> ids,
                                                       std::string_view namespace_, std::string_view model,
                                                       const CorpusFingerprint& fingerprint) {
    // Ids are matched to vectors by position alone, so the counts must agree and the caller must
    // pass them in the index's order.
    if (ids.size() != index.num_vectors())
        return std::unexpected(VamanaError::invalid_index_file("external_ids length " + std::to_string(ids.size()) +
                                                               " != num_vectors " +
                                                               std::to_string(index.num_vectors())));
    constexpr std::size_t kU32Max = std::numeric_limits<std::uint32_t>::max();
    // These range tests must come before index_snapshot, whose casts would turn 4294967304 into 8.
    if (index.dimensions() > kU32Max)
        return std::unexpected(VamanaError::invalid_index_file("dimensions overflows u32"));
    if (index.params().max_degree > kU32Max)
        return std::unexpected(VamanaError::invalid_index_file("max_degree overflows u32"));
    if (index.params().search_list_size > kU32Max)
        return std::unexpected(VamanaError::invalid_index_file("search_list_size overflows u32"));
    // format and version are not set here and keep the values VamanaSnapshot starts with.
    VamanaSnapshot out;
    out.namespace_ = std::string(namespace_);
    out.model = std::string(model);
    out.fingerprint = fingerprint;
    out.index = index.index_snapshot();
    out.external_ids.reserve(ids.size());
    for (const Uuid& id : ids) out.external_ids.push_back(format_uuid(id));
    return out;
}

}  // namespace vantu
