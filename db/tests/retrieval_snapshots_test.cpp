/*
 * Checks the storage of retrieval snapshots, binary values kept in one table under a text key
 * together with a type. The fixture creates the schema in a fresh pool, and the tests write, read
 * and delete through the one writer made from that pool. The helpers that build table suffixes and
 * keys are checked apart, without a database.
 */
#include "test_support.hpp"
#include "vantu/db/bridge.hpp"
#include "vantu/db/pool.hpp"
#include "vantu/db/retrieval_snapshots.hpp"

namespace vantu {
namespace {

class RetrievalSnapshots : public ::testing::Test {
protected:
    void SetUp() override {
        auto pool = Pool::open({});
        ASSERT_TRUE(pool);
        pool_ = *pool;
        writer_ = make_pool_writer(pool_);
        ASSERT_TRUE(ensure_retrieval_snapshots_schema(*writer_));
        ASSERT_TRUE(ensure_retrieval_snapshots_schema(*writer_));  // a second run changes nothing
    }
    // The text is copied byte for byte into a blob, since a value stored as text is not read back
    // as a snapshot. A failed assertion leaves only this helper, not the test that called it.
    void put(const std::string& key, std::string_view type, std::string text, std::int64_t at = 0) {
        ASSERT_TRUE(put_retrieval_snapshot(*writer_, key, type, SqlBlob(text.begin(), text.end()), at, "test"));
    }
    // The sort compares bytes, so capitals come before small letters and an underscore before x:
    // A_B, a_b, axb.
    std::vector<std::string> keys() {
        auto rows = writer_->query_all({"SELECT namespace FROM retrieval_snapshots ORDER BY namespace", {}, {}});
        std::vector<std::string> out;
        for (const auto& row : *rows) out.push_back(*row[0].as_text());
        return out;
    }

    std::shared_ptr<Pool> pool_;
    std::unique_ptr<SqlWriter> writer_;
};

TEST(VecTableSuffix, ReplacesEveryOtherCharacterOnce) {
    EXPECT_EQ(vec_table_suffix("bge-small-en-v1.5"), "bge_small_en_v1_5");
    EXPECT_EQ(vec_table_suffix("multilingual-e5-small"), "multilingual_e5_small");
    EXPECT_EQ(vec_table_suffix("Qwen3.Embedding"), "Qwen3_Embedding");
    // The accented letter takes two bytes in UTF-8 but yields one underscore, so replacement goes
    // by character, not by byte.
    EXPECT_EQ(vec_table_suffix("caf\xC3\xA9"), "caf_");
    EXPECT_EQ(vec_table_suffix(""), "");
    EXPECT_EQ(retrieval_snapshot_key("local", "memory_vamana", "m"), "local::memory_vamana::m");
}

TEST_F(RetrievalSnapshots, UpsertReadAndPrefixDelete) {
    put("a_b::memory_vamana::m", "memory_vamana", "first", 5);
    put("a_b::memory_vamana::m", "memory_vamana", "second", 6);  // replaces
    put("a_b::memory_vamana::n", "memory_vamana", "other model");
    put("axb::memory_vamana::m", "memory_vamana", "underscore is no wildcard");
    put("A_B::memory_vamana::m", "memory_vamana", "case differs");
    put("a_b::vamana::m", "vamana", "knowledge row");

    auto got = get_retrieval_snapshot(*writer_, "a_b::memory_vamana::m", "memory_vamana");
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(std::string((*got)->begin(), (*got)->end()), "second");
    auto at = writer_->query_scalar({"SELECT created_at FROM retrieval_snapshots WHERE namespace = ?1",
                                     {SqlValue::text("a_b::memory_vamana::m")},
                                     {}});
    EXPECT_EQ(*(*at)->as_integer(), 6);
    // The key exists, but under another type. Both must match, and a mismatch reads as no
    // snapshot, not as an error.
    EXPECT_EQ(*get_retrieval_snapshot(*writer_, "a_b::memory_vamana::m", "vamana"), std::nullopt);

    // A text value is no snapshot.
    ASSERT_TRUE(writer_->execute({"UPDATE retrieval_snapshots SET snapshot = 'text' WHERE namespace = ?1",
                                  {SqlValue::text("a_b::memory_vamana::n")},
                                  {}}));
    EXPECT_EQ(*get_retrieval_snapshot(*writer_, "a_b::memory_vamana::n", "memory_vamana"), std::nullopt);

    auto deleted = delete_retrieval_snapshots_with_prefix(*writer_, "a_b::memory_vamana::", "memory_vamana", "test");
    ASSERT_TRUE(deleted);
    // The two rows are the models m, written twice but stored once, and n, which counts although
    // its value is now text. The rows that differ in the underscore, in case or in type stay.
    EXPECT_EQ(*deleted, 2U);
    EXPECT_EQ(keys(), (std::vector<std::string>{"A_B::memory_vamana::m", "a_b::vamana::m", "axb::memory_vamana::m"}));
}

}  // namespace
}  // namespace vantu
