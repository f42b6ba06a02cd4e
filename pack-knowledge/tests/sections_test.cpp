#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>

#include "knowledge_fixture.hpp"
#include "vantu/pack_knowledge/markdown.hpp"
#include "vantu/types/log.hpp"

namespace vantu::knowledge {
namespace {

using nlohmann::json;

class SectionsTest : public KnowledgeTest {
public:
    std::string section_column(const std::string& type, const std::string& column) {
        return text("SELECT " + column + " FROM knowledge_sections WHERE section_type = ?1", {SqlValue::text(type)});
    }
    void write_file(const std::filesystem::path& path, const std::string& content) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }
};

TEST_F(SectionsTest, EditUpsertsSectionsByType) {
    ok("knowledge.upsert_atoms", json{{"atoms", {atom("a")}}});
    const std::string id = atom_column("a", "id");
    auto r = ok("knowledge.edit",
                json{{"id", " a "},
                     {"sections",
                      {{{"section_type", "Theorems"}, {"content", "  one two\nthree "}},
                       {{"section_type", "Core Model"}, {"content", "x"}, {"heading", "Mine"}, {"sort_order", -3}},
                       {{"section_type", "formalism"}, {"content", ""}}}}});
    EXPECT_EQ(r["atom_id"], id);
    EXPECT_EQ(r["upserted"], 3);
    ASSERT_EQ(r["sections"].size(), 3u);
    EXPECT_EQ(r["sections"][0]["section_type"], "formalism");
    EXPECT_EQ(r["sections"][0]["tokens"], 3);
    EXPECT_EQ(r["sections"][0]["heading"], "formalism");
    EXPECT_EQ(r["sections"][0]["id"], r["sections"][2]["id"]);
    EXPECT_EQ(r["sections"][1].dump(), json({{"atom_id", id},
                                             {"heading", "Mine"},
                                             {"id", r["sections"][1]["id"]},
                                             {"section_type", "core_model"},
                                             {"tokens", 1}})
                                           .dump());
    EXPECT_EQ(section_column("formalism", "content"), "");
    EXPECT_EQ(section_column("formalism", "tokens"), "0");
    EXPECT_EQ(section_column("formalism", "sort_order"), "3");
    EXPECT_EQ(section_column("core_model", "sort_order"), "-3");
    EXPECT_EQ(section_column("core_model", "status"), "draft");

    // A rewrite keeps the id; a verified section becomes reviewed, a disputed one stays.
    exec("UPDATE knowledge_sections SET status = 'verified', embedding = x'00' WHERE section_type = 'core_model'");
    exec("UPDATE knowledge_sections SET status = 'disputed' WHERE section_type = 'formalism'");
    auto again = ok("knowledge.edit", json{{"id", id},
                                           {"sections",
                                            {{{"section_type", "core_model"}, {"content", "x"}},
                                             {{"section_type", "formalism"}, {"content", "y"}}}}});
    EXPECT_EQ(again["sections"][0]["id"], r["sections"][1]["id"]);
    EXPECT_EQ(section_column("core_model", "status"), "reviewed");
    EXPECT_EQ(section_column("core_model", "heading"), "core_model");
    EXPECT_EQ(section_column("core_model", "sort_order"), "1");
    EXPECT_EQ(section_column("core_model", "embedding"), "<null>");
    EXPECT_EQ(section_column("formalism", "status"), "disputed");
    EXPECT_EQ(text("SELECT COUNT(*) FROM fts_sections WHERE fts_sections MATCH 'three'"), "0");
}

TEST_F(SectionsTest, EditRefusals) {
    ok("knowledge.upsert_atoms", json{{"atoms", {atom("a"), atom("gone")}}});
    ok("knowledge.delete_atoms", json{{"ids", {"gone"}}});
    const std::string id = atom_column("a", "id");
    const json one = {{{"section_type", "overview"}, {"content", "c"}}};
    EXPECT_EQ(fail("knowledge.edit", json{{"id", "a"}, {"sections", json::array()}}),
              "invalid input: sections must not be empty");
    EXPECT_EQ(fail("knowledge.edit", json{{"id", "a"}}), "invalid input: bad params: missing field `sections`");
    EXPECT_EQ(fail("knowledge.edit", json{{"id", " gone "}, {"sections", one}}), "not found: atom not found:  gone ");
    std::string upper = id;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(fail("knowledge.edit", json{{"id", upper}, {"sections", one}}), "not found: atom not found: " + upper);
    EXPECT_EQ(fail("knowledge.edit", json{{"id", "a"}, {"sections", one}}, "other"), "not found: atom not found: a");
    // A bad type in the second of three: the first is written, the third not.
    const std::string err = fail("knowledge.edit", json{{"id", "a"},
                                                        {"sections",
                                                         {{{"section_type", "overview"}, {"content", "1"}},
                                                          {{"section_type", "FAQ"}, {"content", "2"}},
                                                          {{"section_type", "examples"}, {"content", "3"}}}}});
    EXPECT_TRUE(err.starts_with("invalid input: unknown section_type \"FAQ\"; valid values: ")) << err;
    EXPECT_EQ(text("SELECT group_concat(section_type) FROM knowledge_sections"), "overview");
}

TEST(KnowledgeMarkdown, ParsesTitlePreambleAndSections) {
    auto p = parse_markdown_sections(
        "# Title \r\n\nIntro line\n# not a title\n## Overview\nfirst\n### deeper\n\n## \n## See also\n- ref\n");
    EXPECT_EQ(p.title, "Title");
    EXPECT_EQ(p.preamble, "\nIntro line\n# not a title");
    ASSERT_EQ(p.sections.size(), 3u);
    EXPECT_EQ(p.sections[0].heading, "Overview");
    EXPECT_EQ(p.sections[0].content, "first\n### deeper");
    EXPECT_EQ(p.sections[1].heading, "");
    EXPECT_EQ(p.sections[1].section_type, SectionType::Other);
    EXPECT_EQ(p.sections[2].section_type, SectionType::References);
    EXPECT_EQ(p.sections[2].content, "- ref");

    auto untitled = parse_markdown_sections("text first\n# Late title\n");
    EXPECT_EQ(untitled.title, "");
    EXPECT_EQ(untitled.preamble, "text first\n# Late title");
    auto second_chance = parse_markdown_sections("#  \n# Real\nbody");
    EXPECT_EQ(second_chance.title, "Real");
    EXPECT_EQ(parse_markdown_sections("\xef\xbb\xbf# T\n").title, "");

    std::string lines;
    for (int i = 1; i <= 40; ++i) lines += i == 3 ? "tolva_id:   \n" : i == 10 ? "  tolva-id: abc-1 \n" : "x\n";
    EXPECT_EQ(extract_import_id(lines), "abc-1");
    std::string late;
    for (int i = 1; i <= 33; ++i) late += i == 33 ? "tolva_id: z\n" : "x\n";
    EXPECT_EQ(extract_import_id(late), std::nullopt);

    EXPECT_EQ(slugify("Team Notes (2)"), "team-notes-2");
    EXPECT_EQ(slugify("2024-01-05_Meeting Notes"), "2024-01-05-meeting-notes");
    EXPECT_EQ(slugify("Caf\xc3\xa9"), "caf");
    EXPECT_EQ(slugify("---"), "");
}

TEST_F(SectionsTest, ImportsATreeOfMarkdownFiles) {
    const auto root = dir_ / "notes";
    write_file(root / "b" / "Paper One.md",
               "# Attention\ntolva_id: p1\n\nPreamble.\n## Overview\nWhat it is.\n## References\n- A paper\n"
               "## Misc\nm\n## Appendix\nlast\n");
    write_file(root / "a-notes.md", "no title here\n## Pitfalls\ncareful\n");
    write_file(root / "plain.md", "# Plain\njust text\n");
    write_file(root / "skip.txt", "# ignored\n");
    write_file(root / "UPPER.MD", "# ignored\n");
    std::filesystem::create_directory_symlink(root, root / "b" / "loop");

    auto r = ok("knowledge.import", json{{"path", "  " + root.string() + " "}});
    // Five headings of four types: four sections stored and counted.
    EXPECT_EQ(r.dump(), R"({"files_processed":3,"imported_atoms":3,"imported_sections":4})");
    EXPECT_EQ(atom_column("paper-one", "name"), "Attention");
    EXPECT_EQ(atom_column("paper-one", "content"), "tolva_id: p1\n\nPreamble.");
    EXPECT_EQ(atom_column("paper-one", "properties"), R"({"tolva_id":"p1"})");
    EXPECT_EQ(atom_column("paper-one", "source_uri"), "tolva:p1");
    EXPECT_EQ(atom_column("paper-one", "source_type"), "paper");
    EXPECT_EQ(atom_column("a-notes", "name"), "a notes");
    EXPECT_EQ(atom_column("a-notes", "source_type"), "imported");
    EXPECT_EQ(atom_column("a-notes", "properties"), "{}");
    EXPECT_EQ(atom_column("plain", "content"), "just text");
    // "Misc" and "Appendix" both file under other: one section keeps both
    // parts in file order, each after its heading line, under the first heading.
    EXPECT_EQ(section_column("other", "content"), "## Misc\nm\n\n## Appendix\nlast");
    EXPECT_EQ(section_column("other", "heading"), "Misc");
    EXPECT_EQ(section_column("other", "tokens"), "6");
    EXPECT_EQ(text("SELECT COUNT(*) FROM knowledge_sections"), "4");

    // Strategy atom keeps the whole file but the title in the atom and writes
    // no sections; a file given directly is taken whatever its name.
    exec("DELETE FROM knowledge_sections");
    auto atom_only =
        ok("knowledge.import", json{{"path", (root / "b" / "Paper One.md").string()}, {"chunk_strategy", "ATOM"}});
    EXPECT_EQ(atom_only.dump(), R"({"files_processed":1,"imported_atoms":1,"imported_sections":0})");
    EXPECT_EQ(atom_column("paper-one", "content"),
              "tolva_id: p1\n\nPreamble.\n## Overview\nWhat it is.\n## References\n- A paper\n## Misc\nm\n"
              "## Appendix\nlast");
    EXPECT_EQ(atom_column("paper-one", "source_type"), "paper");
    ok("knowledge.import", json{{"path", (root / "UPPER.MD").string()}, {"chunk_strategy", "atom"}});
    EXPECT_EQ(atom_column("upper", "content"), "");
    EXPECT_EQ(text("SELECT COUNT(*) FROM knowledge_sections"), "0");
}

TEST_F(SectionsTest, ImportRefusalsAndFileUnits) {
    const auto root = dir_ / "docs";
    std::filesystem::create_directories(root);
    EXPECT_EQ(ok("knowledge.import", json{{"path", root.string()}}).dump(),
              R"({"files_processed":0,"imported_atoms":0,"imported_sections":0})");
    EXPECT_EQ(fail("knowledge.import", json{{"path", "  "}}), "invalid input: path must not be empty");
    EXPECT_EQ(fail("knowledge.import", json{{"path", "x"}, {"chunk_strategy", "Para"}}),
              "invalid input: unknown chunk_strategy para; valid: section | atom");
    EXPECT_EQ(fail("knowledge.import", json{{"path", "x"}, {"format", "TOLVA_MD"}}),
              "invalid input: unknown format TOLVA_MD; only \"tolva_md\" is supported");
    EXPECT_EQ(fail("knowledge.import", json{{"path", (root / "missing").string()}}),
              "not found: path does not exist: " + (root / "missing").string());

    // A file named directly that cannot be read fails the call; in a directory it is skipped.
    write_file(root / "1-good.md", "# Good\n## Overview\nfine\n");
    write_file(root / "2-bad.bin.md", std::string("# Bad\n\xff\n"));
    EXPECT_EQ(fail("knowledge.import", json{{"path", (root / "2-bad.bin.md").string()}}),
              "internal: failed to read " + (root / "2-bad.bin.md").string() + ": stream did not contain valid UTF-8");
    EXPECT_EQ(atom_column("2-bad-bin", "name"), "<none>");
    std::filesystem::create_symlink(root / "nowhere.md", root / "3-dangling.md");
    EXPECT_EQ(fail("knowledge.import", json{{"path", (root / "3-dangling.md").string()}}),
              "not found: path does not exist: " + (root / "3-dangling.md").string());
    std::filesystem::remove(root / "3-dangling.md");

    // A file's atom and sections go together or not at all.
    std::filesystem::remove(root / "2-bad.bin.md");
    exec(
        "CREATE TRIGGER refuse_sections BEFORE INSERT ON knowledge_sections BEGIN SELECT RAISE(ABORT, 'refused'); "
        "END");
    EXPECT_NE(fail("knowledge.import", json{{"path", root.string()}}).find("refused"), std::string::npos);
    EXPECT_EQ(atom_column("1-good", "name"), "<none>");
    exec("DROP TRIGGER refuse_sections");

    // Oversized files are skipped and counted. A leading byte-order mark is
    // not text: the "# " line after it is the title.
    write_file(root / "big.md", std::string(16u * 1024 * 1024 + 1, 'x'));
    write_file(root / "marked.md", "\xEF\xBB\xBF# Marked title\nbody\n## Overview\nx\n");
    auto r = ok("knowledge.import", json{{"path", root.string()}});
    EXPECT_EQ(r.dump(), R"({"files_processed":3,"imported_atoms":2,"imported_sections":2,"skipped_files":1})");
    EXPECT_EQ(atom_column("big", "name"), "<none>");
    EXPECT_EQ(atom_column("marked", "name"), "Marked title");
    EXPECT_EQ(atom_column("marked", "content"), "body");
    // Named directly, as one atom: the whole text but the title, no mark.
    ok("knowledge.import", json{{"path", (root / "marked.md").string()}, {"chunk_strategy", "atom"}});
    EXPECT_EQ(atom_column("marked", "content"), "body\n## Overview\nx");
    // Only one mark is dropped: a second one is text, so no title follows.
    write_file(root / "twice.md", "\xEF\xBB\xBF\xEF\xBB\xBF# T\n");
    ok("knowledge.import", json{{"path", (root / "twice.md").string()}});
    EXPECT_EQ(atom_column("twice", "name"), "twice");
    EXPECT_EQ(atom_column("twice", "content"), "\xEF\xBB\xBF# T");
}

// A file whose name is an id, in either written form, is imported with its
// sections like any other, in a folder or named directly; knowledge.edit
// still reads such a text as an id.
TEST_F(SectionsTest, ImportsFilesNamedByIds) {
    const auto root = dir_ / "export";
    const std::string compact = "0b9e4f3a1c2d4e5f8a9b0c1d2e3f4a5b";
    const std::string hyphenated = "0b9e4f3a-1c2d-4e5f-8a9b-0c1d2e3f4a5c";
    write_file(root / "alpha.md", "# Alpha\n## Overview\na\n");
    write_file(root / (compact + ".md"), "# Compact\nintro\n## Overview\nb\n## Pitfalls\nc\n");
    write_file(root / (hyphenated + ".md"), "## Examples\nd\n");
    auto r = ok("knowledge.import", json{{"path", root.string()}});
    EXPECT_EQ(r.dump(), R"({"files_processed":3,"imported_atoms":3,"imported_sections":4})");
    for (const auto& [slug, types] : {std::pair<std::string, std::string>{"alpha", "overview"},
                                      {compact, "failure_modes,overview"},
                                      {hyphenated, "examples"}}) {
        EXPECT_EQ(text("SELECT group_concat(section_type) FROM (SELECT s.section_type FROM knowledge_sections s "
                       "JOIN knowledge_atoms a ON a.id = s.atom_id WHERE a.slug = ?1 ORDER BY s.section_type)",
                       {SqlValue::text(slug)}),
                  types)
            << slug;
    }
    EXPECT_EQ(atom_column(compact, "name"), "Compact");
    EXPECT_EQ(atom_column(hyphenated, "name"), "0b9e4f3a 1c2d 4e5f 8a9b 0c1d2e3f4a5c");

    // Named directly: a new file, and one already imported, whose atom is
    // updated rather than added again.
    exec("DELETE FROM knowledge_sections");
    const std::string other = "7d4c2b1a0f9e8d7c6b5a493827161504";
    write_file(dir_ / (other + ".md"), "# Other\n## Overview\ne\n");
    for (const auto& file : {dir_ / (other + ".md"), root / (hyphenated + ".md")}) {
        EXPECT_EQ(ok("knowledge.import", json{{"path", file.string()}}).dump(),
                  R"({"files_processed":1,"imported_atoms":1,"imported_sections":1})")
            << file;
    }
    EXPECT_EQ(text("SELECT COUNT(*) FROM knowledge_atoms"), "4");
    EXPECT_EQ(text("SELECT group_concat(content) FROM (SELECT content FROM knowledge_sections ORDER BY content)"),
              "d,e");

    EXPECT_EQ(fail("knowledge.edit",
                   json{{"id", hyphenated}, {"sections", {{{"section_type", "overview"}, {"content", "x"}}}}}),
              "not found: atom not found: " + hyphenated);
}

TEST_F(SectionsTest, ImportSkipsWhatIsNotARegularFileAndRepeatedSlugs) {
    const auto root = dir_ / "tree";
    write_file(root / "a.md", "# First\nfirst a\n");
    write_file(root / "b" / "a.md", "# Second\nsecond a\n");    // the slug "a" again
    write_file(root / "c-\xff\xfe.md", "# Not UTF-8\nname\n");  // no slug from its name
    write_file(root / "d.md", "# Dee\n## Overview\nd\n");
    const auto fifo = root / "e-fifo.md";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", root / "f-zero.md");
    std::filesystem::create_symlink(root / "gone.md", root / "g-dangling.md");
    write_file(root / "h-latin1.md", "# Caf\xe9\n");  // content that is not UTF-8
    // Names without an ASCII letter or digit give no slug.
    const std::string japanese = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.md";  // three kanji
    write_file(root / "!!!.md", "# Bangs\n");
    write_file(root / japanese, "# Japanese\n");

    // Answered promptly: the FIFO is not waited on and the device is not read.
    std::mutex logged_mutex;
    std::vector<std::string> logged;
    set_log_sink([&](std::string_view line) {
        const std::lock_guard lock(logged_mutex);
        logged.emplace_back(line);
    });
    auto running = std::async(std::launch::async, [&] {
        return call("knowledge.import", json{{"path", root.string()}});
    });
    if (running.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Release a reader stuck on the FIFO so that the test can end.
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
        set_log_sink({});
        FAIL() << "the import waited on a FIFO";
    }
    auto r = running.get();
    set_log_sink({});
    ASSERT_TRUE(r) << r.error().to_string();
    // Ten files found: two stored, eight skipped and counted once each.
    EXPECT_EQ(r->dump(), R"({"files_processed":10,"imported_atoms":2,"imported_sections":1,"skipped_files":8})");
    EXPECT_EQ(atom_column("a", "name"), "First");
    EXPECT_EQ(atom_column("d", "name"), "Dee");
    EXPECT_EQ(text("SELECT COUNT(*) FROM knowledge_atoms"), "2");
    for (const std::string& name : {std::string("!!!.md"), japanese}) {
        const std::string path = (root / name).string();
        EXPECT_EQ(std::ranges::count_if(logged,
                                        [&](const std::string& line) {
                                            return line.find(" WARN ") != std::string::npos &&
                                                   line.find("import skipped a file whose name gives no slug") !=
                                                       std::string::npos &&
                                                   line.find(path) != std::string::npos;
                                        }),
                  1)
            << name;
    }
    // Named directly, such a file is refused as before.
    EXPECT_EQ(fail("knowledge.import", json{{"path", (root / japanese).string()}}),
              "invalid input: atom slug must not be empty");
    // The next write goes through.
    ok("knowledge.upsert_atoms", json{{"atoms", {atom("after")}}});
    EXPECT_EQ(atom_column("after", "name"), "Name after");
}

}  // namespace
}  // namespace vantu::knowledge
