#include "vantu/vamana/snapshot.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

#include "detail.hpp"

namespace vantu {

namespace {

// The shortest decimal that reads back to the same float, as the double that
// carries it into the JSON text; the float's exact value when that decimal
// would read back to another float through a double.
double shortest_float(float f) {
    char buf[32];
    const auto written = std::to_chars(buf, buf + sizeof buf, f);
    double d = 0.0;
    std::from_chars(buf, written.ptr, d);
    return static_cast<float>(d) == f ? d : static_cast<double>(f);
}

using Reader = std::expected<void, std::string>;

std::string missing(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
std::string invalid(std::string_view key, std::string_view expected) {
    return "invalid type for field `" + std::string(key) + "`: expected " + std::string(expected);
}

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

Reader read_u32(const nlohmann::json& j, std::string_view key, std::uint32_t& out) {
    const auto* v = member(j, key);
    if (!v) return std::unexpected(missing(key));
    if (!read_unsigned(*v, out)) return std::unexpected(invalid(key, "an unsigned 32-bit integer"));
    return {};
}

Reader read_u64(const nlohmann::json& j, std::string_view key, std::uint64_t& out) {
    const auto* v = member(j, key);
    if (!v) return std::unexpected(missing(key));
    if (!read_unsigned(*v, out)) return std::unexpected(invalid(key, "an unsigned 64-bit integer"));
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
    if (auto r = read_u64(j, "vector_count", out.vector_count); !r) return r;
    return read_u32(j, "dimensions", out.dimensions);
}

Reader read_index(const nlohmann::json& j, VamanaIndexSnapshot& out) {
    if (auto r = read_u64(j, "num_vectors", out.num_vectors); !r) return r;
    if (auto r = read_u32(j, "dimensions", out.dimensions); !r) return r;
    if (auto r = read_u32(j, "max_degree", out.max_degree); !r) return r;
    if (auto r = read_u32(j, "search_list_size", out.search_list_size); !r) return r;
    const auto* alpha = member(j, "alpha");
    if (!alpha) return std::unexpected(missing("alpha"));
    if (!alpha->is_number()) return std::unexpected(invalid("alpha", "a number"));
    out.alpha = alpha->get<double>();
    if (auto r = read_u32(j, "medoid", out.medoid); !r) return r;

    const auto* adjacency = member(j, "adjacency");
    if (!adjacency) return std::unexpected(missing("adjacency"));
    if (!adjacency->is_array()) return std::unexpected(invalid("adjacency", "a list of lists of node ids"));
    out.adjacency.clear();
    out.adjacency.reserve(adjacency->size());
    for (const auto& list : *adjacency) {
        if (!list.is_array()) return std::unexpected(invalid("adjacency", "a list of lists of node ids"));
        auto& ids = out.adjacency.emplace_back();
        ids.reserve(list.size());
        for (const auto& id : list) {
            std::uint32_t value = 0;
            if (!read_unsigned(id, value)) return std::unexpected(invalid("adjacency", "a list of lists of node ids"));
            ids.push_back(value);
        }
    }

    const auto* vectors = member(j, "vectors");
    if (!vectors) return std::unexpected(missing("vectors"));
    if (!vectors->is_array()) return std::unexpected(invalid("vectors", "a list of numbers"));
    out.vectors.clear();
    out.vectors.reserve(vectors->size());
    for (const auto& v : *vectors) {
        if (!v.is_number()) return std::unexpected(invalid("vectors", "a list of numbers"));
        out.vectors.push_back(static_cast<float>(v.get<double>()));
    }
    return {};
}

}  // namespace

nlohmann::ordered_json vamana_snapshot_json(const VamanaSnapshot& snapshot) {
    const auto& index = snapshot.index;
    nlohmann::ordered_json vectors = nlohmann::ordered_json::array();
    vectors.get_ref<nlohmann::ordered_json::array_t&>().reserve(index.vectors.size());
    for (float f : index.vectors) vectors.push_back(shortest_float(f));

    nlohmann::ordered_json j;
    j["format"] = snapshot.format;
    j["version"] = snapshot.version;
    j["namespace"] = snapshot.namespace_;
    j["model"] = snapshot.model;
    j["fingerprint"] = {{"vector_count", snapshot.fingerprint.vector_count},
                        {"dimensions", snapshot.fingerprint.dimensions}};
    nlohmann::ordered_json ij;
    ij["num_vectors"] = index.num_vectors;
    ij["dimensions"] = index.dimensions;
    ij["max_degree"] = index.max_degree;
    ij["search_list_size"] = index.search_list_size;
    ij["alpha"] = index.alpha;
    ij["medoid"] = index.medoid;
    ij["adjacency"] = index.adjacency;
    ij["vectors"] = std::move(vectors);
    j["index"] = std::move(ij);
    j["external_ids"] = snapshot.external_ids;
    return j;
}

std::expected<VamanaSnapshot, std::string> read_vamana_snapshot(const nlohmann::json& j) {
    if (!j.is_object()) return std::unexpected(std::string("expected a snapshot object"));
    VamanaSnapshot out;
    const nlohmann::json* object = nullptr;
    Reader r = read_text(j, "format", out.format);
    if (r) r = read_u32(j, "version", out.version);
    if (r) r = read_text(j, "namespace", out.namespace_);
    if (r) r = read_text(j, "model", out.model);
    if (r) r = read_object(j, "fingerprint", object);
    if (r) r = read_fingerprint(*object, out.fingerprint);
    if (r) r = read_object(j, "index", object);
    if (r) r = read_index(*object, out.index);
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

std::string vamana_snapshot_text(const VamanaSnapshot& snapshot) { return vamana_snapshot_json(snapshot).dump(); }

std::expected<VamanaSnapshot, std::string> parse_vamana_snapshot(std::string_view text) {
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    return read_vamana_snapshot(j);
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
