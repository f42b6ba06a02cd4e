/*
 * Splits Markdown text into title, preamble and sections, and finds and names Markdown documents
 * for import. parse_markdown_sections makes one pass over the lines, collecting text in a buffer
 * that is flushed at each second-level heading and once more at the end. extract_import_id and
 * slugify work on text alone, while collect_markdown_files walks the file system.
 */
#include "vantu/pack_knowledge/markdown.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <utility>

#include "vantu/types/text.hpp"

namespace vantu::knowledge {

namespace {

// The views point into text, which must outlive them. A final newline adds no empty line: "a\n"
// gives one line. A carriage return is removed only in front of a newline.
std::vector<std::string_view> markdown_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

std::string_view markdown_trim_end(std::string_view text) {
    std::string_view trimmed = trim_unicode_whitespace(text);
    if (trimmed.empty()) return {};
    // Keeps the leading whitespace by measuring from the start of text to the end of the trimmed
    // view: for "  ab " that is 2 + 2 = 4 characters, "  ab".
    return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

using DirKey = std::pair<dev_t, ino_t>;

void collect_markdown_into(const std::filesystem::path& directory, std::set<DirKey>& visited,
                           std::vector<std::filesystem::path>& out) {
    struct stat st {};
    if (::stat(directory.c_str(), &st) != 0) return;
    // Device and inode identify a directory whatever path led to it, so a symbolic link that
    // points back up the tree cannot cause endless recursion.
    if (!visited.insert({st.st_dev, st.st_ino}).second) return;
    std::error_code ec;
    std::filesystem::directory_iterator it(directory, ec);
    if (ec) return;
    std::vector<std::filesystem::path> entries;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        entries.push_back(it->path());
    }
    // Directory iteration has no fixed order; sorting makes the result repeatable.
    std::sort(entries.begin(), entries.end());
    for (const auto& entry : entries) {
        std::error_code kind_ec;
        if (std::filesystem::is_directory(entry, kind_ec)) {
            collect_markdown_into(entry, visited, out);
        } else if (entry.extension() == ".md") {
            out.push_back(entry);
        }
    }
}

}  // namespace

ParsedMarkdown parse_markdown_sections(std::string_view text) {
    ParsedMarkdown out;
    std::string buffer;
    std::string body;
    std::optional<ParsedSection> current;
    for (std::string_view line : markdown_lines(text)) {
        // A first-level heading is the title only before any section and any non-blank text. It is
        // left out of the body; later ones are kept as ordinary text.
        if (out.title.empty() && !current && line.size() >= 2 && line.starts_with("# ") &&
            trim_unicode_whitespace(buffer).empty()) {
            out.title = std::string(trim_unicode_whitespace(line.substr(2)));
            continue;
        }
        // The body keeps section headings, while the buffer that becomes a section's content does
        // not.
        body += line;
        body += '\n';
        if (line.size() >= 3 && line.starts_with("## ")) {
            // A heading closes whatever came before it: the open section, or the preamble if there
            // is none yet.
            if (current) {
                current->content = std::string(markdown_trim_end(buffer));
                out.sections.push_back(std::move(*current));
            } else {
                out.preamble = std::string(markdown_trim_end(buffer));
            }
            buffer.clear();
            ParsedSection next;
            next.heading = std::string(trim_unicode_whitespace(line.substr(3)));
            next.section_type = classify_section_heading(next.heading).value_or(SectionType::Other);
            current = std::move(next);
            continue;
        }
        buffer += line;
        buffer += '\n';
    }
    // The last section has no following heading to close it, and a text without sections ends up
    // entirely in the preamble.
    if (current) {
        current->content = std::string(markdown_trim_end(buffer));
        out.sections.push_back(std::move(*current));
    } else {
        out.preamble = std::string(markdown_trim_end(buffer));
    }
    out.body = std::string(markdown_trim_end(body));
    return out;
}

std::optional<std::string> extract_import_id(std::string_view text) {
    const auto lines = markdown_lines(text);
    // Only the first 32 lines are searched, blank ones included. A key with an empty value does
    // not end the search.
    for (std::size_t i = 0; i < lines.size() && i < 32; ++i) {
        std::string_view line = trim_unicode_whitespace(lines[i]);
        if (line.size() < 9 || !(line.starts_with("tolva_id:") || line.starts_with("tolva-id:"))) continue;
        std::string_view value = trim_unicode_whitespace(line.substr(9));
        if (!value.empty()) return std::string(value);
    }
    return std::nullopt;
}

// Separators are held back until another kept character arrives, so hyphens never lead, trail or
// double: "Hello, World!" gives "hello-world". Letters outside ASCII act as separators, and text
// with nothing to keep gives an empty slug.
std::string slugify(std::string_view text) {
    std::string out;
    bool pending_hyphen = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t c = decode_utf8(text, pos);
        if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
        const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!keep) {
            pending_hyphen = true;
            continue;
        }
        if (pending_hyphen && !out.empty()) out += '-';
        pending_hyphen = false;
        out += static_cast<char>(c);
    }
    return out;
}

std::vector<std::filesystem::path> collect_markdown_files(const std::filesystem::path& directory) {
    std::vector<std::filesystem::path> out;
    std::set<DirKey> visited;
    collect_markdown_into(directory, visited, out);
    return out;
}

}  // namespace vantu::knowledge
