// Input records of the knowledge verbs that carry lists: atoms and domains of
// the upserts, fold candidates and section updates. Each reader takes a JSON
// object (by member name; unknown members ignored) or an array (members by
// position; optional trailing members may be left off) and returns the
// reader's message on failure, which the verbs put after "bad params: ".
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vantu/runtime/error.hpp"
#include "vantu/runtime/json_record.hpp"

namespace vantu::knowledge {

struct AtomInput {
    std::string slug;
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> content;
    std::optional<std::vector<std::string>> tags;
    std::optional<nlohmann::json> properties;
    std::optional<bool> finalized;
    std::optional<std::string> source_uri;
    std::optional<std::string> source_type;
};

struct UpsertAtomsParams {
    std::vector<AtomInput> atoms;
    std::optional<std::uint64_t> chunk_size;  // read, never used
};

struct DomainInput {
    std::string slug;
    std::string name;
    std::optional<std::string> description;
    std::optional<std::vector<std::string>> tags;
    std::optional<std::vector<std::string>> members;
};

struct UpsertDomainsParams {
    std::vector<DomainInput> domains;
};

struct FoldCandidate {
    std::string id;
    float score = 0;
    std::uint64_t size = 0;
    std::optional<nlohmann::json> content;
    std::optional<std::string> category;
    std::optional<float> information_gain;
};

struct SectionUpdate {
    std::string section_type;
    std::string content;
    std::optional<std::string> heading;
    std::optional<std::int64_t> sort_order;
};

std::expected<UpsertAtomsParams, std::string> read_upsert_atoms_params(const nlohmann::json& value);
std::expected<UpsertDomainsParams, std::string> read_upsert_domains_params(const nlohmann::json& value);
// A JSON array of candidates / sections, in order.
std::expected<std::vector<FoldCandidate>, std::string> read_fold_candidates(const nlohmann::json& value);
std::expected<std::vector<SectionUpdate>, std::string> read_section_updates(const nlohmann::json& value);
// Null gives none; an object gives each key's number as a 32-bit float.
std::expected<std::optional<std::map<std::string, float>>, std::string> read_category_weights(
    const nlohmann::json& value);

// Reads a verb's parameter record by the pack's rule; a failure is
// InvalidInput "bad params: {message}".
std::expected<json_record::Record, RuntimeError> read_params(const json_record::RecordSpec& spec,
                                                             const nlohmann::json& value);
RuntimeError bad_params(const std::string& message);

}  // namespace vantu::knowledge
