/*
 * Turns tokenizer data, either a tokenizer.json document or a vocabulary with a merge list, into
 * the lookup tables that a BpeTokenizer works from. The readers first translate the JSON settings
 * into BpeTextRules and fail on settings they do not support, so that text is not silently split
 * in another way. build_tables then resolves merges, single characters, bytes and special tokens
 * to ids. The factory functions adjust those tables while they are still writable and pass them on
 * as shared const data, which lets tokenizers with different length limits use the same tables.
 */
#include <algorithm>

#include "tokenizers/bpe_tables.hpp"
#include "vantu/types/text.hpp"

namespace vantu {

namespace {

// Well-known special texts taken from the vocabulary, in this order.
constexpr std::string_view kWellKnownSpecials[] = {"<|endoftext|>", "<|im_start|>", "<|im_end|>", "<pad>",
                                                   "<|pad|>",       "<bos>",        "<eos>",      "<unk>"};

InferenceError bpe_build_fail(std::string message) { return InferenceError::tokenizer(std::move(message)); }

// Up to two whitespace-separated words of `text`.
std::vector<std::string_view> first_two_words(std::string_view text) {
    // The views point into the given text, which must outlive them. Anything after the second word
    // is ignored, so "a b c" gives "a" and "b".
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    while (pos < text.size() && words.size() < 2) {
        // decode_utf8 advances the position it is given, so it works on a copy. pos moves on only
        // once the character is known to belong to the current run of spaces or letters.
        std::size_t next = pos;
        if (is_unicode_whitespace(decode_utf8(text, next))) {
            pos = next;
            continue;
        }
        const std::size_t start = pos;
        while (pos < text.size()) {
            next = pos;
            if (is_unicode_whitespace(decode_utf8(text, next))) break;
            pos = next;
        }
        words.push_back(text.substr(start, pos - start));
    }
    return words;
}

// Gives null both when there is no type and when it is not a string, so callers test the pointer
// before comparing.
const std::string* type_of(const JsonValue& value) {
    const JsonValue* type = value.find("type");
    return type != nullptr ? type->as_string() : nullptr;
}

const std::string* string_at(const JsonValue& value, std::string_view key) {
    const JsonValue* member = value.find(key);
    return member != nullptr ? member->as_string() : nullptr;
}

// A member that is present but not a boolean gives the fallback too, just like a missing one.
bool flag_at(const JsonValue& value, std::string_view key, bool fallback) {
    const JsonValue* member = value.find(key);
    return member != nullptr && member->as_bool() != nullptr ? *member->as_bool() : fallback;
}

// An explicit null in the document means the same as leaving the member out.
bool is_null_or_missing(const JsonValue* value) { return value == nullptr || value->is_null(); }

std::string shown_type(const JsonValue& value) {
    const std::string* type = type_of(value);
    return type != nullptr ? *type : std::string("without a type");
}

constexpr std::string_view kMetaspace = "\u2581";

// A Replace normalizer of the space by U+2581.
bool is_space_to_metaspace(const JsonValue& value) {
    // The pattern must be in its "String" form. A "Regex" pattern leaves from null and is not
    // recognised, even if it would match a space.
    const std::string* type = type_of(value);
    const JsonValue* pattern = value.find("pattern");
    const std::string* from = pattern != nullptr ? string_at(*pattern, "String") : nullptr;
    const std::string* to = string_at(value, "content");
    return type && *type == "Replace" && from && *from == " " && to && *to == kMetaspace;
}

std::expected<void, InferenceError> read_normalizer(const JsonValue* value, BpeTextRules& rules) {
    using N = BpeTextRules::Normalization;
    // No normalizer is valid and leaves the default in rules.
    if (is_null_or_missing(value)) return {};
    const std::string* type = type_of(*value);
    if (type && *type == "NFC") {
        rules.normalization = N::Nfc;
        return {};
    }
    if (type && *type == "NFKC") {
        rules.normalization = N::Nfkc;
        return {};
    }
    if (is_space_to_metaspace(*value)) {
        rules.normalization = N::SpaceToMetaspace;
        return {};
    }
    // Prepend "\u2581", then the space replacement.
    if (type && *type == "Sequence") {
        const JsonValue* list = value->find("normalizers");
        const auto* items = list != nullptr ? list->as_array() : nullptr;
        // A Sequence is accepted in this one form, Prepend followed by the space replacement.
        // Other lists, even one holding a single NFC, fall through to the error below.
        if (items && items->size() == 2) {
            const std::string* first = type_of((*items)[0]);
            const std::string* prepend = string_at((*items)[0], "prepend");
            if (first && *first == "Prepend" && prepend && *prepend == kMetaspace &&
                is_space_to_metaspace((*items)[1])) {
                rules.normalization = N::SpaceToMetaspace;
                rules.prepend_metaspace = true;
                return {};
            }
        }
    }
    return std::unexpected(bpe_build_fail("unsupported BPE normalizer " + shown_type(*value)));
}

// One pre-tokenizer step: ByteLevel, a Split by a known pattern, or a Split
// by the space when spaces are already replaced (it then splits nothing).
std::expected<void, InferenceError> read_pre_step(const JsonValue& value, BpeTextRules& rules, bool& byte_level,
                                                  bool& split) {
    // byte_level and split carry over from one step of a Sequence to the next. They are what lets
    // a second splitting step be noticed and refused.
    const std::string* type = type_of(value);
    if (type && *type == "ByteLevel") {
        byte_level = true;
        rules.add_prefix_space = flag_at(value, "add_prefix_space", false);
        // ByteLevel brings its own split unless use_regex is false. So a Split by regex followed
        // by ByteLevel with use_regex false keeps the Split's pattern, while leaving use_regex out
        // makes that pair fail as two splits.
        if (flag_at(value, "use_regex", true)) {
            if (split) return std::unexpected(bpe_build_fail("unsupported BPE pre-tokenizer: two splits"));
            rules.pattern = BpeSplitPattern::Gpt2;
            split = true;
        }
        return {};
    }
    if (type && *type == "Split") {
        const JsonValue* pattern = value.find("pattern");
        const std::string* regex = pattern != nullptr ? string_at(*pattern, "Regex") : nullptr;
        const std::string* text = pattern != nullptr ? string_at(*pattern, "String") : nullptr;
        const std::string* behavior = string_at(value, "behavior");
        const bool invert = flag_at(value, "invert", false);
        // A regex is looked up among the known patterns and is not compiled. When a split was
        // already chosen, this test fails and the step ends in the error at the bottom.
        if (regex && behavior && *behavior == "Isolated" && !invert && !split) {
            if (auto known = bpe::known_split_pattern(*regex)) {
                rules.pattern = *known;
                split = true;
                return {};
            }
            return std::unexpected(bpe_build_fail("unsupported BPE pre-tokenizer pattern " + quoted_text(*regex)));
        }
        // Depends on read_normalizer having filled in rules.normalization earlier. Without that
        // replacement, a split by the space would change the result and is refused.
        if (text && *text == " " && rules.normalization == BpeTextRules::Normalization::SpaceToMetaspace) return {};
    }
    return std::unexpected(bpe_build_fail("unsupported BPE pre-tokenizer " + shown_type(value)));
}

// Accepts a single step or a Sequence of steps, applied in list order, and writes the outcome to
// rules once the steps have passed.
std::expected<void, InferenceError> read_pre_tokenizer(const JsonValue* value, BpeTextRules& rules) {
    bool byte_level = false;
    bool split = false;
    if (!is_null_or_missing(value)) {
        const std::string* type = type_of(*value);
        if (type && *type == "Sequence") {
            const JsonValue* list = value->find("pretokenizers");
            const auto* items = list != nullptr ? list->as_array() : nullptr;
            if (items == nullptr) return std::unexpected(bpe_build_fail("unsupported BPE pre-tokenizer Sequence"));
            for (const JsonValue& item : *items) {
                auto step = read_pre_step(item, rules, byte_level, split);
                if (!step) return step;
            }
        } else {
            auto step = read_pre_step(*value, rules, byte_level, split);
            if (!step) return step;
        }
    }
    rules.byte_level = byte_level;
    // Clears a pattern that rules may hold by default, so a document without a splitting step has
    // no pattern. This also covers a missing pre-tokenizer.
    if (!split) rules.pattern.reset();
    // This can be tested only after the steps have run, since any of them may turn on byte_level.
    if (byte_level && rules.normalization == BpeTextRules::Normalization::SpaceToMetaspace) {
        return std::unexpected(bpe_build_fail("unsupported BPE normalizer with a byte-level pre-tokenizer"));
    }
    return {};
}

std::expected<void, InferenceError> read_model_options(const JsonValue& model, BpeTextRules& rules) {
    // A dropout of null or 0 changes nothing and is accepted. Other values would skip merges at
    // random, and the result would no longer be repeatable.
    if (const JsonValue* dropout = model.find("dropout"); !is_null_or_missing(dropout)) {
        const double* p = dropout->as_number();
        if (p == nullptr || *p != 0.0) return std::unexpected(bpe_build_fail("unsupported BPE model option dropout"));
    }
    for (const char* key : {"continuing_subword_prefix", "end_of_word_suffix"}) {
        const JsonValue* value = model.find(key);
        if (is_null_or_missing(value)) continue;
        const std::string* text = value->as_string();
        // Null and the empty string both mean that no prefix or suffix is used. Other texts would
        // change how pieces are looked up, so they are refused.
        if (text == nullptr || !text->empty()) {
            return std::unexpected(bpe_build_fail(std::string("unsupported BPE model option ") + key));
        }
    }
    rules.byte_fallback = flag_at(model, "byte_fallback", false);
    rules.fuse_unk = flag_at(model, "fuse_unk", false);
    rules.ignore_merges = flag_at(model, "ignore_merges", false);
    return {};
}

// Post-processors that add nothing or a template's special tokens.
std::expected<void, InferenceError> check_post_processor(const JsonValue* value) {
    // Checks whether the kind is supported and takes nothing from it; from_tokenizer_json gets the
    // actual ids from parse_post_processor. A Sequence is checked member by member through
    // recursion, so nested ones work and an empty one passes.
    if (is_null_or_missing(value)) return {};
    const std::string* type = type_of(*value);
    if (type && (*type == "ByteLevel" || *type == "TemplateProcessing")) return {};
    if (type && *type == "Sequence") {
        const JsonValue* list = value->find("processors");
        const auto* items = list != nullptr ? list->as_array() : nullptr;
        if (items != nullptr) {
            for (const JsonValue& item : *items) {
                auto checked = check_post_processor(&item);
                if (!checked) return checked;
            }
            return {};
        }
    }
    return std::unexpected(bpe_build_fail("unsupported BPE post-processor " + shown_type(*value)));
}

// Added tokens are matched verbatim in the raw text; options that change
// where they match are not implemented.
std::expected<void, InferenceError> check_added_tokens(const JsonValue& document) {
    const JsonValue* list = document.find("added_tokens");
    const auto* items = list != nullptr ? list->as_array() : nullptr;
    if (items == nullptr) return {};
    for (const JsonValue& item : *items) {
        for (const char* key : {"single_word", "lstrip", "rstrip"}) {
            // A flag that is missing or false is fine. The first one set to true stops the load,
            // and the message names the option and the token.
            if (flag_at(item, key, false)) {
                const std::string* content = string_at(item, "content");
                return std::unexpected(bpe_build_fail(std::string("unsupported added token option ") + key + " for " +
                                            quoted_text(content ? *content : "")));
            }
        }
    }
    return {};
}

// Accepts both spellings of a merge, the string "t h" and the pair ["t", "h"]. The pair form can
// also hold operands that contain spaces. An entry's index becomes its rank, so a malformed entry
// fails the load instead of being dropped, which would shift the ranks after it.
std::expected<MergeList, InferenceError> read_json_merges(const JsonValue& value) {
    const auto* entries = value.as_array();
    if (entries == nullptr) return std::unexpected(bpe_build_fail("expected tokenizer.json model.merges array"));
    MergeList merges;
    merges.reserve(entries->size());
    for (const JsonValue& entry : *entries) {
        if (const auto* text = entry.as_string()) {
            const auto words = first_two_words(*text);
            if (words.size() < 2) return std::unexpected(bpe_build_fail("invalid merge entry " + quoted_text(*text)));
            merges.emplace_back(words[0], words[1]);
        } else if (const auto* pair = entry.as_array(); pair != nullptr && pair->size() == 2) {
            const auto* left = (*pair)[0].as_string();
            if (left == nullptr) return std::unexpected(bpe_build_fail("invalid merge left operand"));
            const auto* right = (*pair)[1].as_string();
            if (right == nullptr) return std::unexpected(bpe_build_fail("invalid merge right operand"));
            merges.emplace_back(*left, *right);
        } else {
            return std::unexpected(bpe_build_fail("unsupported tokenizer.json merge entry"));
        }
    }
    return merges;
}

// Builds the tables in an order that matters: special tokens must be complete before the padding
// search and before the prefix tree is made from them. Text rules keep their defaults here, and
// from_tokenizer_json sets them afterwards.
std::expected<std::shared_ptr<BpeTokenizer::Tables>, InferenceError> build_tables(const TokenMap& vocab,
                                                                                  const MergeList& merges,
                                                                                  const TokenMap& added_tokens,
                                                                                  bool well_known_specials) {
    auto ids = build_id_table(vocab);
    if (!ids) return std::unexpected(std::move(ids.error()));
    auto t = std::make_shared<BpeTokenizer::Tables>();
    t->id_to_token = std::move(*ids);
    t->vocab = vocab;
    // Merges whose operands or result the vocabulary lacks can never apply.
    for (std::size_t rank = 0; rank < merges.size(); ++rank) {
        const auto& [left, right] = merges[rank];
        const auto l = vocab.find(left);
        const auto r = vocab.find(right);
        const auto m = vocab.find(left + right);
        if (l == vocab.end() || r == vocab.end() || m == vocab.end()) continue;
        // The rank is the index in the full list, so skipped merges leave gaps and do not change
        // the priority of the rest. If merges[5] is "t" and "h" and all three texts are known, the
        // ids of "t" and "h" map to rank 5 and the id of "th".
        t->merges.insert(l->second, r->second, {static_cast<std::uint32_t>(rank), m->second});
    }
    for (unsigned b = 0; b < 256; ++b) {
        std::string level;
        append_utf8(level, bpe::byte_to_unicode_table()[b]);
        if (const auto it = vocab.find(level); it != vocab.end()) t->byte_level_ids[b] = it->second;
    }
    // A direct table from a character below 0x10000 to its id, which avoids hashing a string for
    // one-character tokens. UINT32_MAX marks a character without a token.
    t->char_ids.assign(0x10000, UINT32_MAX);
    for (const auto& [text, id] : vocab) {
        std::size_t pos = 0;
        if (text.empty()) continue;
        const char32_t c = decode_utf8(text, pos);
        // The position reaches the end only if the text is one character: "é" fills slot 0xE9,
        // while "th" stops at 1 of 2 bytes and is skipped. U+FFFD is accepted only when the text
        // really is that character, so bytes that merely decode to it do not claim its slot.
        if (pos == text.size() && c < 0x10000 && (c != 0xFFFD || text == "\uFFFD")) t->char_ids[c] = id;
    }
    t->special_tokens = added_tokens;
    if (well_known_specials && !vocab.empty()) {
        for (std::string_view text : kWellKnownSpecials) {
            // emplace leaves an existing entry alone, so an added token keeps its own id when the
            // vocabulary has the same text.
            if (const auto it = vocab.find(text); it != vocab.end()) t->special_tokens.emplace(text, it->second);
        }
    }
    // Looks for a padding name in the vocabulary, then among the special tokens, and then settles
    // for an end-of-text token. If none is found the id is 0, so pad_id() gives a value even
    // without a padding token.
    std::optional<std::uint32_t> pad = first_known_token_id(vocab, {"<|pad|>", "<pad>", "[PAD]"});
    if (!pad && !t->special_tokens.empty()) pad = first_known_token_id(t->special_tokens, {"<|pad|>", "<pad>"});
    if (!pad) pad = first_known_token_id(vocab, {"<|endoftext|>", "</s>"});
    t->pad_id = pad.value_or(0);
    // Chosen by name and left empty when no name matches. from_tokenizer_json may replace both
    // this and eos_id with what the document declares.
    t->unk_id = first_known_token_id(vocab, {"<unk>", "[UNK]"});
    t->eos_id = first_known_token_id(vocab, {"<eos>", "</s>", "<|endoftext|>"});
    // Builds a prefix tree over the bytes of the special tokens for special_at to walk. Texts with
    // a common start share nodes: "<|im_start|>" and "<|im_end|>" part after "<|im_".
    for (const auto& [text, id] : t->special_tokens) {
        std::uint32_t node = 0;
        for (const char c : text) {
            // Packs the parent node and the next byte into one key: node 3 with '|' (0x7C) gives
            // 0x37C. The cast to unsigned char keeps bytes of 0x80 and above from spilling into
            // the node's bits.
            const std::uint64_t key = (static_cast<std::uint64_t>(node) << 8) | static_cast<unsigned char>(c);
            auto [it, inserted] =
                t->special_children.try_emplace(key, static_cast<std::uint32_t>(t->special_end.size()));
            // A new node is numbered by the size of special_end, so its slot must be added right
            // here. Otherwise the next node would get the same number.
            if (inserted) t->special_end.emplace_back();
            node = it->second;
        }
        if (node != 0) t->special_end[node] = id;  // an empty text never matches
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned b = 0; b < 256; ++b) {
        // Byte tokens are spelled with two upper-case hex digits: byte 10 gives "<0x0A>". The
        // lookup is exact, so other spellings are not found.
        const std::string name = std::string("<0x") + kHex[b >> 4] + kHex[b & 15] + ">";
        if (const auto it = vocab.find(name); it != vocab.end()) t->byte_ids[b] = it->second;
    }
    return t;
}

// Reads both files before either is parsed.
std::expected<std::pair<std::string, std::string>, InferenceError> read_pair(const std::filesystem::path& first,
                                                                             const std::filesystem::path& second) {
    // If neither file can be read, the error is the one for the first path.
    auto a = read_text_file(first);
    if (!a) return std::unexpected(std::move(a.error()));
    auto b = read_text_file(second);
    if (!b) return std::unexpected(std::move(b.error()));
    return std::pair{std::move(*a), std::move(*b)};
}

}  // namespace

// Reads one merge per line, and the rank is the position among the lines kept. "#version: 0.2", "t
// h", an empty line and "th e" give "t h" rank 0 and "th e" rank 1. Lines with fewer than two
// words are dropped without an error, unlike in read_json_merges.
MergeList parse_merges_txt(std::string_view text) {
    MergeList merges;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = trim_unicode_whitespace(text.substr(pos, end - pos));
        // After a last line without a newline this goes one past the end of the text, which ends
        // the loop.
        pos = end + 1;
        // Tests for "#version" and not just "#", because a merge may itself begin with that
        // character, as in "# #". The trimming above has already removed the carriage return of a
        // CRLF file.
        if (line.empty() || line.starts_with("#version")) continue;
        const auto words = first_two_words(line);
        if (words.size() == 2) merges.emplace_back(words[0], words[1]);
    }
    return merges;
}

std::expected<BpeTextRules, InferenceError> bpe_text_rules(const JsonValue& document) {
    BpeTextRules rules;
    // The normalizer has to be read first, because the pre-tokenizer checks depend on the
    // normalization it chose.
    if (auto r = read_normalizer(document.find("normalizer"), rules); !r) return std::unexpected(r.error());
    if (auto r = read_pre_tokenizer(document.find("pre_tokenizer"), rules); !r) return std::unexpected(r.error());
    if (const JsonValue* model = document.find("model")) {
        if (auto r = read_model_options(*model, rules); !r) return std::unexpected(r.error());
    }
    return rules;
}

// Finds the longest special token that starts at the first byte of text and gives its length in
// bytes and its id. It does not search further along, so the caller passes the rest of the text
// for each position it wants to try.
std::optional<std::pair<std::size_t, std::uint32_t>> BpeTokenizer::Tables::special_at(std::string_view text) const {
    std::optional<std::pair<std::size_t, std::uint32_t>> best;
    std::uint32_t node = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::uint64_t key = (static_cast<std::uint64_t>(node) << 8) | static_cast<unsigned char>(text[i]);
        const auto it = special_children.find(key);
        if (it == special_children.end()) break;
        node = it->second;
        // Records a match and keeps walking, since a longer token may follow. With "<a>" and
        // "<a><b>" as special tokens, "<a><b>x" gives length 6, while "<a><c" stops at 'c' and
        // falls back to length 3.
        if (special_end[node]) best = std::pair{i + 1, *special_end[node]};
    }
    return best;
}

const std::array<char32_t, 256>& byte_to_unicode_table() { return bpe::byte_to_unicode_table(); }

// Holds the tables through a pointer to const, so nothing can change them through a tokenizer once
// it exists.
BpeTokenizer::BpeTokenizer(Key, std::shared_ptr<const Tables> tables, std::size_t max_seq_len)
    : tables_(std::move(tables)), max_seq_len_(max_seq_len) {}

BpeTokenizer::~BpeTokenizer() = default;

// For sources that carry no settings of their own: the text rules stay at their defaults, and
// well-known special texts in the vocabulary are used as special tokens.
BpeTokenizer::Result BpeTokenizer::build(const TokenMap& vocab, const MergeList& merges, const TokenMap& added_tokens) {
    auto tables = build_tables(vocab, merges, added_tokens, true);
    if (!tables) return std::unexpected(std::move(tables.error()));
    return std::make_shared<BpeTokenizer>(Key{}, std::move(*tables), kDefaultMaxSeqLen);
}

BpeTokenizer::Result BpeTokenizer::from_tokenizer_json(std::string_view text) {
    auto document = parse_tokenizer_json(text);
    if (!document) return std::unexpected(std::move(document.error()));
    return from_tokenizer_json(*document);
}

BpeTokenizer::Result BpeTokenizer::from_tokenizer_json(const JsonValue& document) {
    // Each level is checked to be an object before a member is looked up, so a document that is,
    // say, an array ends in the error about the model type.
    const JsonValue* model = document.as_object() != nullptr ? document.find("model") : nullptr;
    const JsonValue* type = model != nullptr && model->as_object() != nullptr ? model->find("type") : nullptr;
    const std::string* type_text = type != nullptr ? type->as_string() : nullptr;
    if (type_text == nullptr || *type_text != "BPE") {
        return std::unexpected(bpe_build_fail("expected BPE tokenizer.json model type, found " +
                                              quoted_text(type_text ? *type_text : "")));
    }
    const JsonValue* vocab_value = model->find("vocab");
    if (vocab_value == nullptr) return std::unexpected(bpe_build_fail("tokenizer.json missing model.vocab"));
    auto vocab = parse_vocab_object(*vocab_value);
    if (!vocab) return std::unexpected(std::move(vocab.error()));
    const JsonValue* merges_value = model->find("merges");
    if (merges_value == nullptr) return std::unexpected(bpe_build_fail("tokenizer.json missing model.merges"));
    auto merges = read_json_merges(*merges_value);
    if (!merges) return std::unexpected(std::move(merges.error()));

    // The settings are checked before build_tables runs, so an unsupported document fails without
    // the cost of building tables.
    auto rules = bpe_text_rules(document);
    if (!rules) return std::unexpected(std::move(rules.error()));
    if (auto checked = check_post_processor(document.find("post_processor")); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    if (auto checked = check_added_tokens(document); !checked) return std::unexpected(std::move(checked.error()));

    // Passes false because the document lists its special tokens itself. A text like "<pad>" that
    // is just in the vocabulary stays an ordinary token.
    auto tables = build_tables(*vocab, *merges, parse_added_tokens(document), false);
    if (!tables) return std::unexpected(std::move(tables.error()));
    // The tables are still writable here. The changes below must be finished before the
    // constructor takes them as const.
    Tables& t = **tables;
    t.rules = *rules;
    if (const JsonValue* unk = lookup_unk_token(document); unk != nullptr && unk->as_string() != nullptr) {
        const auto it = t.vocab.find(*unk->as_string());
        // A declared unknown token overrides the one guessed by name. If the vocabulary lacks it,
        // the id is cleared instead of keeping the guess. Without a declaration the guess stays.
        t.unk_id = it != t.vocab.end() ? std::optional(it->second) : std::nullopt;
    }
    const PostProcessorSpecials post = parse_post_processor(document);
    // A suffix in the template turns on the end token. If its id could not be determined, the
    // eos_id found by name in build_tables is kept.
    if (post.suffix_slot) {
        t.append_eos = true;
        if (post.suffix_id) t.eos_id = post.suffix_id;
    }
    // Needs the id as well as the slot, because build_tables sets no start token by name that
    // could be used in its place.
    if (post.prefix_slot && post.prefix_id) {
        t.prepend_bos = true;
        t.bos_id = post.prefix_id;
    }
    return std::make_shared<BpeTokenizer>(Key{}, std::move(*tables), kDefaultMaxSeqLen);
}

// Reads a JSON vocabulary and a text merge list. Neither file lists added tokens, so an empty map
// is passed and build() finds the special tokens by name.
BpeTokenizer::Result BpeTokenizer::from_vocab_json(const std::filesystem::path& vocab_path,
                                                   const std::filesystem::path& merges_path) {
    auto files = read_pair(vocab_path, merges_path);
    if (!files) return std::unexpected(std::move(files.error()));
    auto document = parse_tokenizer_json(files->first);
    if (!document) return std::unexpected(std::move(document.error()));
    auto vocab = parse_vocab_object(*document);
    if (!vocab) return std::unexpected(std::move(vocab.error()));
    return build(*vocab, parse_merges_txt(files->second), {});
}

// Differs from from_vocab_json in the vocabulary format alone. parse_vocab_lines reports no error
// of its own, so a problem with the entries can first show up in build().
BpeTokenizer::Result BpeTokenizer::from_vocab_txt(const std::filesystem::path& vocab_path,
                                                  const std::filesystem::path& merges_path) {
    auto files = read_pair(vocab_path, merges_path);
    if (!files) return std::unexpected(std::move(files.error()));
    return build(parse_vocab_lines(files->first), parse_merges_txt(files->second), {});
}

// Makes a new tokenizer on the same tables, so it costs no copy of the vocabulary, and this one
// keeps its own limit.
std::shared_ptr<BpeTokenizer> BpeTokenizer::with_max_seq_len(std::size_t max_seq_len) const {
    return std::make_shared<BpeTokenizer>(Key{}, tables_, max_seq_len);
}

std::uint32_t BpeTokenizer::pad_id() const { return tables_->pad_id; }
std::optional<std::uint32_t> BpeTokenizer::unk_id() const { return tables_->unk_id; }
std::optional<std::uint32_t> BpeTokenizer::eos_id() const { return tables_->eos_id; }
bool BpeTokenizer::append_eos() const { return tables_->append_eos; }
// Refers into the tables, as special_tokens() does, so the reference must not be used after the
// last tokenizer sharing them is gone.
const BpeTextRules& BpeTokenizer::text_rules() const { return tables_->rules; }
const TokenMap& BpeTokenizer::special_tokens() const { return tables_->special_tokens; }
// Counts the slots of the id table, not the entries of the vocabulary map.
std::size_t BpeTokenizer::vocab_size() const { return tables_->id_to_token.size(); }

// The result is empty when either text is unknown and when the two have no merge. That includes a
// listed merge that build_tables left out because its joined text is not in the vocabulary. A
// lower rank means an earlier place in the merge list.
std::optional<std::uint32_t> BpeTokenizer::merge_rank(std::string_view left, std::string_view right) const {
    const auto l = tables_->vocab.find(left);
    const auto r = tables_->vocab.find(right);
    if (l == tables_->vocab.end() || r == tables_->vocab.end()) return std::nullopt;
    const bpe::MergeResult* m = tables_->merges.find(l->second, r->second);
    return m ? std::optional(m->rank) : std::nullopt;
}

}  // namespace vantu
