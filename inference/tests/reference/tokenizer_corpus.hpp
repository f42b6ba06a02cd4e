/*
 * Collects test texts, writes them out as a JSON array and builds the shell commands for the
 * reference scripts. machine_texts finds files with files_under, reads them through gunzip or
 * read_whole, and cuts them with add_paragraphs until a byte budget is used up; hard_cases is
 * fixed and independent of the machine. write_texts_json stores a list through json_string, and
 * node_command and python_command return command lines of the kind run_command executes. Files and
 * directories that can't be read yield no text and no error, so the amount of machine text varies
 * between systems.
 */
#pragma once

// Texts for comparing tokenizers with their references: a table of hard
// cases and paragraphs of the documentation and manual pages installed on
// the machine (many languages), plus the plumbing to run the reference
// scripts on them. Shared by the parity test and the tokenizer benchmark.

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace vantu::tokref {

inline std::vector<std::string> hard_cases() {
    // The entry with a NUL is built with an explicit length of 3, because a plain literal would
    // end at the NUL. The runs of 99, 100, 101 and 150 letters lie on both sides of a word length
    // of 100.
    std::vector<std::string> cases = {
        "",
        " ",
        "\n",
        "\t \t",
        "Hello world",
        "it´s 45°C",
        "и й ή",
        "한국어 텍스트와 한글 자모 ᄀᄂ",
        "हिन्दी भाषा किताब क्षत्रिय",
        "ł ß æ ø đ ı œ Straße Łódź İstanbul Ørsted ÆSIR",
        "© ® € ´ ° ¬ ¦ § ¶ µ ¿¡ «» ‹›",
        "日本語",
        "がっこう ガッコウ 東京タワー ｶﾀｶﾅ",
        "[CLS] hello [SEP] [MASK] [PAD] [UNK]",
        "a[SEP]b x[CLS]y",
        "## Heading\n### Sub heading\n#hashtag #1",
        "user 'test'",
        "don't I'LL we've they'd 'quoted' it's rock'n'roll '' ``quoted''",
        "ſ 'ſ 'S 'T 'Ll 'RE 'vE 'M 'D",
        "شَدَّة مُحَمَّد العربية",
        "עברית ניקוד: שָׁלוֹם",
        "👨‍👩‍👧‍👦 👍🏽 🇩🇪 ❤️ 🏳️‍🌈 😀😃😄 a😀b",
        "e\u0301 cafe\u0301 A\u030A o\u0308\u0304 \u1100\u1161\u11A8",
        "ＡＢＣ１２３！？　ｈｅｌｌｏ ｗｏｒｌｄ",
        "a  b\t\tc\n\n\nd \n \n e   ",
        "   leading spaces",
        "trailing spaces   ",
        "\u00a0nbsp\u2003em\u3000ideographic\u2028line\u2029para\u0085nel",
        std::string("a\0b", 3) + "\u0007c\u200bd\u200de\ufefff\ufffdg\u00adh\u2060i",
        "\r\nwindows\r\nlines\r\n",
        std::string(150, 'a'),
        std::string(99, 'x') + " " + std::string(100, 'y') + " " + std::string(101, 'z'),
        [] {
            // 101 letters, each longer than one byte, so a length limit counted in bytes and one
            // counted in characters cut this word at different places.
            std::string s;
            for (int i = 0; i < 101; ++i) s += "é";
            return s;
        }(),
        [] {
            std::string s;
            // Ten times 20 letters make one word of 200 without a space, built from repeated
            // pieces rather than a single letter.
            for (int i = 0; i < 10; ++i) s += "supercalifragilistic";
            return s;
        }(),
        "12345678901234567890 3.14 1,000,000 ²³ ½ Ⅻ ①",
        "ภาษาไทย ไม่มีช่องว่าง",
        "தமிழ் மொழி",
        "Ελληνικά άέήίό ΐΰ",
        "Русский ёЁ йЙ",
        "你好，世界！「引用」【括弧】",
        "ﬁ ﬂ ﬀ ℃ № ™ ℡ ㎏ ㍿",
        "∑ ∫ ≠ ≤ → ⇒ ∞ √",
        "<|endoftext|>",
        "<|im_start|>user\nhi there<|im_end|>\n<|im_start|>assistant\n",
        "<bos><start_of_turn>user\nhello<end_of_turn>",
        "<s></s><unk><pad> <mask>",
        "<div class=\"x\">&amp; &lt;tag&gt;</div>",
        "for (int i = 0; i < n; ++i) {\n    x += y[i];  // sum\n}\n",
        "https://example.com/path?q=1&r=two#frag user@example.org",
        "    indented code\n\tand tabs\n",
        "x!!\n\ny",
        "a \n \nb",
        "end with apostrophe'",
        "$hello ¿qué tal? «bien»",
        "\u2581already marked\u2581 text",
        "Ǆ ǅ ǆ ǈ ẞ ſt",
        "𝐀𝐁𝐂 𝔸𝔹 𝟘𝟙",
        "\u0300leading mark and x\u0300\u0301\u0302",
        "mixed日本語text와한국어",
        "ŉ Ő ő Ű ű Ș ș Ț ț",
    };
    return cases;
}

inline bool valid_utf8(std::string_view s) {
    std::int32_t i = 0;
    // The ICU macro indexes with a signed 32-bit integer, so the text must be shorter than 2^31
    // bytes.
    const auto n = static_cast<std::int32_t>(s.size());
    while (i < n) {
        UChar32 c = 0;
        // U8_NEXT moves i past one character and sets c to a negative value when the bytes there
        // are ill-formed or cut short.
        U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), i, n, c);
        if (c < 0) return false;
    }
    return true;
}

// Cuts `text` into paragraphs at blank lines; long paragraphs are cut at a
// line end near `max_bytes`.
inline void add_paragraphs(const std::string& text, std::size_t max_bytes, std::vector<std::string>& out) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find("\n\n", pos);
        if (end == std::string::npos) end = text.size();
        std::string_view para(text.data() + pos, end - pos);
        while (!para.empty()) {
            std::size_t take = para.size();
            if (take > max_bytes) {
                // Looks for the last line end at or before max_bytes. One at index 0 is refused:
                // it would make an empty piece, and the loop would not advance. For the same
                // reason max_bytes must be at least 1. Without a usable line end the cut falls at
                // max_bytes and then moves forward past UTF-8 continuation bytes (0x80 to 0xBF),
                // so a character isn't split and the piece may run slightly over.
                const std::size_t nl = para.rfind('\n', max_bytes);
                take = nl != std::string_view::npos && nl > 0 ? nl : max_bytes;
                while (take < para.size() && (static_cast<unsigned char>(para[take]) & 0xC0) == 0x80) ++take;
            }
            const std::string_view piece = para.substr(0, take);
            // Drops blank pieces and those that aren't UTF-8, such as text from a manual page in
            // an older encoding. Only the piece is dropped; the rest of the paragraph is still
            // used.
            if (piece.find_first_not_of(" \t\n") != std::string_view::npos && valid_utf8(piece)) {
                out.emplace_back(piece);
            }
            para.remove_prefix(take);
        }
        // Steps over both newlines. After the last paragraph this lands beyond the end of the
        // text, which ends the loop.
        pos = end + 2;
    }
}

inline std::string read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string gunzip(const std::filesystem::path& path) {
    std::string out;
    // The quotes keep a path with spaces in one argument. Messages from gzip are discarded, and a
    // damaged file gives whatever was unpacked before the error.
    const std::string command = "gzip -dc '" + path.string() + "' 2>/dev/null";
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buf[65536];
        std::size_t n = 0;
        while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
        pclose(pipe);
    }
    return out;
}

// Sorted regular files under `dir` that satisfy `keep`, at most `limit`.
template <class Keep>
std::vector<std::filesystem::path> files_under(const std::filesystem::path& dir, std::size_t limit, Keep keep) {
    std::vector<std::filesystem::path> files;
    // The error_code overloads don't throw: a missing directory gives an empty list, and an error
    // while walking ends the walk with the files found so far.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // A separate code for the type check, so that one entry whose type can't be read, such as
        // a dangling link, is skipped without ending the walk.
        std::error_code type_ec;
        if (it->is_regular_file(type_ec) && keep(it->path())) files.push_back(it->path());
    }
    // Directory order is unspecified, so sorting has to come before the cut for `limit` to pick
    // the same files each time.
    std::sort(files.begin(), files.end());
    if (files.size() > limit) files.resize(limit);
    return files;
}

// Paragraphs of the manual pages of every installed language and of plain
// documentation files, about `budget` bytes in all.
inline std::vector<std::string> machine_texts(std::size_t budget) {
    std::vector<std::string> texts;
    std::size_t used = 0;
    auto take = [&](const std::string& text, std::size_t cap) {
        std::vector<std::string> paras;
        add_paragraphs(text, 1200, paras);
        std::size_t taken = 0;
        for (auto& p : paras) {
            // Both limits are tested before a paragraph is added, so either can be overshot by one
            // paragraph, roughly 1200 bytes. `cap` counts for this call alone, `used` for the
            // whole collection.
            if (taken >= cap || used >= budget) break;
            taken += p.size();
            used += p.size();
            texts.push_back(std::move(p));
        }
    };
    const std::filesystem::path man = "/usr/share/man";
    std::vector<std::filesystem::path> languages;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(man, ec)) {
        // Names that start with "man" are the section directories, such as man1; the others are
        // taken as languages.
        if (!entry.path().filename().string().starts_with("man")) languages.push_back(entry.path());
    }
    std::sort(languages.begin(), languages.end());
    // Languages share half the budget, and max() avoids dividing by zero when there are none. With
    // a budget of 1,200,000 and 20 languages each gets 30,000 bytes, and a single file at most
    // about a third of that, so several pages contribute.
    const std::size_t per_language = budget / 2 / std::max<std::size_t>(languages.size(), 1);
    for (const auto& dir : languages) {
        const std::size_t before = used;
        for (const auto& file : files_under(dir, 6, [](const auto& p) { return p.extension() == ".gz"; })) {
            take(gunzip(file), per_language / 3);
            if (used - before >= per_language) break;
        }
    }
    for (const auto& file : files_under(man / "man1", 40, [](const auto& p) { return p.extension() == ".gz"; })) {
        take(gunzip(file), 6000);
    }
    for (const auto& file : files_under("/usr/share/doc", 4000, [](const auto& p) {
             const auto name = p.filename().string();
             return p.extension() != ".gz" && (name == "copyright" || name.starts_with("README"));
         })) {
        // Once the budget is spent `take` would add nothing, so this saves reading the remaining
        // files.
        if (used >= budget) break;
        take(read_whole(file), 3000);
    }
    return texts;
}

inline std::string json_string(std::string_view s) {
    std::string out = "\"";
    for (const char ch : s) {
        // Without the cast, bytes of 0x80 and more would be negative where char is signed and fall
        // into the control-character branch. They are copied as they are, so the input must be
        // UTF-8 for the output to be valid JSON.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

inline void write_texts_json(const std::filesystem::path& file, const std::vector<std::string>& texts) {
    std::ofstream out(file, std::ios::binary);
    out << '[';
    for (std::size_t i = 0; i < texts.size(); ++i) out << (i ? "," : "") << json_string(texts[i]);
    out << ']';
}

// Runs a shell command; its exit status (0 on success) and standard output.
inline int run_command(const std::string& command, std::string* output = nullptr) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    char buf[4096];
    std::size_t n = 0;
    // The output is read to the end even when the caller doesn't want it; otherwise the command
    // could block on a full pipe.
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) {
        if (output) output->append(buf, n);
    }
    // This is the wait status, not the bare exit code: on Linux a command that exits with 1 gives
    // 256. Test it only against 0.
    return pclose(pipe);
}

inline std::string node_command(const std::string& args) {
    // NODE_PATH is set for this one command and lets the script find its modules outside its own
    // directory. `args` goes to the shell unquoted, so callers must quote paths in it themselves.
    return std::string("NODE_PATH='") + VANTU_TOKENIZER_REFS + "/node_modules' node '" + VANTU_TOKENIZER_SCRIPTS +
           "/tokenizer_reference.cjs' " + args;
}

inline std::string python_command(const std::string& args) {
    // The full path means that PATH, and with it an active virtual environment, doesn't decide
    // which interpreter runs.
    return std::string("/usr/bin/python3 '") + VANTU_TOKENIZER_SCRIPTS + "/unigram_model_reference.py' " + args;
}

}  // namespace vantu::tokref
