/*
 * Converts recall results to JSON, splits queries into word tokens, picks the rerankers in use and
 * reads a stored ANN snapshot back from JSON text. Reading a snapshot takes two guards:
 * DuplicateFieldWatch follows the parser's events to catch repeated fields, and read_record then
 * checks the parsed value against the nested tables. Only after both have passed are the members
 * copied out by field_of, which does no checking of its own. Records may arrive as objects or as
 * arrays in field order, so table positions carry meaning.
 */
#include "vantu/pack_memory/recall_output.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>

#include "handlers/json_forms.hpp"
#include "vantu/runtime/json_record.hpp"
#include "vantu/types/text.hpp"

namespace vantu::memory {

using json_record::Field;
using json_record::FieldType;
using json_record::Presence;
using json_record::RecordSpec;
using json_record::UnknownKeys;
using nlohmann::json;

// Flattens the nested weighted contributions onto the same level as the raw scores. The default
// nlohmann object sorts its keys, so the order of these assignments does not affect the output.
json serialize_score_breakdown(const ScoreBreakdown& breakdown) {
    using detail::json_number;
    json out = json::object();
    out["relevance"] = json_number(breakdown.relevance);
    out["relevance_contribution"] = json_number(breakdown.weighted.relevance_contribution);
    out["salience_contribution"] = json_number(breakdown.weighted.salience_contribution);
    out["salience_decayed"] = json_number(breakdown.salience_decayed);
    out["salience_raw"] = json_number(breakdown.salience_raw);
    out["temporal"] = json_number(breakdown.temporal);
    out["temporal_contribution"] = json_number(breakdown.weighted.temporal_contribution);
    return out;
}

json serialize_fusion_strategy(const FusionStrategy& strategy) {
    json out;
    to_json(out, strategy);
    return out;
}

// Starting from an explicit array makes an empty vector come out as [] and not as null. Widening a
// float to double loses nothing.
json embedding_to_json(std::span<const float> vector) {
    json out = json::array();
    // Working on the underlying array allows one reservation for the whole embedding.
    auto& items = out.get_ref<json::array_t&>();
    items.reserve(vector.size());
    for (float component : vector) items.push_back(detail::json_number(static_cast<double>(component)));
    return out;
}

namespace {

// Digits and punctuation in ASCII do not count, so "2024" holds no word character. Above ASCII,
// the ICU alphabetic property decides first, and the ranges after it admit whole kana, Han and
// Hangul blocks, including signs in them that are not alphabetic, such as the katakana middle dot
// U+30FB.
bool is_word_char(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
    return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
           (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x2A6DF);
}

}  // namespace

// Returns the next run between white space that holds a word character, punctuation included. For
// "3 cats!" from 0, the run "3" is skipped, "cats!" is returned and pos becomes 7; the next call
// finds nothing. Start with pos at 0 and pass it back unchanged. The result is a view into query,
// so the text behind it must stay alive.
std::optional<std::string_view> next_word_token(std::string_view query, std::size_t& pos) {
    while (pos < query.size()) {
        // Skip the white space before the word.
        std::size_t start = pos;
        while (start < query.size()) {
            std::size_t next = start;
            if (!is_unicode_whitespace(decode_utf8(query, next))) break;
            start = next;
        }
        if (start >= query.size()) {
            pos = query.size();
            return std::nullopt;
        }
        std::size_t end = start;
        bool has_word_char = false;
        while (end < query.size()) {
            std::size_t next = end;
            const char32_t c = decode_utf8(query, next);
            if (is_unicode_whitespace(c)) break;
            has_word_char = has_word_char || is_word_char(c);
            end = next;
        }
        // Moved on before the test, so that a run without a word character is passed over and not
        // scanned again.
        pos = end;
        if (has_word_char) return query.substr(start, end - start);
    }
    return std::nullopt;
}

// The names are views of the keys in config.reranker_weights, so config must outlive the result
// and keep those entries; a temporary config would leave them dangling. Weights of zero, below
// zero or NaN are dropped.
std::vector<std::pair<std::string_view, double>> select_active_rerankers(const RecallConfig& config) {
    std::vector<std::pair<std::string_view, double>> out;
    for (const auto& [name, weight] : config.reranker_weights) {
        if (weight > 0.0) out.emplace_back(name, weight);
    }
    return out;
}

namespace {

// Nests to fit the data: check_list<check_list<check_node>> accepts a list of lists of node
// numbers. An empty list passes, and the first bad element ends the check.
template <auto Check>
std::optional<std::string> check_list(const json& value) {
    if (!value.is_array()) return json_record::invalid_type(value, "a sequence");
    for (const auto& element : value) {
        if (auto err = Check(element)) return err;
    }
    return std::nullopt;
}

std::optional<std::string> check_node(const json& value) { return json_record::check_type(FieldType::U32, value); }

// Accepts integers as well as fractions; detail::to_f32 does the conversion when the vectors are
// copied out.
std::optional<std::string> check_component(const json& value) {
    if (!value.is_number()) return json_record::invalid_type(value, json_record::kF32);
    return std::nullopt;
}

constexpr Field kFingerprintFields[] = {
    {"vector_count", FieldType::U64, Presence::Required},
    {"dimensions", FieldType::U32, Presence::Required},
};
constexpr RecordSpec kFingerprintSpec{"CorpusFingerprint", kFingerprintFields, UnknownKeys::Ignore};

// field_of reads these by position, from 0 for num_vectors to 7 for vectors, so the order here and
// the indices in read_memory_ann_snapshot belong together.
constexpr Field kIndexFields[] = {
    {"num_vectors", FieldType::U64, Presence::Required},
    {"dimensions", FieldType::U32, Presence::Required},
    {"max_degree", FieldType::U32, Presence::Required},
    {"search_list_size", FieldType::U32, Presence::Required},
    {"alpha", FieldType::F64, Presence::Required},
    {"medoid", FieldType::U32, Presence::Required},
    {"adjacency", FieldType::Any, Presence::Required, check_list<check_list<check_node>>},
    {"vectors", FieldType::Any, Presence::Required, check_list<check_component>},
};
constexpr RecordSpec kIndexSpec{"VamanaIndexSnapshot", kIndexFields, UnknownKeys::Ignore};

std::optional<std::string> check_record(const RecordSpec& spec, const json& value) {
    if (auto read = json_record::read_record(spec, value); !read) return read.error();
    return std::nullopt;
}

std::optional<std::string> check_fingerprint(const json& value) { return check_record(kFingerprintSpec, value); }
std::optional<std::string> check_index(const json& value) { return check_record(kIndexSpec, value); }

// Besides the reads by index, child_record also depends on this order: it has positions 4 and 5
// written in for fingerprint and index. For a snapshot given as an array, the order is part of the
// stored format too.
constexpr Field kSnapshotFields[] = {
    {"format", FieldType::Text, Presence::Required},
    {"version", FieldType::U32, Presence::Required},
    {"namespace", FieldType::Text, Presence::Required},
    {"model", FieldType::Text, Presence::Required},
    {"fingerprint", FieldType::Any, Presence::Required, check_fingerprint},
    {"index", FieldType::Any, Presence::Required, check_index},
    {"external_ids", FieldType::TextList, Presence::Required},
};
constexpr RecordSpec kSnapshotSpec{"VamanaSnapshot", kSnapshotFields, UnknownKeys::Ignore};

bool is_field_of(std::span<const Field> fields, std::string_view key) {
    return std::ranges::any_of(fields, [key](const Field& f) { return f.name == key; });
}

// Watches the parsing of a snapshot document for a field of one of its three
// records given twice (the parsed value keeps only one of them). Members that
// are not fields may repeat.
class DuplicateFieldWatch {
public:
    // Called by the parser for each event. It returns true throughout so that the parser keeps the
    // whole document; a duplicate is merely noted for later.
    bool on(json::parse_event_t event, const json& parsed) {
        using E = json::parse_event_t;
        switch (event) {
            case E::object_start:
            // child_record runs before the push, while the top of the stack is still the parent.
            case E::array_start: stack_.push_back({event == E::array_start, child_record()}); break;
            case E::key: key(parsed.get<std::string>()); break;
            case E::value: element_done(); break;
            case E::object_end:
            case E::array_end:
                // The frame must go first, so that the closed object or array counts as one
                // element of the array around it and not of itself.
                stack_.pop_back();
                element_done();
                break;
        }
        return true;
    }

    const std::optional<std::string>& error() const { return error_; }

private:
    enum class Rec : std::uint8_t { None, Snapshot, Fingerprint, Index };
    // One open object or array. The stack of these tells where in the document the parser stands.
    struct Frame {
        bool array = false;
        Rec record = Rec::None;
        std::string key;        // objects: the member being read
        std::size_t index = 0;  // arrays: the element being read
        // Holds the known fields seen so far; names outside the record's table are not stored.
        std::vector<std::string> keys;
    };

    // Decides which record a newly opened container is, from its place alone. The outermost one is
    // the snapshot, and fingerprint and index are recognised only directly inside it, so an
    // "index" object deeper down is not watched.
    Rec child_record() const {
        if (stack_.empty()) return Rec::Snapshot;
        const Frame& parent = stack_.back();
        if (parent.record != Rec::Snapshot) return Rec::None;
        if (parent.array ? parent.index == 4 : parent.key == "fingerprint") return Rec::Fingerprint;
        if (parent.array ? parent.index == 5 : parent.key == "index") return Rec::Index;
        return Rec::None;
    }

    std::span<const Field> fields(Rec record) const {
        switch (record) {
            case Rec::Snapshot: return kSnapshotFields;
            case Rec::Fingerprint: return kFingerprintFields;
            case Rec::Index: return kIndexFields;
            case Rec::None: break;
        }
        return {};
    }

    // Keeps the first duplicate found and ignores later ones. The current key is updated even
    // after an error or for an unknown name, because child_record needs it when the value opens.
    void key(std::string name) {
        Frame& frame = stack_.back();
        if (!error_ && is_field_of(fields(frame.record), name)) {
            if (std::ranges::find(frame.keys, name) != frame.keys.end()) {
                error_ = "duplicate field `" + name + "`";
            } else {
                frame.keys.push_back(name);
            }
        }
        frame.key = std::move(name);
    }

    // Counts positions in arrays, so child_record can tell that the fifth element, index 4, is the
    // fingerprint. Objects need no count, and after the outermost value closes the stack is empty.
    void element_done() {
        if (!stack_.empty() && stack_.back().array) ++stack_.back().index;
    }

    std::vector<Frame> stack_;
    std::optional<std::string> error_;
};

// Field i of a checked record, whichever form it was given in.
const json& field_of(const json& record, const RecordSpec& spec, std::size_t i) {
    // Needs a record that read_record has accepted: a short array would be read past its end, and
    // a missing key would throw.
    return record.is_array() ? record[i] : record.at(std::string(spec.fields[i].name));
}

}  // namespace

std::expected<VamanaSnapshot, std::string> read_memory_ann_snapshot(std::string_view document) {
    DuplicateFieldWatch watch;
    // The final false turns off exceptions, so malformed text comes back as a discarded value.
    json document_value = json::parse(
        document.begin(), document.end(),
        [&watch](int, json::parse_event_t event, json& value) { return watch.on(event, value); }, false);
    if (document_value.is_discarded()) {
        // Parse again without the watch for the reader's message.
        auto again = json_record::parse_text(document);
        return std::unexpected(again ? std::string("invalid JSON text") : again.error());
    }
    // Comes before the record is read because the parsed value no longer shows the repetition. A
    // duplicate field is therefore reported ahead of a wrong type.
    if (watch.error()) return std::unexpected(*watch.error());
    const json* parsed = &document_value;
    // Runs check_fingerprint and check_index on the nested records as well, so the conversions
    // below need no error paths.
    auto top = json_record::read_record(kSnapshotSpec, *parsed);
    if (!top) return std::unexpected(top.error());

    VamanaSnapshot out;
    out.format = *top->text(0);
    out.version = *top->u32(1);
    out.namespace_ = *top->text(2);
    out.model = *top->text(3);
    out.external_ids = *top->texts(6);

    const json& fingerprint = field_of(*parsed, kSnapshotSpec, 4);
    out.fingerprint.vector_count = field_of(fingerprint, kFingerprintSpec, 0).get<std::uint64_t>();
    out.fingerprint.dimensions = field_of(fingerprint, kFingerprintSpec, 1).get<std::uint32_t>();

    const json& index = field_of(*parsed, kSnapshotSpec, 5);
    auto& ix = out.index;
    ix.num_vectors = field_of(index, kIndexSpec, 0).get<std::uint64_t>();
    ix.dimensions = field_of(index, kIndexSpec, 1).get<std::uint32_t>();
    ix.max_degree = field_of(index, kIndexSpec, 2).get<std::uint32_t>();
    ix.search_list_size = field_of(index, kIndexSpec, 3).get<std::uint32_t>();
    ix.alpha = field_of(index, kIndexSpec, 4).get<double>();
    ix.medoid = field_of(index, kIndexSpec, 5).get<std::uint32_t>();
    const json& adjacency = field_of(index, kIndexSpec, 6);
    ix.adjacency.reserve(adjacency.size());
    // check_node has limited the entries to u32, so no neighbour number is cut short in this
    // conversion.
    for (const auto& neighbours : adjacency) ix.adjacency.push_back(neighbours.get<std::vector<std::uint32_t>>());
    const json& vectors = field_of(index, kIndexSpec, 7);
    ix.vectors.reserve(vectors.size());
    for (const auto& component : vectors) ix.vectors.push_back(detail::to_f32(component));
    return out;
}

}  // namespace vantu::memory
