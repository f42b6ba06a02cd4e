// Reading markdown files for the import verb: the files under a directory,
// a file's title, preamble and "## " sections, its identifier line and the
// atom slug made from a file name. All but the directory walk are pure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantu/types/section_type.hpp"

namespace vantu::knowledge {

struct ParsedSection {
    std::string heading;  // the text after "## ", trimmed
    SectionType section_type = SectionType::Other;
    std::string content;  // trailing white space removed
};

struct ParsedMarkdown {
    std::string title;     // of the first "# " line before any text; empty without one
    std::string preamble;  // the text before the first section (title line left out)
    std::string body;      // the whole text but the title line, trailing white space removed
    std::vector<ParsedSection> sections;
};

// Lines are cut at line feeds (a carriage return before one is dropped). A
// "# " line is the title only while no text or section came before it; a
// "## " line starts a section whose type is the heading's classification, or
// `other`. Every other line is text.
ParsedMarkdown parse_markdown_sections(std::string_view text);

// The value of the first "tolva_id:" or "tolva-id:" line (trimmed) among the
// first 32 lines whose value is not empty.
std::optional<std::string> extract_import_id(std::string_view text);

// ASCII letters lower-cased, every other character but ASCII digits a
// hyphen, runs of hyphens joined and the ends cut: "Team Notes (2)" ->
// "team-notes-2". May be empty.
std::string slugify(std::string_view text);

// The ".md" files under `directory`, depth first, entries in name order;
// directory links are followed once (a directory already visited is not
// entered again). Unreadable entries are passed over.
std::vector<std::filesystem::path> collect_markdown_files(const std::filesystem::path& directory);

}  // namespace vantu::knowledge
