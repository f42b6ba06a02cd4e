/*
 * Opens and finishes a `TxStep`, turning its errors into `ErrorSource`; `begin` hands out a
 * `Transaction` only once the step is open.
 */
#include "stores/search_frame.hpp"

namespace vantu::stores {

std::expected<Transaction, ErrorSource> Transaction::begin(sqlite3* db) {
    auto step = TxStep::open(db);
    if (!step) return std::unexpected(ErrorSource::of(std::move(step.error())));
    return Transaction(std::move(*step));
}

std::expected<void, ErrorSource> Transaction::commit() {
    if (auto done = step_.finish(); !done) return std::unexpected(ErrorSource::of(std::move(done.error())));
    return {};
}

}  // namespace vantu::stores
