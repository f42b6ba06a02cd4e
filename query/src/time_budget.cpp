#include "vantu/query/time_budget.hpp"

#include <sqlite3.h>

#include "vantu/types/c_callback.hpp"

namespace vantu {

namespace {
// Virtual machine steps between two clock reads.
constexpr int kStepsPerCheck = 1000;
}  // namespace

QueryTimeBudget::QueryTimeBudget(sqlite3* db, std::chrono::milliseconds budget)
    : db_(db), budget_(budget), deadline_(std::chrono::steady_clock::now() + budget) {
    sqlite3_progress_handler(db_, kStepsPerCheck, &QueryTimeBudget::on_progress, this);
}

QueryTimeBudget::~QueryTimeBudget() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }

int QueryTimeBudget::on_progress(void* self) {
    // A fault interrupts the statement, as a budget spent does.
    return c_callback(1, 1, [self] {
        auto* budget = static_cast<QueryTimeBudget*>(self);
        if (std::chrono::steady_clock::now() < budget->deadline_) return 0;
        budget->exceeded_ = true;
        return 1;
    });
}

std::string QueryTimeBudget::message() const {
    return "graph query stopped: it ran longer than the time budget of " + std::to_string(budget_.count()) + " ms";
}

}  // namespace vantu
