/*
 * Checks how model and namespace names are turned into table keys, and which white space is
 * trimmed from a namespace.
 */
#include <gtest/gtest.h>

#include "vantu/db/schema.hpp"

namespace {

TEST(SchemaNames, TableKeysReplaceEveryOtherCharacterOnce) {
    EXPECT_EQ(vantu::table_key_for("bge-small-en-v1.5"), "bge_small_en_v1_5");
    EXPECT_EQ(vantu::notes_text_table_key("local"), "notes_local");
    EXPECT_EQ(vantu::entities_text_table_key("team:a-b.c"), "entities_team_a_b_c");
    EXPECT_EQ(vantu::table_key_for("caf\xC3\xA9\xE2\x82\xAC"), "caf__");  // é and € count once each
}

TEST(SchemaNames, NamespaceTrimmingUsesUnicodeWhiteSpace) {
    EXPECT_EQ(vantu::trim_namespace("  ns \t\n"), "ns");
    EXPECT_EQ(vantu::trim_namespace("\xC2\xA0\xE3\x80\x80ns a\xE2\x80\xA8"), "ns a");  // NBSP, ideographic space, LS
    EXPECT_EQ(vantu::trim_namespace("  "), "");
    // A letter outside ASCII is not white space, and both its bytes must survive.
    EXPECT_EQ(vantu::trim_namespace("\xC3\xA9"), "\xC3\xA9");
}

}  // namespace
