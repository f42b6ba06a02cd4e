// Unigram tokenizer from a tokenizer.json document, and the normalizer
// steps such documents use.
#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <cmath>
#include <limits>
#include <memory>

#include "unigram_tokenizer_data.hpp"
#include "vantu/inference/tokenizer_files.hpp"
#include "vantu/inference/unigram_tokenizer.hpp"
#include "vantu/types/text.hpp"

namespace vantu {

namespace {

using Step = UnigramJsonText::Step;

// The unexpected wrapper converts to an expected of whatever value type the caller returns, so one
// helper serves all the readers below.
std::unexpected<InferenceError> unigram_json_fail(std::string message) {
    return std::unexpected(InferenceError::tokenizer(std::move(message)));
}

// `model.unk_id`: a non-negative whole number, saturated to 64 bits, then
// its low 32 bits.
std::optional<std::uint32_t> explicit_unk_id(const JsonValue& model) {
    const JsonValue* value = model.find("unk_id");
    const double* number = value ? value->as_number() : nullptr;
    if (!number || *number < 0 || std::floor(*number) != *number) return std::nullopt;
    // The range test comes before the cast because converting a double that doesn't fit in 64 bits
    // is undefined behaviour. NaN never gets here, since it differs from its own floor.
    const std::uint64_t wide = *number >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                                                 : static_cast<std::uint64_t>(*number);
    return static_cast<std::uint32_t>(wide);
}

// Null both when the member is missing and when it isn't a string, so callers test the pointer
// before comparing.
const std::string* json_type(const JsonValue& value) {
    const JsonValue* type = value.find("type");
    return type ? type->as_string() : nullptr;
}

const std::string* json_text(const JsonValue& value, std::string_view key) {
    const JsonValue* member = value.find(key);
    return member ? member->as_string() : nullptr;
}

// A member of the wrong type counts as missing and gives the fallback rather than an error.
bool json_flag(const JsonValue& value, std::string_view key, bool fallback) {
    const JsonValue* member = value.find(key);
    return member && member->as_bool() ? *member->as_bool() : fallback;
}

// Meant for the end of an error message, so a missing type reads as "unsupported Unigram
// normalizer without a type".
std::string type_name(const JsonValue& value) {
    const std::string* type = json_type(value);
    return type ? *type : std::string("without a type");
}

// Collects six bits per character and emits a byte whenever eight are waiting. For "TWE=" the
// values 19, 22 and 4 give 18 bits: the bytes "Ma", with the last two bits dropped. Decoding stops
// at the first '='; a character outside the alphabet before it, including a line break, makes the
// whole text invalid. Empty input gives an empty string, not a failure.
std::optional<std::string> decode_base64(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const char c : text) {
        if (c == '=') break;
        const int v = value(c);
        if (v < 0) return std::nullopt;
        // Bytes already emitted are not cleared; they shift out of the unsigned 32-bit buffer, and
        // the 0xFF mask below hides what remains of them.
        buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return out;
}

// Appends the steps for one normalizer object to `steps`, in the order they must run. An unknown
// normalizer is refused instead of skipped, because leaving a step out would change the tokens.
// After a failure `steps` may hold part of the list, and the caller drops it.
std::expected<void, InferenceError> read_step(const JsonValue& value, std::vector<Step>& steps) {
    const std::string* type = json_type(value);
    const std::string name = type ? *type : std::string();
    if (name == "Sequence") {
        const JsonValue* list = value.find("normalizers");
        const auto* items = list ? list->as_array() : nullptr;
        if (!items) return unigram_json_fail("unsupported Unigram normalizer Sequence");
        // Recursion flattens nested Sequences into one list in document order; an empty Sequence
        // adds nothing.
        for (const JsonValue& item : *items) {
            if (auto read = read_step(item, steps); !read) return read;
        }
        return {};
    }
    const std::pair<std::string_view, Step::Kind> forms[] = {
        {"NFD", Step::Kind::Nfd}, {"NFKD", Step::Kind::Nfkd}, {"NFC", Step::Kind::Nfc}, {"NFKC", Step::Kind::Nfkc}};
    for (const auto& [form, kind] : forms) {
        if (name == form) {
            steps.push_back({kind, {}, {}});
            return {};
        }
    }
    if (name == "StripAccents") {
        steps.push_back({Step::Kind::StripAccents, {}, {}});
        return {};
    }
    if (name == "Lowercase") {
        steps.push_back({Step::Kind::Lowercase, {}, {}});
        return {};
    }
    if (name == "Replace") {
        const JsonValue* pattern = value.find("pattern");
        const std::string* content = json_text(value, "content");
        const std::string* text = pattern ? json_text(*pattern, "String") : nullptr;
        const std::string* regex = pattern ? json_text(*pattern, "Regex") : nullptr;
        // The search text must not be empty: replace_all would find it at the same position
        // forever and never advance.
        if (content && text && !text->empty()) {
            steps.push_back({Step::Kind::Replace, *text, *content});
            return {};
        }
        // No regular expressions are run here. This one pattern, two or more spaces, has a
        // hand-written equivalent in collapse_spaces; any other is an error.
        if (content && regex && *regex == " {2,}") {
            steps.push_back({Step::Kind::CollapseSpaces, {}, *content});
            return {};
        }
        return unigram_json_fail("unsupported Unigram normalizer Replace pattern");
    }
    if (name == "Precompiled") {
        const std::string* encoded = json_text(value, "precompiled_charsmap");
        auto blob = encoded ? decode_base64(*encoded) : std::nullopt;
        if (!blob) return unigram_json_fail("invalid Precompiled normalizer charsmap");
        // The decoded map travels in the step's `from` member. Its position among the Precompiled
        // steps later selects the matching entry of json_charsmaps.
        steps.push_back({Step::Kind::Precompiled, std::move(*blob), {}});
        return {};
    }
    return unigram_json_fail("unsupported Unigram normalizer " + type_name(value));
}

// Fills the Metaspace settings, keeping the preset replacement if the document gives none. A
// prepend_scheme string takes precedence over add_prefix_space; with neither present the result is
// Always, because the flag falls back to true.
std::expected<void, InferenceError> read_metaspace(const JsonValue& value, UnigramJsonText& text) {
    if (const std::string* replacement = json_text(value, "replacement")) text.replacement = *replacement;
    if (const std::string* scheme = json_text(value, "prepend_scheme")) {
        if (*scheme == "always") {
            text.prepend = UnigramJsonText::Prepend::Always;
        } else if (*scheme == "first") {
            text.prepend = UnigramJsonText::Prepend::First;
        } else if (*scheme == "never") {
            text.prepend = UnigramJsonText::Prepend::Never;
        } else {
            return unigram_json_fail("unsupported Metaspace prepend_scheme " + *scheme);
        }
    } else {
        text.prepend = json_flag(value, "add_prefix_space", true) ? UnigramJsonText::Prepend::Always
                                                                  : UnigramJsonText::Prepend::Never;
    }
    text.split = json_flag(value, "split", true);
    return {};
}

// Accepts no pre-tokenizer, a Metaspace alone, or exactly WhitespaceSplit followed by Metaspace.
// The same pair in reverse order, or with a third element, is an error.
std::expected<void, InferenceError> read_pre_tokenizer(const JsonValue* value, UnigramJsonText& text) {
    if (!value || value->is_null()) {
        text.metaspace = false;
        return {};
    }
    const std::string* type = json_type(*value);
    if (type && *type == "Metaspace") return read_metaspace(*value, text);
    if (type && *type == "Sequence") {
        const JsonValue* list = value->find("pretokenizers");
        const auto* items = list ? list->as_array() : nullptr;
        if (items && items->size() == 2) {
            const std::string* first = json_type((*items)[0]);
            const std::string* second = json_type((*items)[1]);
            if (first && *first == "WhitespaceSplit" && second && *second == "Metaspace") {
                text.whitespace_split = true;
                return read_metaspace((*items)[1], text);
            }
        }
    }
    return unigram_json_fail("unsupported Unigram pre-tokenizer " + type_name(*value));
}

// Checks only the kind of post-processor; the special tokens it adds are read by
// parse_post_processor in sentencepiece_from_tokenizer_json.
std::expected<void, InferenceError> check_post_processor(const JsonValue* value) {
    if (!value || value->is_null()) return {};
    const std::string* type = json_type(*value);
    if (type && *type == "TemplateProcessing") return {};
    return unigram_json_fail("unsupported Unigram post-processor " + type_name(*value));
}

// Fails the load when an added token switches on one of three matching options, instead of
// ignoring the option and matching the token differently. An option that is absent or false
// passes, as does a document with no added_tokens array.
std::expected<void, InferenceError> check_added_tokens(const JsonValue& root) {
    const JsonValue* list = root.find("added_tokens");
    const auto* items = list ? list->as_array() : nullptr;
    if (!items) return {};
    for (const JsonValue& item : *items) {
        for (const char* key : {"single_word", "lstrip", "rstrip"}) {
            if (json_flag(item, key, false)) {
                const std::string* content = json_text(item, "content");
                return unigram_json_fail(std::string("unsupported added token option ") + key + " for " +
                                         quoted_text(content ? *content : ""));
            }
        }
    }
    return {};
}

// The full lower-case mapping of each code point on its own.
void lowercase_text(std::string_view text, std::string& out) {
    out.clear();
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const auto b = static_cast<unsigned char>(text[pos]);
        // ASCII needs no table: 'A' is 65 and becomes 97. Other bytes below 0x80 are copied
        // unchanged.
        if (b < 0x80) {
            out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
            ++pos;
            continue;
        }
        const char32_t c = decode_utf8(text, pos);
        icu::UnicodeString s(static_cast<UChar32>(c));
        // The root locale keeps the result independent of the process's language settings. With
        // only one code point in the string, rules that look at neighbours can't apply, so a
        // capital sigma at the end of a word becomes the ordinary small sigma, not the final form.
        s.toLower(icu::Locale::getRoot());
        // One code point can lower-case to several: U+0130 becomes 'i' followed by U+0307, and
        // both are appended. The index counts UTF-16 units, so a code point above U+FFFF advances
        // it by two.
        for (std::int32_t i = 0; i < s.length();) {
            const UChar32 l = s.char32At(i);
            append_utf8(out, static_cast<char32_t>(l));
            i += U16_LENGTH(l);
        }
    }
}

// Drops code points of the Unicode mark categories and keeps the rest. A precomposed U+00E9 is a
// letter and stays; only after a decomposing step such as NFD has split it into 'e' and U+0301 is
// the accent removed, so the order of steps matters.
void strip_marks(std::string_view text, std::string& out) {
    out.clear();
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        const char32_t c = decode_utf8(text, pos);
        if (c >= 0x80 && (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0) continue;
        // Copies the source bytes instead of re-encoding `c`, which leaves kept text byte for byte
        // as it was.
        out.append(text.substr(start, pos - start));
    }
}

void unicode_normal_form(std::string_view text, Step::Kind kind, std::string& out) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = nullptr;
    switch (kind) {
        case Step::Kind::Nfd: n = icu::Normalizer2::getNFDInstance(status); break;
        case Step::Kind::Nfkd: n = icu::Normalizer2::getNFKDInstance(status); break;
        case Step::Kind::Nfc: n = icu::Normalizer2::getNFCInstance(status); break;
        // Stands for NFKC alone, because apply_unigram_json_normalizer sends the non-form kinds to
        // their own functions.
        default: n = icu::Normalizer2::getNFKCInstance(status); break;
    }
    out.clear();
    const icu::StringPiece piece(text.data(), static_cast<std::int32_t>(text.size()));
    // Text already in the wanted form is copied without running the normalizer.
    if (U_SUCCESS(status) && n->isNormalizedUTF8(piece, status) && U_SUCCESS(status)) {
        out.assign(text);
        return;
    }
    status = U_ZERO_ERROR;
    icu::StringByteSink<std::string> sink(&out, static_cast<std::int32_t>(text.size()));
    n->normalizeUTF8(0, piece, sink, nullptr, status);
    // If normalization fails, the input passes through unchanged, replacing whatever part the sink
    // had already written.
    if (U_FAILURE(status)) out.assign(text);
}

// Replaces matches from left to right without overlap and never searches the inserted text again:
// "aaa" with "aa" replaced by "b" gives "ba". `from` must not be empty, which read_step ensures.
void replace_all(std::string_view text, std::string_view from, std::string_view to, std::string& out) {
    out.clear();
    std::size_t pos = 0;
    for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, pos)) {
        out.append(text.substr(pos, at - pos));
        out.append(to);
        pos = at + from.size();
    }
    out.append(text.substr(pos));
}

void collapse_spaces(std::string_view text, std::string_view to, std::string& out) {
    out.clear();
    for (std::size_t pos = 0; pos < text.size();) {
        // Only a run of at least two spaces is replaced, by one copy of `to`; a single space is
        // kept. With "_" as `to`, "a  b c" becomes "a_b c".
        if (text[pos] == ' ' && pos + 1 < text.size() && text[pos + 1] == ' ') {
            while (pos < text.size() && text[pos] == ' ') ++pos;
            out.append(to);
            continue;
        }
        out += text[pos++];
    }
}

// The character map applied grapheme by grapheme: a grapheme of fewer than
// six bytes that starts with a rule is replaced whole by the shortest such
// rule; otherwise each character is replaced by its rule, if it has one.
void apply_precompiled(const PrecompiledCharsmap& map, std::string_view text, std::string& out) {
    out.clear();
    out.reserve(text.size());
    auto per_char = [&](std::string_view grapheme) {
        for (std::size_t pos = 0; pos < grapheme.size();) {
            const std::size_t start = pos;
            decode_utf8(grapheme, pos);
            const std::string_view ch = grapheme.substr(start, pos - start);
            const auto rule = map.shortest_prefix(ch);
            out.append(rule ? rule->replacement : ch);
        }
    };
    UErrorCode status = U_ZERO_ERROR;
    // Kept per thread because a break iterator holds the text and position it is working on and
    // can't be shared between threads. It is created once, so if creation fails the pointer stays
    // null for that thread, and later calls, whose own status starts out clean, rely on the null
    // test below.
    thread_local std::unique_ptr<icu::BreakIterator> graphemes(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Opening the text as UTF-8 makes the iterator's boundaries byte offsets, so they can index
    // `text` directly.
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status);
    if (U_FAILURE(status) || !graphemes) {
        if (ut) utext_close(ut);
        // Without grapheme boundaries the text is still mapped, but character by character, so a
        // rule that spans several characters has no effect.
        per_char(text);
        return;
    }
    graphemes->setText(ut, status);
    std::int32_t start = graphemes->first();
    for (std::int32_t end = graphemes->next(); end != icu::BreakIterator::DONE; start = end, end = graphemes->next()) {
        const std::string_view grapheme =
            text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
        if (grapheme.size() < 6) {
            if (const auto rule = map.shortest_prefix(grapheme)) {
                out.append(rule->replacement);
                continue;
            }
        }
        per_char(grapheme);
    }
    // The iterator outlives this call but the text doesn't; the next call must set a new text
    // before moving the iterator, as the code above does.
    utext_close(ut);
}

}  // namespace

// Runs the normalizer steps in order, each reading the previous result from `scratch` and writing
// to `out`. With no steps `out` is a plain copy of the text. `data.json` must be set.
void apply_unigram_json_normalizer(const SentencePieceTokenizer::Data& data, std::string_view text, std::string& out) {
    thread_local std::string scratch;
    out.assign(text);
    // Counts only Precompiled steps. For Precompiled, Lowercase, Precompiled the maps used are 0
    // and 1, so json_charsmaps must hold one map per such step in the same order.
    std::size_t charsmap = 0;
    for (const Step& step : data.json->normalizer) {
        // After the swap `out` holds stale text from an earlier step or call, so each step
        // function has to clear it before writing. Swapping avoids a copy and keeps the capacity
        // of both buffers.
        scratch.swap(out);
        switch (step.kind) {
            case Step::Kind::Replace: replace_all(scratch, step.from, step.to, out); break;
            case Step::Kind::CollapseSpaces: collapse_spaces(scratch, step.to, out); break;
            case Step::Kind::StripAccents: strip_marks(scratch, out); break;
            case Step::Kind::Lowercase: lowercase_text(scratch, out); break;
            case Step::Kind::Precompiled: apply_precompiled(data.json_charsmaps[charsmap++], scratch, out); break;
            default: unicode_normal_form(scratch, step.kind, out); break;
        }
    }
}

// Builds the model in three stages: the vocabulary with its ids, then the special tokens, then the
// text settings. Any malformed or unsupported part returns an error before
// sentencepiece_from_model is called, so no partly configured tokenizer comes out.
std::expected<SentencePieceTokenizerPtr, InferenceError> sentencepiece_from_tokenizer_json(std::string_view document) {
    auto root = parse_tokenizer_json(document);
    if (!root) return std::unexpected(root.error());
    const JsonValue* model = root->find("model");
    const JsonValue* type = model ? model->find("type") : nullptr;
    const std::string* type_name_text = type ? type->as_string() : nullptr;
    if (!type_name_text || (*type_name_text != "Unigram" && *type_name_text != "SentencePieceUnigram"))
        return unigram_json_fail("expected Unigram tokenizer.json model type, found " +
                                 (type_name_text ? *type_name_text : std::string()));

    const JsonValue* vocab_value = model->find("vocab");
    const JsonValue::Array* vocab = vocab_value ? vocab_value->as_array() : nullptr;
    if (!vocab) return unigram_json_fail("tokenizer.json missing model.vocab");

    SentencePieceModel result;
    UnigramJsonText text;
    result.pieces.reserve(vocab->size());
    text.scores.reserve(vocab->size());
    TokenMap ids;
    for (const JsonValue& entry : *vocab) {
        const JsonValue::Array* pair = entry.as_array();
        if (!pair) return unigram_json_fail("invalid SentencePiece vocab entry");
        // Elements after the first two are ignored.
        if (pair->size() < 2) return unigram_json_fail("invalid SentencePiece vocab entry length");
        const std::string* piece = (*pair)[0].as_string();
        if (!piece) return unigram_json_fail("invalid SentencePiece piece string");
        const double* score = (*pair)[1].as_number();
        if (!score) return unigram_json_fail("invalid SentencePiece score");
        // Must run before the push_back below, while the size still equals the new piece's id. For
        // a duplicate piece the later id wins in the map, but both entries stay in `pieces` so
        // that the ids after them don't shift.
        ids.insert_or_assign(*piece, static_cast<std::uint32_t>(result.pieces.size()));
        result.pieces.push_back({*piece, static_cast<float>(*score), SentencePieceType::Normal});
        // The score is also kept as a double, at the same index, because the piece itself stores
        // it only as a float.
        text.scores.push_back(*score);
    }

    result.unk_id = explicit_unk_id(*model);
    // The name "<unk>" is looked up only when the model gives no usable unk_id.
    if (!result.unk_id) result.unk_id = first_known_token_id(ids, {"<unk>"});
    result.bos_id = first_known_token_id(ids, {"<bos>", "<s>"});
    result.eos_id = first_known_token_id(ids, {"<eos>", "</s>"});
    result.pad_id = first_known_token_id(ids, {"<pad>"});
    result.byte_fallback = json_flag(*model, "byte_fallback", false);

    // Ids from the post-processor override those found by name. Whether the tokens are added at
    // all depends only on its slots, so a vocabulary with "<s>" but no such slot has a bos_id and
    // add_bos off.
    const PostProcessorSpecials specials = parse_post_processor(*root);
    if (specials.prefix_id) result.bos_id = specials.prefix_id;
    if (specials.suffix_id) result.eos_id = specials.suffix_id;
    result.add_bos = specials.prefix_slot;
    result.add_eos = specials.suffix_slot;

    // An explicit null means the same as a missing normalizer: the step list stays empty.
    if (const JsonValue* normalizer = root->find("normalizer"); normalizer && !normalizer->is_null()) {
        if (auto read = read_step(*normalizer, text.normalizer); !read) return std::unexpected(read.error());
    }
    if (auto read = read_pre_tokenizer(root->find("pre_tokenizer"), text); !read) {
        return std::unexpected(read.error());
    }
    // The ids were read above without looking at the post-processor's kind; failing here keeps
    // those of an unsupported kind from being used.
    if (auto checked = check_post_processor(root->find("post_processor")); !checked) {
        return std::unexpected(checked.error());
    }
    if (auto checked = check_added_tokens(*root); !checked) return std::unexpected(checked.error());
    text.added = parse_added_tokens(*root);
    // Moved only now, after the readers above have finished writing to `text`.
    result.json = std::move(text);
    return sentencepiece_from_model(std::move(result));
}

}  // namespace vantu
