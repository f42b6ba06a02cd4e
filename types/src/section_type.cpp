/*
 * Maps section headings to section types and counts words. Headings are normalised and looked up
 * in a table of aliases, while section_type_from_name accepts just the exact canonical names.
 * parse_section_type wraps the heading lookup and turns a miss into a message that lists the valid
 * names. The tables are constant and the functions keep no state, so calls can come in any order.
 */
#include "vantu/types/section_type.hpp"

#include <utility>

#include "vantu/types/text.hpp"

namespace vantu {
namespace {

// Ordered by enumerator value, since as_str and section_type_from_name convert between position
// and type by a cast. If kSectionTypeCount grows without a new name here, the last entries are
// silently empty.
constexpr std::array<std::string_view, kSectionTypeCount> kSectionTypeNames = {
    "overview", "core_model",    "boundary_conditions", "formalism",  "operational_guidance",
    "examples", "failure_modes", "expert_lens",         "references", "other",
};

// Every key the classifier knows (each canonical name is a key of its own type).
constexpr std::pair<std::string_view, SectionType> kSectionHeadingKeys[] = {
    {"overview", SectionType::Overview},
    {"intro", SectionType::Overview},
    {"introduction", SectionType::Overview},
    {"context", SectionType::Overview},
    {"background", SectionType::Overview},
    {"motivation", SectionType::Overview},
    {"core_model", SectionType::CoreModel},
    {"model", SectionType::CoreModel},
    {"mechanism", SectionType::CoreModel},
    {"internals", SectionType::CoreModel},
    {"structure", SectionType::CoreModel},
    {"architecture", SectionType::CoreModel},
    {"boundary_conditions", SectionType::BoundaryConditions},
    {"scope", SectionType::BoundaryConditions},
    {"constraints", SectionType::BoundaryConditions},
    {"when_to_use", SectionType::BoundaryConditions},
    {"prerequisites", SectionType::BoundaryConditions},
    {"preconditions", SectionType::BoundaryConditions},
    {"formalism", SectionType::Formalism},
    {"formal", SectionType::Formalism},
    {"theory", SectionType::Formalism},
    {"theorems", SectionType::Formalism},
    {"math", SectionType::Formalism},
    {"mathematics", SectionType::Formalism},
    {"proof", SectionType::Formalism},
    {"algorithm", SectionType::Formalism},
    {"algorithms", SectionType::Formalism},
    {"complexity", SectionType::Formalism},
    {"operational_guidance", SectionType::OperationalGuidance},
    {"guidance", SectionType::OperationalGuidance},
    {"guide", SectionType::OperationalGuidance},
    {"usage", SectionType::OperationalGuidance},
    {"steps", SectionType::OperationalGuidance},
    {"how_to", SectionType::OperationalGuidance},
    {"practice", SectionType::OperationalGuidance},
    {"practices", SectionType::OperationalGuidance},
    {"best_practices", SectionType::OperationalGuidance},
    {"checklist", SectionType::OperationalGuidance},
    {"implementation", SectionType::OperationalGuidance},
    {"examples", SectionType::Examples},
    {"example", SectionType::Examples},
    {"demo", SectionType::Examples},
    {"demos", SectionType::Examples},
    {"cases", SectionType::Examples},
    {"case_study", SectionType::Examples},
    {"worked_examples", SectionType::Examples},
    {"failure_modes", SectionType::FailureModes},
    {"pitfalls", SectionType::FailureModes},
    {"gotchas", SectionType::FailureModes},
    {"warnings", SectionType::FailureModes},
    {"cautions", SectionType::FailureModes},
    {"edge_cases", SectionType::FailureModes},
    {"antipatterns", SectionType::FailureModes},
    {"anti_patterns", SectionType::FailureModes},
    {"expert_lens", SectionType::ExpertLens},
    {"advanced", SectionType::ExpertLens},
    {"insights", SectionType::ExpertLens},
    {"nuances", SectionType::ExpertLens},
    {"tradeoffs", SectionType::ExpertLens},
    {"trade_offs", SectionType::ExpertLens},
    {"discussion", SectionType::ExpertLens},
    {"references", SectionType::References},
    {"reference", SectionType::References},
    {"citations", SectionType::References},
    {"bibliography", SectionType::References},
    {"links", SectionType::References},
    {"related", SectionType::References},
    {"see_also", SectionType::References},
    {"further_reading", SectionType::References},
    {"other", SectionType::Other},
    {"misc", SectionType::Other},
    {"miscellaneous", SectionType::Other},
    {"notes", SectionType::Other},
    {"appendix", SectionType::Other},
};

}  // namespace

// The type must be a declared enumerator; the index is not checked.
std::string_view as_str(SectionType t) { return kSectionTypeNames[static_cast<std::size_t>(t)]; }

std::span<const std::string_view> section_type_names() { return kSectionTypeNames; }

// Gives "overview, core_model, ..." in table order. An empty result marks the first name, which
// works because no name in the table is empty.
std::string section_type_valid_list() {
    std::string out;
    for (std::string_view name : kSectionTypeNames) {
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

// The strict counterpart of classify_section_heading: no trimming, case folding or aliases, so
// "Overview" and "intro" both give nullopt.
std::optional<SectionType> section_type_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kSectionTypeNames.size(); ++i) {
        if (kSectionTypeNames[i] == name) return static_cast<SectionType>(i);
    }
    return std::nullopt;
}

// The whole heading must equal a key after normalising. " See Also " becomes "see_also" and gives
// References, and "Trade-offs" becomes "trade_offs" and gives ExpertLens. Other punctuation stays,
// so "Usage:" finds nothing. A miss is nullopt and not Other, which leaves the choice to the
// caller.
std::optional<SectionType> classify_section_heading(std::string_view text) {
    std::string key = ascii_lower(trim_unicode_whitespace(text));
    // Each space or hyphen becomes one underscore and runs are not merged: "how  to" with two
    // spaces turns into "how__to" and misses. New table keys must be lower case with underscores,
    // or no heading can reach them.
    for (char& c : key) {
        if (c == ' ' || c == '-') c = '_';
    }
    // The first equal key wins, so a key repeated under another type further down would have no
    // effect.
    for (const auto& [alias, type] : kSectionHeadingKeys) {
        if (alias == key) return type;
    }
    return std::nullopt;
}

// Accepts whatever the heading lookup accepts, so "intro" parses as Overview. The error quotes the
// text as the caller gave it, before normalising.
std::expected<SectionType, std::string> parse_section_type(std::string_view text) {
    if (auto found = classify_section_heading(text)) return *found;
    return std::unexpected("unknown section_type " + quoted_text(text) +
                           "; valid values: " + section_type_valid_list());
}

// Counts the places where a word begins, that is, a non-space character at the start or after
// whitespace. In " a  bc " the 'a' and the 'b' each begin one and the 'c' continues one, which
// gives 2. Empty or blank text gives 0, and punctuation standing alone counts as a word.
std::uint64_t count_words(std::string_view text) {
    std::uint64_t words = 0;
    bool in_word = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // decode_utf8 moves pos past the character it reads, and the loop has no other step
        // forward. Reading whole characters lets multi-byte spaces separate words too.
        bool space = is_unicode_whitespace(decode_utf8(text, pos));
        if (!space && !in_word) ++words;
        in_word = !space;
    }
    return words;
}

}  // namespace vantu
