/*
 * Turns the JSON input of the knowledge verbs into typed values, or into a message saying what was
 * wrong. Each reader applies a record spec, then copies the fields out by position into its result
 * struct. Nested lists are declared as Any in the outer spec and are checked element by element
 * through read_input_list. The readers report plain text; bad_params and read_params turn such
 * text into a RuntimeError.
 */
#include "vantu/pack_knowledge/inputs.hpp"

#include <cmath>
#include <limits>

namespace vantu::knowledge {

using nlohmann::json;
namespace jr = json_record;

namespace {

using FT = jr::FieldType;
using PR = jr::Presence;

// The position here is the index used in read_upsert_atoms_params, and that call also follows the
// member order of AtomInput. Inserting or moving a field means changing all three together.
constexpr jr::Field kAtomInputFields[] = {
    {"slug", FT::Text, PR::Required},        {"name", FT::Text, PR::Required},
    {"description", FT::Text, PR::Optional}, {"content", FT::Text, PR::Optional},
    {"tags", FT::TextList, PR::Optional},    {"properties", FT::Any, PR::Optional},
    {"finalized", FT::Bool, PR::Optional},   {"source_uri", FT::Text, PR::Optional},
    {"source_type", FT::Text, PR::Optional},
};
constexpr jr::Field kUpsertAtomsFields[] = {
    {"atoms", FT::Any, PR::Required},
    {"chunk_size", FT::U64, PR::Optional},
};
// Read by index in read_upsert_domains_params, in the order of the DomainInput initializer.
constexpr jr::Field kDomainInputFields[] = {
    {"slug", FT::Text, PR::Required},        {"name", FT::Text, PR::Required},
    {"description", FT::Text, PR::Optional}, {"tags", FT::TextList, PR::Optional},
    {"members", FT::TextList, PR::Optional},
};
constexpr jr::Field kUpsertDomainsFields[] = {
    {"domains", FT::Any, PR::Required},
};
// Read by index in read_fold_candidates; a swap of two fields of different types would make the
// typed getters there ask for the wrong kind of value.
constexpr jr::Field kFoldCandidateFields[] = {
    {"id", FT::Text, PR::Required},       {"score", FT::F32, PR::Required},
    {"size", FT::U64, PR::Required},      {"content", FT::Any, PR::Optional},
    {"category", FT::Text, PR::Optional}, {"information_gain", FT::F32, PR::Optional},
};
// Read by index in read_section_updates, which dereferences the first two because they are
// required.
constexpr jr::Field kSectionUpdateFields[] = {
    {"section_type", FT::Text, PR::Required},
    {"content", FT::Text, PR::Required},
    {"heading", FT::Text, PR::Optional},
    {"sort_order", FT::I64, PR::Optional},
};

constexpr jr::RecordSpec kAtomInputSpec{"AtomInput", kAtomInputFields, jr::UnknownKeys::Ignore};
constexpr jr::RecordSpec kUpsertAtomsSpec{"UpsertAtomsParams", kUpsertAtomsFields, jr::UnknownKeys::Ignore};
constexpr jr::RecordSpec kDomainInputSpec{"DomainInput", kDomainInputFields, jr::UnknownKeys::Ignore};
constexpr jr::RecordSpec kUpsertDomainsSpec{"UpsertDomainsParams", kUpsertDomainsFields, jr::UnknownKeys::Ignore};
constexpr jr::RecordSpec kFoldCandidateSpec{"FoldCandidate", kFoldCandidateFields, jr::UnknownKeys::Ignore};
constexpr jr::RecordSpec kSectionUpdateSpec{"SectionUpdate", kSectionUpdateFields, jr::UnknownKeys::Ignore};

// A JSON array of records, each read as `read_record_allowing_short_array`.
std::expected<std::vector<jr::Record>, std::string> read_input_list(const jr::RecordSpec& spec, const json& value) {
    if (!value.is_array()) return std::unexpected(jr::invalid_type(value, "a sequence"));
    std::vector<jr::Record> out;
    out.reserve(value.size());
    for (const auto& element : value) {
        // Scalars and null are refused here with a message that names the expected record; objects
        // and arrays go on to the record reader.
        if (!element.is_object() && !element.is_array())
            return std::unexpected(jr::invalid_type(element, jr::record_expectation(spec)));
        auto record = jr::read_record_allowing_short_array(spec, element);
        // The first bad element ends the read, so callers get either the full list or an error,
        // never a partial list.
        if (!record) return std::unexpected(std::move(record.error()));
        out.push_back(std::move(*record));
    }
    return out;
}

}  // namespace

// Works in two stages: the outer record first, then each atom, so a fault in the outer record is
// reported before one inside the list.
std::expected<UpsertAtomsParams, std::string> read_upsert_atoms_params(const json& value) {
    auto params = jr::read_record_allowing_short_array(kUpsertAtomsSpec, value);
    if (!params) return std::unexpected(std::move(params.error()));
    auto items = read_input_list(kAtomInputSpec, *params->raw(0));
    if (!items) return std::unexpected(std::move(items.error()));
    UpsertAtomsParams out;
    out.chunk_size = params->u64(1);
    out.atoms.reserve(items->size());
    for (const auto& r : *items) {
        // Only slug and name are dereferenced, since the spec requires them. The other fields stay
        // optional, which keeps an omitted value distinct from an empty one.
        out.atoms.push_back(AtomInput{*r.text(0), *r.text(1), r.text(2), r.text(3), r.texts(4), r.any(5), r.boolean(6),
                                      r.text(7), r.text(8)});
    }
    return out;
}

std::expected<UpsertDomainsParams, std::string> read_upsert_domains_params(const json& value) {
    auto params = jr::read_record_allowing_short_array(kUpsertDomainsSpec, value);
    if (!params) return std::unexpected(std::move(params.error()));
    auto items = read_input_list(kDomainInputSpec, *params->raw(0));
    if (!items) return std::unexpected(std::move(items.error()));
    UpsertDomainsParams out;
    out.domains.reserve(items->size());
    for (const auto& r : *items)
        out.domains.push_back(DomainInput{*r.text(0), *r.text(1), r.text(2), r.texts(3), r.texts(4)});
    return out;
}

// Checks shape and types only; handle_fold itself refuses scores and gains that are not finite.
std::expected<std::vector<FoldCandidate>, std::string> read_fold_candidates(const json& value) {
    auto items = read_input_list(kFoldCandidateSpec, value);
    if (!items) return std::unexpected(std::move(items.error()));
    std::vector<FoldCandidate> out;
    out.reserve(items->size());
    for (const auto& r : *items)
        out.push_back(FoldCandidate{*r.text(0), *r.f32(1), *r.u64(2), r.any(3), r.text(4), r.f32(5)});
    return out;
}

// A missing heading or sort_order stays empty in the result; no default is put in here.
std::expected<std::vector<SectionUpdate>, std::string> read_section_updates(const json& value) {
    auto items = read_input_list(kSectionUpdateSpec, value);
    if (!items) return std::unexpected(std::move(items.error()));
    std::vector<SectionUpdate> out;
    out.reserve(items->size());
    for (const auto& r : *items) out.push_back(SectionUpdate{*r.text(0), *r.text(1), r.text(2), r.i64(3)});
    return out;
}

// Null gives an empty optional and {} gives an empty map. handle_fold applies no weighting in
// either case.
std::expected<std::optional<std::map<std::string, float>>, std::string> read_category_weights(const json& value) {
    if (value.is_null()) return std::optional<std::map<std::string, float>>{};
    if (!value.is_object()) return std::unexpected(jr::invalid_type(value, "a map"));
    std::map<std::string, float> out;
    for (const auto& [key, v] : value.items()) {
        // Booleans and numeric text are refused: neither true nor "0.5" is a JSON number.
        if (!v.is_number()) return std::unexpected(jr::invalid_type(v, jr::kF32));
        const double d = v.get<double>();
        constexpr double kF32Overflow = 3.4028235677973366e38;
        // A magnitude at or above the limit becomes an infinity with the same sign, so 1e39 gives
        // +infinity and -1e39 gives -infinity. This reader does not fail on it; handle_fold does,
        // naming the key.
        out[key] = std::abs(d) >= kF32Overflow
                       ? std::copysign(std::numeric_limits<float>::infinity(), static_cast<float>(d))
                       : static_cast<float>(d);
    }
    return std::optional<std::map<std::string, float>>(std::move(out));
}

RuntimeError bad_params(const std::string& message) { return RuntimeError::invalid_input("bad params: " + message); }

// Gives verb handlers the record with the error already in RuntimeError form, under the same "bad
// params: " prefix that nested readers get through bad_params.
std::expected<jr::Record, RuntimeError> read_params(const jr::RecordSpec& spec, const json& value) {
    auto record = jr::read_record_allowing_short_array(spec, value);
    if (!record) return std::unexpected(bad_params(record.error()));
    return std::move(*record);
}

}  // namespace vantu::knowledge
