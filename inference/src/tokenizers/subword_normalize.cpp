#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>

#include "vantu/types/text.hpp"
#include "subword_internal.hpp"

namespace vantu {

namespace {

// Fold targets of lower-cased letters; every folded code point is below this.
constexpr char32_t kFoldLimit = 0x3100;

struct FoldRange {
    char32_t first, last;
    int step;
    const char* replacement;
};

constexpr FoldRange kLatinFolds[] = {
    {0x00E0, 0x00E5, 1, "a"},  {0x0101, 0x0105, 2, "a"},  {0x01CE, 0x01CE, 1, "a"}, {0x0201, 0x0203, 2, "a"},
    {0x1EA1, 0x1EB7, 2, "a"},  {0x00E6, 0x00E6, 1, "ae"}, {0x00E7, 0x00E7, 1, "c"}, {0x0107, 0x010D, 2, "c"},
    {0x010F, 0x0111, 2, "d"},  {0x00E8, 0x00EB, 1, "e"},  {0x0113, 0x011B, 2, "e"}, {0x1EB9, 0x1EC7, 2, "e"},
    {0x0192, 0x0192, 1, "f"},  {0x011D, 0x0123, 2, "g"},  {0x0125, 0x0127, 2, "h"}, {0x00EC, 0x00EF, 1, "i"},
    {0x0129, 0x012F, 2, "i"},  {0x0131, 0x0131, 1, "i"},  {0x01D0, 0x01D0, 1, "i"}, {0x1EC9, 0x1ECB, 2, "i"},
    {0x0135, 0x0135, 1, "j"},  {0x0137, 0x0137, 1, "k"},  {0x013A, 0x0140, 2, "l"}, {0x0142, 0x0142, 1, "l"},
    {0x00F1, 0x00F1, 1, "n"},  {0x0144, 0x0148, 2, "n"},  {0x014B, 0x014B, 1, "n"}, {0x00F2, 0x00F6, 1, "o"},
    {0x00F8, 0x00F8, 1, "o"},  {0x014D, 0x0151, 2, "o"},  {0x01D2, 0x01D2, 1, "o"}, {0x1ECD, 0x1EE3, 2, "o"},
    {0x0153, 0x0153, 1, "oe"}, {0x0155, 0x0159, 2, "r"},  {0x015B, 0x0161, 2, "s"}, {0x0219, 0x0219, 1, "s"},
    {0x00DF, 0x00DF, 1, "ss"}, {0x0163, 0x0167, 2, "t"},  {0x021B, 0x021B, 1, "t"}, {0x00F9, 0x00FC, 1, "u"},
    {0x0169, 0x0173, 2, "u"},  {0x01D4, 0x01D4, 1, "u"},  {0x1EE5, 0x1EF1, 2, "u"}, {0x0175, 0x0175, 1, "w"},
    {0x00FD, 0x00FD, 1, "y"},  {0x00FF, 0x00FF, 1, "y"},  {0x0177, 0x0177, 1, "y"}, {0x1EF3, 0x1EF9, 2, "y"},
    {0x017A, 0x017E, 2, "z"},
};

// Replacement text of each folded code point below kFoldLimit (empty: none).
const std::array<std::u32string, kFoldLimit>& fold_table() {
    static const auto table = [] {
        auto t = std::make_unique<std::array<std::u32string, kFoldLimit>>();
        for (const FoldRange& range : kLatinFolds) {
            std::u32string replacement;
            for (const char* p = range.replacement; *p; ++p) replacement += static_cast<char32_t>(*p);
            for (char32_t c = range.first; c <= range.last; c += range.step) (*t)[c] = replacement;
        }
        // Kana whose canonical decomposition is a kana and a (semi-)voiced
        // sound mark become that first kana.
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
        for (char32_t c = 0x3040; c <= 0x30FF && U_SUCCESS(status); ++c) {
            icu::UnicodeString parts;
            if (!nfd->getRawDecomposition(static_cast<UChar32>(c), parts) || parts.countChar32() != 2) continue;
            const UChar32 base = parts.char32At(0);
            const UChar32 mark = parts.char32At(parts.moveIndex32(0, 1));
            if ((mark == 0x3099 || mark == 0x309A) && base >= 0x3040 && base <= 0x30FF) {
                (*t)[c] = std::u32string(1, static_cast<char32_t>(base));
            }
        }
        return t;
    }();
    return *table;
}

bool is_combining_mark(char32_t c) {
    return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
           (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F);
}

bool is_dropped_control(char32_t c) {
    return c <= 0x0008 || (c >= 0x000E && c <= 0x001F) || (c >= 0x007F && c <= 0x0084) || (c >= 0x0086 && c <= 0x009F);
}

bool is_cjk_ideograph(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
           (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool is_punctuation(char32_t c) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E) || (c >= 0x2000 && c <= 0x206F) || (c >= 0x2E00 && c <= 0x2E7F);
}

bool is_letter_or_number(char32_t c) {
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

void append_isolated(std::string& out, char32_t c) {
    out += ' ';
    append_utf8(out, c);
    out += ' ';
}

void classify(char32_t x, std::string& out) {
    if (x < 0x80) {
        if ((x >= 0x09 && x <= 0x0D) || x == 0x20) {
            out += ' ';
        } else if (is_punctuation(x)) {
            append_isolated(out, x);
        } else if ((x >= '0' && x <= '9') || (x >= 'a' && x <= 'z') || (x >= 'A' && x <= 'Z')) {
            out += static_cast<char>(x);
        } else {
            append_isolated(out, x);  // controls never get here
        }
        return;
    }
    if (is_combining_mark(x)) return;
    if (is_cjk_ideograph(x)) {
        append_isolated(out, x);
    } else if (u_hasBinaryProperty(static_cast<UChar32>(x), UCHAR_WHITE_SPACE)) {
        out += ' ';
    } else if (is_punctuation(x)) {
        append_isolated(out, x);
    } else if (is_letter_or_number(x)) {
        append_utf8(out, x);
    } else {
        append_isolated(out, x);
    }
}

void fold_and_classify(char32_t l, std::string& out) {
    if (l < kFoldLimit) {
        const std::u32string& replacement = fold_table()[l];
        if (!replacement.empty()) {
            for (char32_t r : replacement) classify(r, out);
            return;
        }
    }
    if (is_combining_mark(l) || is_dropped_control(l)) return;
    classify(l, out);
}

}  // namespace

void wordpiece_normalize(std::string_view text, std::string& out) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t c = decode_utf8(text, pos);
        if (c < 0x80) {
            fold_and_classify(c >= 'A' && c <= 'Z' ? c + 32 : c, out);
        } else if (c == 0x0130) {
            // The one unconditional full lower-case mapping that is longer than
            // the simple mapping: capital I with dot above.
            fold_and_classify(U'i', out);
            fold_and_classify(0x0307, out);
        } else {
            fold_and_classify(static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))), out);
        }
    }
}

}  // namespace vantu
