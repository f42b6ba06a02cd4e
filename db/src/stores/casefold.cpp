/*
 * Folds case through ICU and offers the same folding to SQL, so a value folded in C++ before
 * binding equals one folded inside a statement.
 */
#include "stores/casefold.hpp"

#include <unicode/unistr.h>

#include "sqlite_callback.hpp"

namespace vantu::stores {

std::string case_fold(std::string_view text) {
    icu::UnicodeString s =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    s.foldCase();
    std::string out;
    s.toUTF8String(out);
    return out;
}

namespace {

void case_fold_sql(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
        sqlite3_result_value(ctx, argv[0]);
        return;
    }
    // No text of a TEXT value is SQLite running out of memory.
    auto* data = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    if (data == nullptr) {
        sqlite3_result_error_nomem(ctx);
        return;
    }
    // Asked for after sqlite3_value_text, which may convert the value and so change its byte
    // count.
    const int size = sqlite3_value_bytes(argv[0]);
    sqlite_function_call(ctx, [&] {
        std::string folded = case_fold(std::string_view(data, static_cast<std::size_t>(size)));
        // SQLITE_TRANSIENT makes SQLite copy the text, because `folded` is destroyed when this
        // lambda returns.
        sqlite3_result_text64(ctx, folded.data(), folded.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    });
}

}  // namespace

int register_case_fold(sqlite3* db) {
    // Deterministic means that equal input gives equal output, which lets SQLite reuse a result.
    return sqlite3_create_function_v2(db, kCaseFoldFunction, 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                      nullptr, case_fold_sql, nullptr, nullptr, nullptr);
}

}  // namespace vantu::stores
