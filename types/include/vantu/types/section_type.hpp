#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Section types of a knowledge atom: the closed set of ten types, their names,
// the lenient heading classifier and the word count stored with a section.
// Every function here is pure and may be called from any thread.
namespace vantu {

// The ten types in fixed order. The index is a section's default sort order
// and the order of every list of types (error messages included).
enum class SectionType : std::uint8_t {
    Overview,
    CoreModel,
    BoundaryConditions,
    Formalism,
    OperationalGuidance,
    Examples,
    FailureModes,
    ExpertLens,
    References,
    Other,
};

inline constexpr std::size_t kSectionTypeCount = 10;

// The type's only text form ("overview", "core_model", ...).
std::string_view as_str(SectionType t);
// The ten names in index order.
std::span<const std::string_view> section_type_names();
// The ten names in index order joined by ", ".
std::string section_type_valid_list();
// Exactly one of the ten names (no aliases, no case folding), else none.
std::optional<SectionType> section_type_from_name(std::string_view name);

// Maps a heading or a type name to a type: trims Unicode white space,
// lower-cases ASCII letters only, turns every blank and hyphen into an
// underscore (runs kept) and looks the result up among the names and their
// aliases ("theorems" -> formalism, "see also" -> references). No
// punctuation is removed and no prefix matching is done; none when unknown.
std::optional<SectionType> classify_section_heading(std::string_view text);

// classify_section_heading, or the message
// `unknown section_type "<text as passed, quoted>"; valid values: overview, ...`
// for a text it does not know. Callers wrap the message in their
// invalid-input error.
std::expected<SectionType, std::string> parse_section_type(std::string_view text);

// Number of maximal runs of characters that are not Unicode white space.
std::uint64_t count_words(std::string_view text);

}  // namespace vantu
