#include "vantu/vamana/snapshot.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <type_traits>
#include <limits>

#include <nlohmann/json.hpp>

#include "detail.hpp"

namespace vantu {

namespace {

using Reader = std::expected<void, std::string>;

std::string missing(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
std::string invalid(std::string_view key, std::string_view expected) {
    return "invalid type for field `" + std::string(key) + "`: expected " + std::string(expected);
}

const std::string adjacency_type = invalid("adjacency", "a list of lists of node ids");
const std::string vectors_type = invalid("vectors", "a list of numbers");

// The two large lists of an index, read straight from the text instead of
// through a document tree.
struct CapturedLists {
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
    if (!v.is_number_unsigned()) return false;
    const auto value = v.get<std::uint64_t>();
    if (value > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(value);
    return true;
}

template <class T>
Reader read_uint(const nlohmann::json& j, std::string_view key, T& out) {
    const auto* v = member(j, key);
    if (!v) return std::unexpected(missing(key));
    if (!read_unsigned(*v, out)) {
        return std::unexpected(invalid(key, sizeof(T) == 4 ? "an unsigned 32-bit integer" : "an unsigned 64-bit integer"));
    }
    return {};
}

Reader read_text(const nlohmann::json& j, std::string_view key, std::string& out) {
    const auto* v = member(j, key);
    if (!v) return std::unexpected(missing(key));
    if (!v->is_string()) return std::unexpected(invalid(key, "a string"));
    out = v->get<std::string>();
    return {};
}

Reader read_object(const nlohmann::json& j, std::string_view key, const nlohmann::json*& out) {
    out = member(j, key);
    if (!out) return std::unexpected(missing(key));
    if (!out->is_object()) return std::unexpected(invalid(key, "an object"));
    return {};
}

Reader read_fingerprint(const nlohmann::json& j, CorpusFingerprint& out) {
    if (auto r = read_uint(j, "vector_count", out.vector_count); !r) return r;
    return read_uint(j, "dimensions", out.dimensions);
}

Reader read_adjacency(const nlohmann::json& j, std::vector<std::vector<std::uint32_t>>& out) {
    const auto* adjacency = member(j, "adjacency");
    if (!adjacency) return std::unexpected(missing("adjacency"));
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
    if (!vectors) return std::unexpected(missing("vectors"));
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
    if (!alpha) return std::unexpected(missing("alpha"));
    if (!alpha->is_number()) return std::unexpected(invalid("alpha", "a number"));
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
    if (!ids) return std::unexpected(missing("external_ids"));
    if (!ids->is_array()) return std::unexpected(invalid("external_ids", "a list of strings"));
    out.external_ids.reserve(ids->size());
    for (const auto& id : *ids) {
        if (!id.is_string()) return std::unexpected(invalid("external_ids", "a list of strings"));
        out.external_ids.push_back(id.get<std::string>());
    }
    return out;
}

// Builds the document tree of a snapshot text, except the index's
// `adjacency` and `vectors`, which go straight into typed lists (an empty
// list stands in for them in the tree). Floats of `vectors` are read from
// their digits as 32-bit floats, so the shortest form reads back exactly.
class SnapshotParser final : public nlohmann::json_sax<nlohmann::json> {
public:
    nlohmann::json root;
    CapturedLists lists;
    std::string syntax_error;

    bool null() override { return value(nullptr); }
    bool boolean(bool v) override { return value(v); }
    bool number_integer(number_integer_t v) override { return value(v); }
    bool number_unsigned(number_unsigned_t v) override { return value(v); }
    bool number_float(number_float_t v, const string_t& digits) override {
        if (capture_ == Capture::Vectors && depth_ == 1) {
            float f = 0.0f;
            const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), f);
            lists.vectors.push_back(parsed.ec == std::errc() ? f : static_cast<float>(v));
            return true;
        }
        return value(v);
    }
    bool string(string_t& v) override { return value(std::move(v)); }
    bool binary(binary_t& v) override { return value(nlohmann::json::binary(std::move(v))); }

    bool start_object(std::size_t) override {
        if (capture_ != Capture::None) return nested_in_capture(true);
        const bool is_index = stack_.size() == 1 && key_ == "index";
        stack_.push_back(place(nlohmann::json::object()));
        index_object_ = is_index ? stack_.back() : (stack_.size() == 1 ? nullptr : index_object_);
        return true;
    }
    bool key(string_t& k) override {
        if (capture_ == Capture::None) key_ = std::move(k);
        return true;
    }
    bool end_object() override {
        if (capture_ != Capture::None) return leave_in_capture();
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        if (capture_ != Capture::None) {
            if (capture_ == Capture::Adjacency && depth_ == 1) {
                lists.adjacency.emplace_back();
                ++depth_;
                return true;
            }
            return nested_in_capture(false);
        }
        if (!stack_.empty() && stack_.back() == index_object_ && (key_ == "adjacency" || key_ == "vectors")) {
            place(nlohmann::json::array());
            if (key_ == "adjacency") {
                capture_ = Capture::Adjacency;
                lists.adjacency_seen = true;
                lists.adjacency_error.clear();
                lists.adjacency.clear();
            } else {
                capture_ = Capture::Vectors;
                lists.vectors_seen = true;
                lists.vectors_error.clear();
                lists.vectors.clear();
            }
            depth_ = 1;
            return true;
        }
        stack_.push_back(place(nlohmann::json::array()));
        return true;
    }
    bool end_array() override {
        if (capture_ != Capture::None) return leave_in_capture();
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        syntax_error = e.what();
        return false;
    }

private:
    enum class Capture { None, Adjacency, Vectors };

    nlohmann::json* place(nlohmann::json v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        nlohmann::json& top = *stack_.back();
        if (top.is_object()) {
            nlohmann::json& slot = top[key_];
            slot = std::move(v);
            return &slot;
        }
        top.push_back(std::move(v));
        return &top.back();
    }

    template <class V>
    bool value(V&& v) {
        if (capture_ == Capture::None) {
            place(nlohmann::json(std::forward<V>(v)));
            return true;
        }
        if (capture_ == Capture::Vectors && depth_ == 1) {
            if constexpr (std::is_same_v<std::decay_t<V>, number_integer_t> ||
                          std::is_same_v<std::decay_t<V>, number_unsigned_t>) {
                lists.vectors.push_back(static_cast<float>(v));
                return true;
            }
            fail();
        } else if (capture_ == Capture::Adjacency && depth_ == 2) {
            if constexpr (std::is_same_v<std::decay_t<V>, number_unsigned_t>) {
                if (v <= std::numeric_limits<std::uint32_t>::max()) {
                    lists.adjacency.back().push_back(static_cast<std::uint32_t>(v));
                    return true;
                }
            }
            fail();
        } else {
            fail();
        }
        return true;
    }

    void fail() {
        auto& error = capture_ == Capture::Adjacency ? lists.adjacency_error : lists.vectors_error;
        if (error.empty()) error = capture_ == Capture::Adjacency ? adjacency_type : vectors_type;
    }
    bool nested_in_capture(bool) {
        fail();
        ++depth_;
        return true;
    }
    bool leave_in_capture() {
        if (--depth_ == 0) capture_ = Capture::None;
        return true;
    }

    std::vector<nlohmann::json*> stack_;
    std::string key_;
    nlohmann::json* index_object_ = nullptr;
    Capture capture_ = Capture::None;
    std::size_t depth_ = 0;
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

void append_text(std::string& out, const std::string& text) {
    out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::expected<VamanaSnapshot, std::string> read_vamana_snapshot(const nlohmann::json& j) {
    return read_snapshot(j, nullptr);
}

std::string vamana_snapshot_text(const VamanaSnapshot& snapshot) {
    const auto& index = snapshot.index;
    std::string out;
    out.reserve(256 + index.vectors.size() * 12 + index.num_vectors * 8 + snapshot.external_ids.size() * 40);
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
    for (std::size_t l = 0; l < index.adjacency.size(); ++l) {
        if (l) out += ',';
        out += '[';
        for (std::size_t i = 0; i < index.adjacency[l].size(); ++i) {
            if (i) out += ',';
            append_number(out, index.adjacency[l][i]);
        }
        out += ']';
    }
    out += "],\"vectors\":[";
    for (std::size_t i = 0; i < index.vectors.size(); ++i) {
        if (i) out += ',';
        append_float(out, index.vectors[i]);
    }
    out += "]},\"external_ids\":[";
    for (std::size_t i = 0; i < snapshot.external_ids.size(); ++i) {
        if (i) out += ',';
        append_text(out, snapshot.external_ids[i]);
    }
    out += "]}";
    return out;
}

std::expected<VamanaSnapshot, std::string> parse_vamana_snapshot(std::string_view text) {
    SnapshotParser parser;
    if (!nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &parser)) {
        return std::unexpected(parser.syntax_error);
    }
    return read_snapshot(parser.root, &parser.lists);
}

VamanaIndexSnapshot VamanaIndex::index_snapshot() const {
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
    if (__builtin_mul_overflow(n, std::uint64_t{index.dimensions}, &floats)) {
        return bad("snapshot vector length overflow");
    }
    if (index.vectors.size() != floats) return bad("snapshot vector data length mismatch");
    if (auto ok = check_finite(index.vectors, "snapshot vectors"); !ok) return std::unexpected(ok.error());
    const VamanaParams params{index.dimensions, index.max_degree, index.search_list_size, index.alpha};
    if (auto ok = VamanaParams::validate(params); !ok) return std::unexpected(ok.error());
    auto graph = VamanaGraph::create(n, index.medoid);
    if (!graph) return std::unexpected(graph.error());

    std::vector<std::uint32_t> sorted;
    for (std::size_t l = 0; l < n; ++l) {
        const auto& list = index.adjacency[l];
        if (list.size() > params.max_degree) {
            return bad("node " + std::to_string(l) + " degree " + std::to_string(list.size()) +
                       " exceeds max_degree " + std::to_string(params.max_degree));
        }
        for (std::uint32_t t : list) {
            if (t >= n) return bad("neighbor " + std::to_string(t) + " >= num_vectors " + std::to_string(n));
            if (t == l) return bad("self-loop at node " + std::to_string(l));
        }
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
