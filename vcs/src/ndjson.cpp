/*
 * Reads and writes graph entities and edges as text with one JSON value per line, and turns them
 * into a KgArchive. Reading runs from the whole file through each_line, a JSON parse and a check
 * against a field table to a converter, which fetches members by their position in that table.
 * Writing sorts the records and then appends a line for each. The archive builders also turn dates
 * and relation names into typed values. A bad line or relation ends the call with a Failure and no
 * partial result. replace_file stands apart: it swaps in raw bytes through a temporary file.
 */
#include "vantu/vcs/ndjson.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_set>

#include "vantu/runtime/json_record.hpp"
#include "vantu/vcs/json_text.hpp"

namespace vantu::vcs {

namespace fs = std::filesystem;

namespace {

using json_record::Field;
using json_record::FieldType;
using json_record::Presence;

// Returns the error text, or nullopt when the value is good. The string test has to come first,
// because get_ref throws on a JSON value of another type.
std::optional<std::string> line_uuid_check(const nlohmann::json& value) {
    if (!value.is_string()) return json_record::invalid_type(value, "a formatted UUID string");
    auto id = parse_any_uuid(value.get_ref<const std::string&>());
    if (!id) return id.error();
    return std::nullopt;
}

// Integers pass as well as fractions, so weights 1 and 1.0 are both accepted and edge_core
// converts either to double. A quoted "1" is refused.
std::optional<std::string> line_number_check(const nlohmann::json& value) {
    if (!value.is_number()) return json_record::invalid_type(value, "f64");
    return std::nullopt;
}

// Row order is a contract: entity_from fetches members by index, from 0 for id to 7 for
// updated_at. Moving or inserting a row without changing those indexes would read the wrong
// member.
constexpr std::array<Field, 8> kLineEntityFields{{
    {"id", FieldType::Any, Presence::Required, line_uuid_check},
    {"kind", FieldType::Text, Presence::Required},
    {"name", FieldType::Text, Presence::Required},
    {"description", FieldType::Text, Presence::Optional},
    {"properties", FieldType::Any, Presence::Optional},
    {"tags", FieldType::TextList, Presence::Defaulted},
    {"created_at", FieldType::Text, Presence::Optional},
    {"updated_at", FieldType::Text, Presence::Optional},
}};
// Extra keys on a line do not fail the read, but they are not kept either: a file that is read and
// written again holds just the members of the table.
constexpr json_record::RecordSpec kLineEntitySpec{"NdjsonEntity", kLineEntityFields, json_record::UnknownKeys::Ignore};

// The first five rows must stay the ones edge_core reads, since kStatusEdgeSpec takes exactly that
// prefix. A new member belongs after them, with its index added in edge_from.
constexpr std::array<Field, 8> kLineEdgeFields{{
    {"edge_id", FieldType::Any, Presence::Required, line_uuid_check},
    {"source", FieldType::Any, Presence::Required, line_uuid_check},
    {"target", FieldType::Any, Presence::Required, line_uuid_check},
    {"relation", FieldType::Text, Presence::Required},
    {"weight", FieldType::Any, Presence::Defaulted, line_number_check},
    {"properties", FieldType::Any, Presence::Optional},
    {"created_at", FieldType::Text, Presence::Optional},
    {"updated_at", FieldType::Text, Presence::Optional},
}};
constexpr json_record::RecordSpec kLineEdgeSpec{"NdjsonEdge", kLineEdgeFields, json_record::UnknownKeys::Ignore};

// The status form of an edge line: the first five keys only.
constexpr json_record::RecordSpec kStatusEdgeSpec{"NdjsonEdge", std::span<const Field>(kLineEdgeFields).first(5),
                                                  json_record::UnknownKeys::Ignore};

// Dereferences the parse result untested, so the value must already have passed line_uuid_check.
// Both field tables attach that check to each member converted here.
Uuid line_uuid(const nlohmann::json& value) { return *parse_any_uuid(value.get_ref<const std::string&>()); }

// Expects a record read with kLineEntitySpec. The required members are dereferenced directly on
// the strength of that check, while optional text is copied over as an optional.
NdjsonEntity entity_from(const json_record::Record& r) {
    NdjsonEntity e;
    e.id = line_uuid(*r.raw(0));
    e.kind = *r.text(1);
    e.name = *r.text(2);
    e.description = r.text(3);
    // A JSON null counts the same as a missing key and leaves properties unset. append_entity_line
    // writes unset properties as null, so the two forms come out alike after a rewrite.
    if (r.has(4) && !r.raw(4)->is_null()) e.properties = *r.raw(4);
    e.tags = r.texts(5).value_or(std::vector<std::string>{});
    e.created_at = r.text(6);
    e.updated_at = r.text(7);
    return e;
}

// The five leading members, which the status form reads alone.
NdjsonEdge edge_core(const json_record::Record& r) {
    NdjsonEdge e;
    e.edge_id = line_uuid(*r.raw(0));
    e.source = line_uuid(*r.raw(1));
    e.target = line_uuid(*r.raw(2));
    e.relation = *r.text(3);
    // A line without a weight gets 1.0, the top of the range that read_kg_ndjson_archive accepts.
    e.weight = r.has(4) ? r.raw(4)->get<double>() : 1.0;
    return e;
}

// Needs a record read with kLineEdgeSpec, because indexes 5 to 7 lie beyond the prefix that
// kStatusEdgeSpec covers.
NdjsonEdge edge_from(const json_record::Record& r) {
    NdjsonEdge e = edge_core(r);
    if (r.has(5) && !r.raw(5)->is_null()) e.properties = *r.raw(5);
    e.created_at = r.text(6);
    e.updated_at = r.text(7);
    return e;
}

// Unicode white space at the ends of a UTF-8 line.
bool white_at(std::string_view s, std::size_t pos, std::size_t& len) {
    const auto c = static_cast<unsigned char>(s[pos]);
    if ((c >= 0x09 && c <= 0x0D) || c == 0x20) {
        len = 1;
        return true;
    }
    // The entries are two or three bytes long, which is why trim_unicode looks back at most three
    // bytes. A longer entry would be trimmed at the front of a line but not at its end.
    static constexpr std::array<std::string_view, 19> kWide = {
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
        "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
        "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (auto w : kWide) {
        // Near the end of the text substr returns fewer bytes, so a sequence that is cut off
        // compares unequal instead of being read past the end.
        if (s.substr(pos, w.size()) == w) {
            len = w.size();
            return true;
        }
    }
    return false;
}

// Returns a view into the caller's buffer, valid as long as that buffer is. A line of nothing but
// white space becomes empty, which each_line takes as blank.
std::string_view trim_unicode(std::string_view s) {
    std::size_t len = 0;
    while (!s.empty() && white_at(s, 0, len)) s.remove_prefix(len);
    for (;;) {
        bool trimmed = false;
        for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
            // The match must reach exactly to the end of the text. With " x", looking back two
            // bytes finds the space, but its length 1 differs from 2, so the x is not cut off.
            if (white_at(s, s.size() - back, len) && len == back) {
                s.remove_suffix(back);
                trimmed = true;
                break;
            }
        }
        if (!trimmed) return s;
    }
}

// Calls `line(number, text)` for each non-blank line, numbered from 1.
template <class Line>
std::expected<void, Failure> each_line(std::string_view text, Line&& line) {
    // Blank lines are counted though they are not passed on, so numbers in error messages agree
    // with an editor. In "a\n\nb" the callback sees 1 and 3.
    std::size_t number = 0;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view raw = text.substr(0, nl);
        // The rest is cut off before the line is handled, so every path through the loop makes
        // progress. Text ending in a newline leaves an empty rest, and "a\n" is therefore one
        // line, not two.
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        ++number;
        if (!raw.empty() && raw.back() == '\r' && nl != std::string_view::npos) raw.remove_suffix(1);
        const std::string_view trimmed = trim_unicode(raw);
        if (trimmed.empty()) continue;
        // The first failure of the callback stops the walk and becomes the result; later lines are
        // not looked at.
        if (auto done = line(number, trimmed); !done) return done;
    }
    return {};
}

// Shared reader for both kinds of file. `convert` must fetch members by the indexes of the same
// `spec`, and `label` appears in error messages alone.
template <class T>
std::expected<std::vector<T>, Failure> read_lines(const fs::path& path, const json_record::RecordSpec& spec,
                                                  const char* label, T (*convert)(const json_record::Record&)) {
    auto text = read_file_if_exists(path);
    if (!text) return std::unexpected(std::move(text.error()));
    std::vector<T> out;
    // A file that does not exist reads as one without records, not as an error.
    if (!*text) return out;
    auto done = each_line(**text, [&](std::size_t number, std::string_view line) -> std::expected<void, Failure> {
        auto value = parse_whole_document(line, kLineWrapping);
        // A parse error and a record error are both plain strings, so they are folded into one
        // result, and the line number is added in a single place.
        std::expected<json_record::Record, std::string> record =
            value ? json_record::read_record_allowing_short_array(spec, *value)
                  : std::expected<json_record::Record, std::string>(std::unexpected(value.error()));
        if (!record) {
            return std::unexpected(
                Failure(record.error())
                    .context("parsing " + std::string(label) + " at line " + std::to_string(number)));
        }
        out.push_back(convert(*record));
        return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return out;
}

// An unset text is written as null and the key stays, so every output line carries the full set of
// keys.
void append_opt_text(std::string& out, const std::optional<std::string>& text) {
    if (text)
        append_json_string(out, *text);
    else
        out += "null";
}

// The keys follow the order of kLineEntityFields. A member added to that table has to be added
// here too, or it is lost when the file is rewritten.
void append_entity_line(std::string& out, const NdjsonEntity& e) {
    out += "{\"id\":\"" + format_uuid(e.id) + "\",\"kind\":";
    append_json_string(out, e.kind);
    out += ",\"name\":";
    append_json_string(out, e.name);
    out += ",\"description\":";
    append_opt_text(out, e.description);
    out += ",\"properties\":";
    if (e.properties)
        append_json(out, *e.properties);
    else
        out += "null";
    out += ",\"tags\":";
    // Tags are always written as an array, [] when there are none, which matches the empty list
    // that entity_from gives for a missing key.
    append_json(out, nlohmann::json(e.tags));
    out += ",\"created_at\":";
    append_opt_text(out, e.created_at);
    out += ",\"updated_at\":";
    append_opt_text(out, e.updated_at);
    out += '}';
}

// Counterpart of edge_from, with the keys in the order of kLineEdgeFields; the weight is written
// even when it is the default 1.0.
void append_edge_line(std::string& out, const NdjsonEdge& e) {
    out += "{\"edge_id\":\"" + format_uuid(e.edge_id) + "\",\"source\":\"" + format_uuid(e.source) +
           "\",\"target\":\"" + format_uuid(e.target) + "\",\"relation\":";
    append_json_string(out, e.relation);
    out += ",\"weight\":" + format_double(e.weight) + ",\"properties\":";
    if (e.properties)
        append_json(out, *e.properties);
    else
        out += "null";
    out += ",\"created_at\":";
    append_opt_text(out, e.created_at);
    out += ",\"updated_at\":";
    append_opt_text(out, e.updated_at);
    out += '}';
}

std::expected<void, Failure> write_whole(const fs::path& path, const std::string& text, const char* context) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // Stream errors stick, so the one test after close covers opening, writing and the final
    // flush. Closing first matters, because buffered bytes may reach the file only then.
    if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) return std::unexpected(Failure(std::strerror(errno)).context(context));
    return {};
}

}  // namespace

fs::path entities_file(const fs::path& repo) { return repo / ".vantu" / "kg" / "entities.ndjson"; }
fs::path edges_file(const fs::path& repo) { return repo / ".vantu" / "kg" / "edges.ndjson"; }

// Has three outcomes: an error, an empty optional when there is no such file, and the content,
// which may be an empty string. Callers must test the outer result before the inner one.
std::expected<std::optional<std::string>, Failure> read_file_if_exists(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::optional<std::string>{};
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(Failure(std::strerror(errno)));
    std::stringstream s;
    s << in.rdbuf();
    // The test looks at `in` and not at `s`, because inserting an empty file sets the fail bit on
    // `s` although nothing went wrong.
    if (in.bad()) return std::unexpected(Failure(std::strerror(errno)));
    return std::optional<std::string>(s.str());
}

std::expected<std::vector<NdjsonEntity>, Failure> read_entities_ndjson(const fs::path& path) {
    return read_lines<NdjsonEntity>(path, kLineEntitySpec, "entity", entity_from);
}

std::expected<std::vector<NdjsonEdge>, Failure> read_edges_ndjson(const fs::path& path) {
    return read_lines<NdjsonEdge>(path, kLineEdgeSpec, "edge", edge_from);
}

// Sorts pointers, so the entities are neither copied nor reordered for the caller. Ordering by id
// bytes makes the text independent of the input order as long as the ids are distinct.
std::string entities_ndjson_text(const std::vector<NdjsonEntity>& entities) {
    std::vector<const NdjsonEntity*> sorted;
    for (const auto& e : entities) sorted.push_back(&e);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const NdjsonEntity* a, const NdjsonEntity* b) { return a->id.bytes < b->id.bytes; });
    std::string out;
    for (const auto* e : sorted) {
        // The newline goes between lines, so the text does not end in one, and no entities give an
        // empty string.
        if (!out.empty()) out += '\n';
        append_entity_line(out, *e);
    }
    return out;
}

std::string edges_ndjson_text(const std::vector<NdjsonEdge>& edges) {
    std::vector<const NdjsonEdge*> sorted;
    for (const auto& e : edges) sorted.push_back(&e);
    // Orders by source, then target, then relation text. The edge id is not part of the key, so
    // edges equal in all three keep their input order.
    std::stable_sort(sorted.begin(), sorted.end(), [](const NdjsonEdge* a, const NdjsonEdge* b) {
        return std::tie(a->source.bytes, a->target.bytes, a->relation) <
               std::tie(b->source.bytes, b->target.bytes, b->relation);
    });
    std::string out;
    for (const auto* e : sorted) {
        if (!out.empty()) out += '\n';
        append_edge_line(out, *e);
    }
    return out;
}

std::expected<void, Failure> write_entities_ndjson(const fs::path& path, const std::vector<NdjsonEntity>& entities) {
    return write_whole(path, entities_ndjson_text(entities), "writing entities file");
}

std::expected<void, Failure> write_edges_ndjson(const fs::path& path, const std::vector<NdjsonEdge>& edges) {
    return write_whole(path, edges_ndjson_text(edges), "writing edges file");
}

// Gives microseconds, rounded down also before the epoch: -1500 ns divides to -1 with a negative
// remainder and becomes -2. Text that is missing or does not parse gives the current time instead
// of an error.
std::int64_t parse_timestamp_or_now(const std::optional<std::string>& text) {
    if (text) {
        if (auto nanos = parse_rfc3339(*text)) return *nanos / 1000 - (*nanos % 1000 < 0 ? 1 : 0);
    }
    return now_nanos() / 1000;
}

// Appends to the whole path and leaves the extension in place: "graph.db" with "-wal" becomes
// "graph.db-wal", the way SQLite names its side files.
fs::path path_with_suffix(const fs::path& path, const std::string& suffix) { return fs::path(path.native() + suffix); }

namespace {

// Times here are nanoseconds, unlike the microseconds of parse_timestamp_or_now. The caller passes
// one `now`, so all records without a usable date share the same instant.
ExportedEntity exported_from(const NdjsonEntity& e, std::int64_t now) {
    ExportedEntity out;
    out.id = e.id;
    out.kind = e.kind;
    out.name = e.name;
    out.description = e.description;
    out.properties = e.properties;
    out.tags = e.tags;
    out.created_at = e.created_at ? parse_rfc3339(*e.created_at).value_or(now) : now;
    out.updated_at = e.updated_at ? parse_rfc3339(*e.updated_at).value_or(now) : now;
    return out;
}

}  // namespace

// Weights and edge ends are carried over as given; import_kg later checks the weights and skips
// edges whose ends are not live. An unknown relation fails the whole conversion.
std::expected<KgArchive, Failure> ndjson_to_archive(const std::string& namespace_,
                                                    const std::vector<NdjsonEntity>& entities,
                                                    const std::vector<NdjsonEdge>& edges) {
    const std::int64_t now = now_nanos();
    KgArchive archive;
    archive.namespace_ = namespace_;
    archive.exported_at = now;
    for (const auto& e : entities) archive.entities.push_back(exported_from(e, now));
    for (const auto& e : edges) {
        auto relation = edge_relation_from_str(e.relation);
        if (!relation) {
            return std::unexpected(
                Failure("invalid edge relation " + e.relation + ": " + relation.error().to_string()));
        }
        archive.edges.push_back({e.edge_id, e.source, e.target, *relation, e.weight});
    }
    return archive;
}

std::expected<KgArchive, Failure> read_kg_ndjson_archive(const fs::path& repo, const std::string& namespace_) {
    std::vector<NdjsonEntity> entities;
    std::vector<NdjsonEdge> edges;
    // Entities are read first, so an error in their file is reported before the edge file is
    // opened. A missing file just skips its pass.
    for (const bool entity_side : {true, false}) {
        const fs::path path = entity_side ? entities_file(repo) : edges_file(repo);
        auto text = read_file_if_exists(path);
        if (!text) return std::unexpected(std::move(text.error()).context("read " + path.string()));
        if (!*text) continue;
        auto done = each_line(**text, [&](std::size_t number, std::string_view line) -> std::expected<void, Failure> {
            auto value = parse_whole_document(line, kLineWrapping);
            std::expected<json_record::Record, std::string> record =
                !value        ? std::expected<json_record::Record, std::string>(std::unexpected(value.error()))
                : entity_side ? json_record::read_record_allowing_short_array(kLineEntitySpec, *value)
                              : json_record::read_record_allowing_short_array(kStatusEdgeSpec, *value);
            if (!record) {
                return std::unexpected(Failure(record.error())
                                           .context("parse " + std::string(entity_side ? "entity" : "edge") + " at " +
                                                    path.string() + ":" + std::to_string(number)));
            }
            if (entity_side)
                entities.push_back(entity_from(*record));
            else
                edges.push_back(edge_core(*record));
            return {};
        });
        if (!done) return std::unexpected(std::move(done.error()));
    }
    const std::int64_t now = now_nanos();
    KgArchive archive;
    archive.namespace_ = namespace_;
    archive.exported_at = now;
    std::unordered_set<Uuid> ids;
    ids.reserve(entities.size());
    for (const auto& e : entities) {
        archive.entities.push_back(exported_from(e, now));
        ids.insert(e.id);
    }
    // The order of the tests decides what is an error. An unknown relation fails even on an edge
    // that would be left out, while a bad weight on such an edge goes unreported.
    for (const auto& e : edges) {
        auto relation = edge_relation_from_str(e.relation);
        if (!relation)
            return std::unexpected(Failure(relation.error().to_string()).context("invalid relation " + e.relation));
        // As sync stores them: an edge whose end is not an entity of the files is left out.
        if (!ids.contains(e.source) || !ids.contains(e.target)) continue;
        const std::string id = format_uuid(e.edge_id);
        // Tested apart from the range because NaN compares false with both bounds and would pass
        // the test below.
        if (!std::isfinite(e.weight)) {
            return std::unexpected(Failure("edge " + id + " weight " + plain_decimal(e.weight) +
                                           " is not finite (NaN or infinity not allowed)"));
        }
        if (e.weight < 0.0 || e.weight > 1.0) {
            return std::unexpected(Failure("edge " + id + " weight " + plain_decimal(e.weight) +
                                           " is outside the valid range [0.0, 1.0]"));
        }
        archive.edges.push_back({e.edge_id, e.source, e.target, *relation, e.weight});
    }
    return archive;
}

// Writes a temporary file and renames it over `path`, so a reader opening that name finds either
// the old bytes or the new ones, not a half-written file.
std::expected<void, Failure> replace_file(const fs::path& path, std::string_view bytes) {
    // The temporary file must lie in the target's own directory, since rename does not work across
    // file systems. A bare file name has no parent and uses ".".
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = (dir / ("." + path.filename().string() + "." + std::to_string(::getpid()) + "." +
                       format_uuid(new_uuid_v4()).substr(0, 8) + ".tmp"))
                   .string();
        // O_EXCL makes the open fail if the name is taken. Just that case is retried, with a fresh
        // random part and at most 100 times; any other error ends the loop at once.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return std::unexpected(Failure(std::strerror(errno)).context("create temp " + temp));
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved before the cleanup, because close and unlink may overwrite errno.
            const int err = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            return std::unexpected(Failure(std::strerror(err)).context("write " + temp));
        }
        // write may take fewer bytes than asked, so the loop continues from the count reached so
        // far.
        written += static_cast<std::size_t>(n);
    }
    (void)::fsync(fd);
    ::close(fd);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return std::unexpected(Failure(std::strerror(err)).context("renaming " + temp + " -> " + path.string()));
    }
    return {};
}

}  // namespace vantu::vcs
