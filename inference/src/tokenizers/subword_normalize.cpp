/*
 * Normalises text for WordPiece one code point at a time, using ICU for character classes,
 * decomposition and case. A code point's result depends on nothing but itself and the options,
 * which is why results can be stored in a table and simply appended. The first call with a given
 * set of options builds the table for the Basic Multilingual Plane; later calls from any thread
 * read it unchanged.
 */
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <memory>
#include <mutex>

#include "vantu/types/text.hpp"
#include "subword_internal.hpp"

namespace vantu {

namespace {

bool is_chinese_char(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
           (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool is_bert_whitespace(char32_t c) {
    // The property also covers spaces beyond ASCII, such as U+3000.
    return c == '\t' || c == '\n' || c == '\r' || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

// Control, format, unassigned, private-use and surrogate code points (tab,
// line feed and carriage return count as white space instead).
bool is_bert_control(char32_t c) {
    if (c == '\t' || c == '\n' || c == '\r') return false;
    const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
    return (mask & (U_GC_CC_MASK | U_GC_CF_MASK | U_GC_CN_MASK | U_GC_CO_MASK | U_GC_CS_MASK)) != 0;
}

bool is_bert_punctuation(char32_t c) {
    // The ASCII ranges take in symbols such as "$" and "+", which Unicode does not class as
    // punctuation. Beyond ASCII the general category decides.
    if (c < 0x80)
        return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
               (c >= 0x7B && c <= 0x7E);
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_P_MASK) != 0;
}

void append_lowered(char32_t c, bool lowercase, std::u32string& out) {
    if (!lowercase) {
        out += c;
        return;
    }
    // The full lower-case mapping of the code point on its own (no context).
    icu::UnicodeString s(static_cast<UChar32>(c));
    // The root locale keeps the result independent of the machine's language settings. One code
    // point may become several, which the loop below allows for: U+0130 gives "i" and U+0307.
    s.toLower(icu::Locale::getRoot());
    for (std::int32_t i = 0; i < s.length();) {
        const UChar32 l = s.char32At(i);
        out += static_cast<char32_t>(l);
        i += U16_LENGTH(l);
    }
}

// What one input code point becomes: nothing, a space (a word boundary),
// or its normalised code points, with spaces around those that stand alone
// (punctuation and CJK ideographs).
std::string transform_code_point(char32_t c, const WordPieceNormalizer& n) {
    if (n.normalize && n.clean_text) {
        // Tested before white space, which works because is_bert_control lets tab, line feed and
        // carriage return through. A dropped character leaves no boundary, so the letters around
        // it join into one word.
        if (c == 0 || c == 0xFFFD || is_bert_control(c)) return {};
        if (is_bert_whitespace(c)) return " ";
    }
    std::u32string parts;
    if (n.normalize && n.strip_accents) {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
        icu::UnicodeString decomposed;
        // No decomposition, or a failed ICU instance, means the code point stands for itself. The
        // status is tested first so that nfd is not used after a failure.
        if (U_FAILURE(status) || !nfd->getDecomposition(static_cast<UChar32>(c), decomposed)) {
            decomposed = icu::UnicodeString(static_cast<UChar32>(c));
        }
        for (std::int32_t i = 0; i < decomposed.length();) {
            const UChar32 d = decomposed.char32At(i);
            i += U16_LENGTH(d);
            // "É" decomposes into "E" and U+0301; the mark is dropped here and the "E" goes on to
            // be lower-cased. A combining mark on its own leaves nothing at all.
            if (u_charType(d) == U_NON_SPACING_MARK) continue;
            append_lowered(static_cast<char32_t>(d), n.normalize && n.lowercase, parts);
        }
    } else {
        append_lowered(c, n.normalize && n.lowercase, parts);
    }
    // Judged on the input code point, so the spaces go around its whole result, while the
    // punctuation test below looks at each resulting code point.
    const bool alone = n.normalize && n.chinese_chars && is_chinese_char(c);
    std::string out;
    if (alone) out += ' ';
    for (const char32_t p : parts) {
        if (!n.bert_pre_tokenizer) {
            append_utf8(out, p);
        } else if (is_bert_whitespace(p)) {
            out += ' ';
        } else if (is_bert_punctuation(p)) {
            out += ' ';
            append_utf8(out, p);
            out += ' ';
        } else {
            append_utf8(out, p);
        }
    }
    if (alone) out += ' ';
    return out;
}

// The transforms of every code point of the Basic Multilingual Plane, built
// once per set of options; the other planes are transformed on the fly.
struct TransformTable {
    std::array<std::string, 0x10000> bmp;
};

const TransformTable& transform_table(const WordPieceNormalizer& n) {
    // The key indexes both arrays and must stay below 64, so a new option that widens it needs
    // larger arrays.
    static std::array<std::once_flag, 64> once;
    static std::array<std::unique_ptr<TransformTable>, 64> tables;
    const unsigned key = n.key();
    // Threads that ask for the same key wait until the table is stored, so the pointer read after
    // this call is set.
    std::call_once(once[key], [&] {
        auto t = std::make_unique<TransformTable>();
        for (char32_t c = 0; c < 0x10000; ++c) {
            // Surrogates have no UTF-8 form, so their entries stay empty.
            if (c >= 0xD800 && c <= 0xDFFF) continue;
            t->bmp[c] = transform_code_point(c, n);
        }
        tables[key] = std::move(t);
    });
    return *tables[key];
}

}  // namespace

void wordpiece_normalize(std::string_view text, const WordPieceNormalizer& options, std::string& out) {
    const TransformTable& table = transform_table(options);
    const std::size_t n = text.size();
    std::size_t pos = 0;
    while (pos < n) {
        const auto b = static_cast<unsigned char>(text[pos]);
        // An ASCII byte is its own code point and can index the table without decoding.
        if (b < 0x80) {
            out += table.bmp[b];
            ++pos;
            continue;
        }
        const char32_t c = decode_utf8(text, pos);
        if (c < 0x10000) {
            out += table.bmp[c];
        } else {
            out += transform_code_point(c, options);
        }
    }
}

}  // namespace vantu
