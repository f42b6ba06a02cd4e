// One writer transaction shared by several store calls: nested steps, what
// other connections see before and after the commit, and after-commit actions.

#include <gtest/gtest.h>

#include "store_fixture.hpp"
#include "vantu/db/note_store.hpp"
#include "vantu/db/sqlite_fts_store.hpp"
#include "vantu/db/write_scope.hpp"

using namespace vantu;
using store_test::DbKind;
using store_test::TestDb;

namespace {

// Each call makes a fresh id, so notes never collide. The name is repeated in the content, so a
// search for it can match the title or the body.
Note scope_test_note(std::string name) {
    Note n;
    n.id = new_uuid_v4();
    n.namespace_ = "local";
    n.kind = "observation";
    n.status = "active";
    n.name = name;
    n.content = "content of " + name;
    n.created_at = n.updated_at = 1000;
    return n;
}

// A failed search returns 0 but also records a test failure, so a test expecting 0 hits cannot
// pass on an error.
std::size_t scope_test_hits(TextSearch& text, std::string query) {
    TextSearchRequest request;
    request.query = std::move(query);
    request.limit = 10;
    auto hits = text.fts_search(request);
    EXPECT_TRUE(hits) << hits.error().to_string();
    return hits ? hits->size() : 0;
}

// Reuses the note's id and namespace, so the index entry and the note row describe the same
// subject.
TextDocument scope_test_doc(const Note& note) {
    TextDocument doc;
    doc.subject_id = note.id;
    doc.kind = SubstrateKind::Note;
    doc.title = note.name;
    doc.body = note.content;
    doc.namespace_ = note.namespace_;
    return doc;
}

// Runs every test once per database kind. The member stores are unscoped and show what has been
// committed; tests make scoped ones for writes inside a transaction.
class WriteScopeTest : public ::testing::TestWithParam<DbKind> {
protected:
    WriteScopeTest() : db_(GetParam()) {
        auto notes = SqliteNoteStore::open(db_.backend, "local");
        auto text = SqliteFtsStore::create(db_.backend, "notes_local", "trigram");
        EXPECT_TRUE(notes && text);
        notes_ = *notes;
        text_ = *text;
    }

    // Returns a copy of the backend, so db_ stays unscoped. The copy holds a plain pointer to the
    // scope, which therefore has to outlive any store built from it.
    StoreBackend scoped(WriteScope& scope) const {
        StoreBackend b = db_.backend;
        b.scope = &scope;
        return b;
    }

    // Declared before the stores that are built on its backend: members are destroyed in reverse
    // order, so the stores go first.
    TestDb db_;
    std::shared_ptr<NoteStore> notes_;
    std::shared_ptr<TextSearch> text_;
};

INSTANTIATE_TEST_SUITE_P(Backends, WriteScopeTest, ::testing::Values(DbKind::File, DbKind::Memory),
                         store_test::kind_name);

TEST_P(WriteScopeTest, AFailingStepRollsBackOnlyItself) {
    auto scope = WriteScope::begin(*db_.backend.pool);
    ASSERT_TRUE(scope) << scope.error().to_string();
    auto notes = SqliteNoteStore(scoped(**scope));
    Note kept = scope_test_note("kept");
    ASSERT_TRUE(notes.upsert_note(kept));

    // A nested step that is undone takes back only its own writes...
    Note first = scope_test_note("first of a failing step");
    // The scope's transaction is already open on this connection, so the step is nested and its
    // undo reaches back only to this point.
    auto step = TxStep::open((*scope)->connection());
    ASSERT_TRUE(step);
    EXPECT_TRUE(step->nested());
    ASSERT_TRUE(notes.upsert_note(first));
    step->undo();

    // ...while reads inside the scope see the scope's own writes.
    auto seen = notes.get_note(kept.id);
    ASSERT_TRUE(seen && *seen);
    // A missing note is a successful result holding nothing, so the call and its content are
    // checked separately.
    auto gone = notes.get_note(first.id);
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
    ASSERT_TRUE((*scope)->commit());

    // Reads through the unscoped store, to show that the earlier write survived both the undo and
    // the commit.
    auto after = notes_->get_note(kept.id);
    ASSERT_TRUE(after && *after);
    EXPECT_FALSE(*notes_->get_note(first.id));
}

TEST_P(WriteScopeTest, OtherConnectionsSeeNothingBeforeTheCommit) {
    if (GetParam() != DbKind::File) GTEST_SKIP() << "only a database file has connections besides the writer";
    Note note = scope_test_note("pending");
    bool ran = false;
    {
        auto scope = WriteScope::begin(*db_.backend.pool);
        ASSERT_TRUE(scope);
        // bound_to is called on the concrete SQLite classes, hence the casts from the interface
        // types.
        auto bound = static_cast<SqliteNoteStore&>(*notes_).bound_to(scope->get());
        ASSERT_TRUE(bound->upsert_note(note));
        ASSERT_TRUE(static_cast<SqliteFtsStore&>(*text_).bound_to(scope->get())->fts_upsert(scope_test_doc(note)));
        (*scope)->after_commit([&] { ran = true; });

        // Unscoped reads run on pooled readers, which see the last commit.
        EXPECT_FALSE(*notes_->get_note(note.id));
        EXPECT_EQ(scope_test_hits(*text_, "pending"), 0u);
        EXPECT_FALSE(ran);
        ASSERT_TRUE((*scope)->commit());
        // The action has run by the time commit() returns, while the scope object still exists.
        EXPECT_TRUE(ran);
    }
    EXPECT_TRUE(*notes_->get_note(note.id));
    EXPECT_EQ(scope_test_hits(*text_, "pending"), 1u);
}

TEST_P(WriteScopeTest, AnUncommittedScopeLeavesNothingAndDropsItsActions) {
    Note note = scope_test_note("abandoned");
    // Declared outside the block because the action captures it by reference and it is read after
    // the scope is gone.
    bool ran = false;
    {
        auto scope = WriteScope::begin(*db_.backend.pool);
        ASSERT_TRUE(scope);
        ASSERT_TRUE(static_cast<SqliteNoteStore&>(*notes_).bound_to(scope->get())->upsert_note(note));
        ASSERT_TRUE(static_cast<SqliteFtsStore&>(*text_).bound_to(scope->get())->fts_upsert(scope_test_doc(note)));
        (*scope)->after_commit([&] { ran = true; });
    }
    // Leaving the block destroyed the scope without a commit, which rolled back the note and its
    // index entry together.
    EXPECT_FALSE(ran);
    EXPECT_FALSE(*notes_->get_note(note.id));
    EXPECT_EQ(scope_test_hits(*text_, "abandoned"), 0u);
    // The writer is free again.
    EXPECT_TRUE(notes_->upsert_note(scope_test_note("next")));
}

}  // namespace
