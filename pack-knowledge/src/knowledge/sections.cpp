#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <unordered_set>

#include "../handlers.hpp"
#include "vantu/db/uuid_column.hpp"
#include "vantu/pack_knowledge/inputs.hpp"
#include "vantu/pack_knowledge/markdown.hpp"
#include "vantu/pack_knowledge/store.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/types/log.hpp"
#include "vantu/types/section_type.hpp"
#include "vantu/types/text.hpp"

namespace vantu::knowledge {

using nlohmann::json;
namespace jr = json_record;

namespace {

using FT = jr::FieldType;
using PR = jr::Presence;

constexpr jr::Field kEditFields[] = {
    {"id", FT::Text, PR::Required},
    {"sections", FT::Any, PR::Required},
};
constexpr jr::Field kImportFields[] = {
    {"path", FT::Text, PR::Required},
    {"format", FT::Text, PR::Optional},
    {"chunk_strategy", FT::Text, PR::Optional},
};
constexpr jr::RecordSpec kEditSpec{"EditParams", kEditFields, jr::UnknownKeys::Ignore};
constexpr jr::RecordSpec kImportSpec{"ImportParams", kImportFields, jr::UnknownKeys::Ignore};

// Files above this size are skipped by the import rather than read into memory.
constexpr std::uintmax_t kMaxImportFileBytes = 16u * 1024 * 1024;

// The edit reply so far, and the error that ended it after the sections
// before it were written.
struct EditProgress {
    json sections = json::array();
    std::optional<RuntimeError> stop;
};

// The file name without the part from its last dot on; nothing when that is
// not UTF-8 (no slug can be made from it).
std::optional<std::string> import_stem(const std::filesystem::path& file) {
    const std::string name = file.filename().string();
    const std::size_t dot = name.rfind('.');
    std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
    if (!is_valid_utf8(stem)) return std::nullopt;
    return stem;
}

std::string import_slug_name(std::string slug) {
    for (char& c : slug) {
        if (c == '-') c = ' ';
    }
    return slug;
}

// "paper" when a references section holds a line that is not blank.
std::string import_source_type(const ParsedMarkdown& parsed) {
    for (const auto& s : parsed.sections) {
        if (s.section_type != SectionType::References) continue;
        if (!trim_unicode_whitespace(s.content).empty()) return "paper";
    }
    return "imported";
}

// The sections the import writes for a file: one per type, in the order the
// types first appear, since an atom keeps one section of each type. The parts
// of a type that occurs more than once are joined in file order, each after
// its own heading line, under the first part's heading.
std::vector<SectionUpdate> import_section_list(const ParsedMarkdown& parsed) {
    std::vector<std::vector<const ParsedSection*>> by_type;
    for (const auto& s : parsed.sections) {
        auto same = std::find_if(by_type.begin(), by_type.end(),
                                 [&](const auto& parts) { return parts.front()->section_type == s.section_type; });
        if (same == by_type.end())
            by_type.push_back({&s});
        else
            same->push_back(&s);
    }
    std::vector<SectionUpdate> list;
    for (const auto& parts : by_type) {
        std::string content;
        if (parts.size() == 1) {
            content = parts.front()->content;
        } else {
            for (const ParsedSection* part : parts) {
                if (!content.empty()) content += "\n\n";
                content += "## " + part->heading;
                if (!part->content.empty()) content += "\n" + part->content;
            }
        }
        list.push_back(SectionUpdate{std::string(as_str(parts.front()->section_type)), std::move(content),
                                     parts.front()->heading, std::nullopt});
    }
    return list;
}

// A file of the import: its text, or why it is passed over.
struct ImportFileText {
    std::optional<std::string> text;
    std::string_view skipped;  // the warning when there is no text
};

// Reads a regular file of at most kMaxImportFileBytes; its text leaves out a
// leading UTF-8 byte-order mark. The path is opened without blocking, so a
// FIFO or a device never stalls the call, and the opened descriptor is what
// is checked, so a link swapped after the check changes nothing. Anything
// else is passed over with the reason. The error is why a file that should
// be read could not be.
std::expected<ImportFileText, std::string_view> import_read(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::unexpected("cannot open file");
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected("cannot read file status");
    if (!S_ISREG(st.st_mode)) return ImportFileText{std::nullopt, "import skipped a path that is not a regular file"};
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxImportFileBytes)
        return ImportFileText{std::nullopt, "import skipped a file larger than 16 MiB"};
    std::string out(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    // A file that grew since fstat is read up to the limit and then refused.
    while (true) {
        if (got == out.size()) {
            if (out.size() > kMaxImportFileBytes)
                return ImportFileText{std::nullopt, "import skipped a file larger than 16 MiB"};
            out.resize(std::min<std::size_t>(out.size() + 65536, kMaxImportFileBytes + 1));
        }
        const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected("read error");
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    if (!is_valid_utf8(out)) return std::unexpected("stream did not contain valid UTF-8");
    if (out.starts_with("\xEF\xBB\xBF")) out.erase(0, 3);
    return ImportFileText{std::move(out), {}};
}

// Writes the sections to the live atom whose stored id is `atom_id`, in one
// write unit; the reply of the edit.
VerbResult write_atom_sections(const Runtime& runtime, std::string_view ns, const std::string& atom_id,
                               const std::vector<SectionUpdate>& updates) {
    const std::int64_t now = now_micros();
    auto progress = runtime.write_unit([&](const Runtime& rt) -> std::expected<EditProgress, RuntimeError> {
        KnowledgeStore store(rt);
        EditProgress p;
        for (const auto& u : updates) {
            auto type = parse_section_type(u.section_type);
            if (!type) {
                p.stop = RuntimeError::invalid_input(std::move(type.error()));
                break;
            }
            SectionWrite s;
            s.id = format_uuid(new_uuid_v4());
            s.atom_id = atom_id;
            s.namespace_ = std::string(ns);
            s.section_type = std::string(as_str(*type));
            s.heading = u.heading.value_or(s.section_type);
            s.content = u.content;
            s.tokens = count_words(u.content);
            s.sort_order = u.sort_order.value_or(static_cast<std::int64_t>(*type));
            s.now = now;
            auto stored = store.upsert_section(s, "edit section upsert");
            if (!stored) {
                p.stop = std::move(stored.error());
                break;
            }
            p.sections.push_back(json{{"atom_id", s.atom_id},
                                      {"heading", s.heading},
                                      {"id", *stored},
                                      {"section_type", s.section_type},
                                      {"tokens", s.tokens}});
        }
        return p;
    });
    if (!progress) return std::unexpected(std::move(progress.error()));
    if (progress->stop) return std::unexpected(std::move(*progress->stop));
    const std::size_t upserted = progress->sections.size();
    return json{{"atom_id", atom_id}, {"sections", std::move(progress->sections)}, {"upserted", upserted}};
}

}  // namespace

VerbResult handle_edit(const Pack&, VerbCall call) {
    auto record = read_params(kEditSpec, call.params);
    if (!record) return std::unexpected(std::move(record.error()));
    auto updates = read_section_updates(*record->raw(1));
    if (!updates) return std::unexpected(bad_params(updates.error()));
    if (updates->empty()) return std::unexpected(RuntimeError::invalid_input("sections must not be empty"));
    const std::string id_arg = *record->text(0);
    const std::string_view key = trim_unicode_whitespace(id_arg);
    const bool by_id = parse_uuid_any_form(key).has_value();
    auto atom_id = KnowledgeStore(call.runtime)
                       .live_atom_id(call.ctx.namespace_, key, by_id,
                                     by_id ? "edit atom lookup by id" : "edit atom lookup by slug");
    if (!atom_id) return std::unexpected(std::move(atom_id.error()));
    if (!*atom_id) return std::unexpected(RuntimeError::not_found("atom not found: " + input_excerpt(id_arg)));
    return write_atom_sections(call.runtime, call.ctx.namespace_, **atom_id, *updates);
}

VerbResult handle_import(const Pack&, VerbCall call) {
    auto record = read_params(kImportSpec, call.params);
    if (!record) return std::unexpected(std::move(record.error()));
    const std::string path_text(trim_unicode_whitespace(*record->text(0)));
    if (path_text.empty()) return std::unexpected(RuntimeError::invalid_input("path must not be empty"));
    const std::string strategy = ascii_lower(record->text(2).value_or("section"));
    if (strategy != "section" && strategy != "atom")
        return std::unexpected(RuntimeError::invalid_input("unknown chunk_strategy " + input_excerpt(strategy) +
                                                           "; valid: section | atom"));
    const std::string format = record->text(1).value_or("tolva_md");
    if (format != "tolva_md")
        return std::unexpected(RuntimeError::invalid_input("unknown format " + input_excerpt(format) +
                                                           "; only \"tolva_md\" is supported"));

    const std::filesystem::path path(path_text);
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status))
        return std::unexpected(RuntimeError::not_found("path does not exist: " + input_excerpt(path_text)));
    std::vector<std::filesystem::path> files;
    const bool from_directory = std::filesystem::is_directory(status);
    if (std::filesystem::is_regular_file(status)) {
        files.push_back(path);
    } else if (from_directory) {
        files = collect_markdown_files(path);
    } else {
        return std::unexpected(
            RuntimeError::invalid_input("path is not a file or directory: " + input_excerpt(path_text)));
    }

    const std::string& ns = call.ctx.namespace_;
    std::uint64_t atoms = 0;
    std::uint64_t sections = 0;
    std::uint64_t skipped = 0;
    std::unordered_set<std::string> slugs;
    auto skip = [&skipped](const std::filesystem::path& file, std::string_view why, std::string_view key = {},
                           std::string_view value = {}) {
        ++skipped;
        if (key.empty())
            log_warn("vantu_pack_knowledge::knowledge::sections", why, {{"path", file.string()}});
        else
            log_warn("vantu_pack_knowledge::knowledge::sections", why, {{"path", file.string()}, {key, value}});
    };
    // Each file is read before its write begins; nothing is read inside one.
    for (const auto& file : files) {
        const std::optional<std::string> stem = import_stem(file);
        if (!stem) {
            skip(file, "import skipped a file whose name is not UTF-8, so no slug can be made from it");
            continue;
        }
        const std::string slug = slugify(*stem);
        // A file named directly goes on to the atom write, which refuses the
        // empty slug; in a directory it is passed over.
        if (slug.empty() && from_directory) {
            skip(file, "import skipped a file whose name gives no slug (no ASCII letter or digit)");
            continue;
        }
        if (slugs.contains(slug)) {
            skip(file, "import skipped a file whose slug repeats an earlier file of this import", "slug", slug);
            continue;
        }
        auto read = import_read(file);
        // A path named directly is what the caller asked for: it fails the
        // call. A file found in a directory is one of many: it is passed over.
        if (!read && !from_directory)
            return std::unexpected(
                RuntimeError::internal("failed to read " + file.string() + ": " + std::string(read.error())));
        if (!read) {
            skip(file, "import skipped a file that cannot be read", "error", read.error());
            continue;
        }
        if (!read->text) {
            skip(file, read->skipped);
            continue;
        }
        const std::string& text = *read->text;
        slugs.insert(slug);
        const ParsedMarkdown parsed = parse_markdown_sections(text);
        const auto import_id = extract_import_id(text);
        json atom{{"slug", slug},
                  {"name", parsed.title.empty() ? import_slug_name(slug) : parsed.title},
                  {"content", strategy == "atom" ? parsed.body : parsed.preamble},
                  {"properties", import_id ? json{{"tolva_id", *import_id}} : json::object()},
                  {"source_uri", import_id ? json("tolva:" + *import_id) : json(nullptr)},
                  {"source_type", import_source_type(parsed)}};
        // The file's atom and its sections are written together or not at all.
        auto written = call.runtime.write_unit([&](const Runtime& rt) -> std::expected<std::uint64_t, RuntimeError> {
            // The sections go to the atom just written, by its id: a slug
            // shaped like an id names no atom.
            std::vector<std::string> atom_ids;
            auto upserted = upsert_atoms(rt, ns, json{{"atoms", json::array({std::move(atom)})}}, &atom_ids);
            if (!upserted) return std::unexpected(std::move(upserted.error()));
            if (strategy != "section" || parsed.sections.empty()) return 0;
            if (atom_ids.size() != 1)
                return std::unexpected(RuntimeError::internal("import wrote no atom for " + file.string()));
            const std::vector<SectionUpdate> updates = import_section_list(parsed);
            auto edited = write_atom_sections(rt, ns, atom_ids.front(), updates);
            if (!edited) return std::unexpected(std::move(edited.error()));
            return updates.size();
        });
        if (!written) return std::unexpected(std::move(written.error()));
        ++atoms;
        sections += *written;
    }
    json reply{{"files_processed", files.size()}, {"imported_atoms", atoms}, {"imported_sections", sections}};
    if (skipped > 0) reply["skipped_files"] = skipped;
    return reply;
}

}  // namespace vantu::knowledge
