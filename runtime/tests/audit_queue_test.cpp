#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "../../db/tests/test_support.hpp"  // TempDir
#include "vantu/db/event_store.hpp"
#include "vantu/db/pool.hpp"
#include "vantu/runtime/audit_queue.hpp"
#include "vantu/types/event.hpp"

namespace vantu {
namespace {

std::vector<std::string> sorted_ids(std::vector<Event> events) {
    std::vector<std::string> out;
    for (const Event& e : events) out.push_back(format_uuid(e.id));
    std::sort(out.begin(), out.end());
    return out;
}

// Looking records up by the beginning of their identifier must not wait for
// the audit writer, which may wait seconds for the writer connection: the
// events still queued are found where they wait, those of other namespaces
// are not, and once written they are found once.
TEST(AuditQueue, PrefixLookupsFindQueuedEventsWithoutWaitingForTheWriter) {
    testing::TempDir dir;
    auto pool = Pool::open({.path = dir.file("audit.db"), .max_readers = 2});
    ASSERT_TRUE(pool) << pool.error().to_string();
    auto store = SqliteEventStore::open(StoreBackend{*pool, false}, "local");
    ASSERT_TRUE(store) << store.error().to_string();
    AuditQueue queue(*store, *pool);

    const Event written = new_event("local", "get", EventKind::Audit, SubstrateKind::Event);
    ASSERT_TRUE(queue.append_event(written));
    queue.flush();

    // The writer connection held: nothing queued from now on is written.
    auto writer = (*pool)->lock_writer();
    ASSERT_TRUE(writer);
    const Event queued = new_event("local", "get", EventKind::Audit, SubstrateKind::Event);
    const Event elsewhere = new_event("team:a", "get", EventKind::Audit, SubstrateKind::Event);
    ASSERT_TRUE(queue.append_events({queued, elsewhere}));

    const std::vector<std::string> expected = sorted_ids({written, queued});
    auto all = queue.ids_with_prefix_of(**store, "local", "", 10);
    ASSERT_TRUE(all) << all.error().to_string();
    EXPECT_EQ(*all, expected);
    const std::string start = format_uuid(queued.id).substr(0, 8);
    auto one = queue.ids_with_prefix_of(**store, "local", start, 2);
    ASSERT_TRUE(one) << one.error().to_string();
    EXPECT_EQ(*one, std::vector<std::string>{format_uuid(queued.id)});
    auto limited = queue.ids_with_prefix_of(**store, "local", "", 1);
    ASSERT_TRUE(limited);
    EXPECT_EQ(*limited, std::vector<std::string>{expected.front()});

    writer->unlock();
    queue.flush();
    all = queue.ids_with_prefix_of(**store, "local", "", 10);
    ASSERT_TRUE(all) << all.error().to_string();
    EXPECT_EQ(*all, expected);
}

// A database file whose audit events go through a queue, with another
// connection that can hold the file's write lock, as another process does.
class QueuedEventsFile {
public:
    QueuedEventsFile() {
        pool = *Pool::open(
            {.path = dir.file("audit.db"), .busy_timeout = std::chrono::milliseconds(50), .max_readers = 2});
        store = *SqliteEventStore::open(StoreBackend{pool, false}, "local");
        queue.emplace(store, pool);
        EXPECT_EQ(sqlite3_open(dir.file("audit.db").c_str(), &other), SQLITE_OK);
    }
    ~QueuedEventsFile() {
        queue.reset();
        sqlite3_close(other);
    }
    void lock_elsewhere() { ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK); }
    void unlock_elsewhere() { ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK); }
    std::uint64_t stored() { return *store->count_events({}); }
    void append(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i)
            ASSERT_TRUE(queue->append_event(new_event("local", "get", EventKind::Audit, SubstrateKind::Event)));
    }

    testing::TempDir dir;
    std::shared_ptr<Pool> pool;
    std::shared_ptr<EventStore> store;
    std::optional<AuditQueue> queue;
    sqlite3* other = nullptr;
};

// Another connection holds the write lock past the busy wait: the write
// fails, the events stay queued (a flush returns once a try has failed), and
// they are written once the lock is free.
TEST(AuditQueue, EventsWhoseWriteMayPassAreKeptAndWrittenLater) {
    QueuedEventsFile db;
    db.lock_elsewhere();
    db.append(3);
    db.queue->flush();
    EXPECT_EQ(db.stored(), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // tried again meanwhile
    db.unlock_elsewhere();
    db.queue->flush();
    EXPECT_EQ(db.stored(), 3u);
}

// At exit the queue is tried once more; what that leaves is dropped, and the
// exit does not wait for the lock to be free.
TEST(AuditQueue, ExitWritesWhatItCanWithOneLastTry) {
    QueuedEventsFile db;
    db.append(2);
    db.queue->flush();
    db.lock_elsewhere();
    db.append(2);
    const auto started = std::chrono::steady_clock::now();
    db.queue.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    db.unlock_elsewhere();
    EXPECT_EQ(db.stored(), 2u);
}

// An event the store refuses for good (its identifier is taken) is dropped
// alone: the others of its batch are written.
TEST(AuditQueue, OnlyTheEventsTheStoreRefusesAreDropped) {
    QueuedEventsFile db;
    const Event first = new_event("local", "get", EventKind::Audit, SubstrateKind::Event);
    ASSERT_TRUE(db.queue->append_event(first));
    db.queue->flush();
    {
        // Held, so that the three are written as one batch.
        auto writer = db.pool->lock_writer();
        ASSERT_TRUE(db.queue->append_events({new_event("local", "get", EventKind::Audit, SubstrateKind::Event), first,
                                             new_event("local", "get", EventKind::Audit, SubstrateKind::Event)}));
    }
    db.queue->flush();
    EXPECT_EQ(db.stored(), 3u);
}

// A thread that holds a turn the audit writer waits for (the write turn; on
// the in-memory database, whose one connection serves all, a read turn)
// does not wait for the writer when it reads events: it writes the queue
// itself under its own turn.
TEST(AuditQueue, AHolderOfATurnTheWriterWaitsForWritesTheQueueItself) {
    testing::TempDir dir;
    struct Case {
        std::optional<std::filesystem::path> path;
        OperationGate::Access held;
    } cases[] = {{dir.file("turns.db"), OperationGate::Access::Write}, {std::nullopt, OperationGate::Access::Read}};
    for (const Case& c : cases) {
        auto pool = Pool::open({.path = c.path, .max_readers = 2});
        ASSERT_TRUE(pool) << pool.error().to_string();
        auto store = SqliteEventStore::open(StoreBackend{*pool, false}, "local");
        ASSERT_TRUE(store);
        AuditQueue queue(*store, *pool);
        {
            OperationGate::Turn turn = (*pool)->gate().take(c.held);
            for (int i = 0; i < 5; ++i)
                ASSERT_TRUE(queue.append_event(new_event("local", "get", EventKind::Audit, SubstrateKind::Event)));
            queue.flush();
            auto counted = (*store)->count_events({});
            ASSERT_TRUE(counted) << counted.error().to_string();
            EXPECT_EQ(*counted, 5u) << (c.path ? "file" : "memory");
        }
        queue.flush();
    }
}

}  // namespace
}  // namespace vantu
