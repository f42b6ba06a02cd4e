#include <gtest/gtest.h>

#include <algorithm>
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

}  // namespace
}  // namespace vantu
