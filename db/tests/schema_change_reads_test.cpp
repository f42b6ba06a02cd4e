// Reads of a text index on a database file while the writer keeps creating
// other tables: a statement prepared while another connection commits a change
// of the schema is prepared again rather than failing with "vtable
// constructor failed", through the stores and through raw SQL access alike.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store_fixture.hpp"
#include "vantu/db/bridge.hpp"
#include "vantu/db/sqlite_fts_store.hpp"

namespace vantu {
namespace {

TEST(SchemaChangeReads, ReadsOfANewTextIndexAnswerWhileOtherTablesAreCreated) {
    store_test::TestDb db(store_test::DbKind::File);
    constexpr int kTables = 150;
    std::atomic<int> created{0};
    std::atomic<int> failed{0};
    std::atomic<bool> creation_failed{false};
    std::string first_failure;
    std::vector<std::shared_ptr<TextSearch>> stores(kTables);
    std::jthread creating([&] {
        for (int i = 0; i < kTables; ++i) {
            auto store = SqliteFtsStore::create(db.backend, "notes_t" + std::to_string(i), "trigram");
            if (!store) {
                ADD_FAILURE() << store.error().to_string();
                creation_failed = true;
                return;
            }
            stores[static_cast<std::size_t>(i)] = *store;
            created.store(i + 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Each index is read as soon as it exists, through its store and through
    // a pooled SQL reader, while the next ones are made.
    auto sql = make_pool_reader(db.backend.pool);
    std::mutex failure_mutex;
    auto reading = [&](int from) {
        for (int i = from; i < kTables; i += 2) {
            while (created.load() <= i)
                if (creation_failed) return;
            TextSearchRequest request;
            request.query = "lantern";
            request.limit = 5;
            auto hits = stores[static_cast<std::size_t>(i)]->fts_search(request);
            auto rows = sql->query_all(SqlStatement{"SELECT count(*) FROM fts_notes_t" + std::to_string(i) +
                                                        " WHERE fts_notes_t" + std::to_string(i) + " MATCH 'lantern'",
                                                    {},
                                                    std::nullopt});
            if (!hits || !rows) {
                std::lock_guard lock(failure_mutex);
                if (failed++ == 0) first_failure = !hits ? hits.error().to_string() : rows.error().to_string();
            }
        }
    };
    {
        std::jthread even([&] { reading(0); });
        std::jthread odd([&] { reading(1); });
    }
    EXPECT_EQ(failed.load(), 0) << first_failure;
}

}  // namespace
}  // namespace vantu
