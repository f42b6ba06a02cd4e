/*
 * Pins the two texts of each error kind: the display text that goes into replies and the debug
 * text that shows the kind and its fields. One table drives the test, and its row order matters
 * because it is compared with the order of the variant's alternatives. Equality and the kind query
 * are checked at the end.
 */
#include "vantu/embed/error.hpp"

#include <gtest/gtest.h>

namespace vantu {
namespace {

TEST(EmbedError, DisplayAndDebugTexts) {
    using E = EmbedError;
    struct Case {
        EmbedError error;
        std::string display;
        std::string debug;
    };
    const Case cases[] = {
        {E::ModelNotLoaded{"m"}, "model not loaded: m", R"(ModelNotLoaded("m"))"},
        {E::WrongModelLoaded{"a", "b"}, "wrong model loaded: expected a, got b",
         R"(WrongModelLoaded { expected: "a", actual: "b" })"},
        {E::ModelInitialization{"Download failed: x"}, "model initialization failed: Download failed: x",
         R"(ModelInitialization("Download failed: x"))"},
        {E::InferenceFailed{"t"}, "embedding inference failed: t", R"(InferenceFailed("t"))"},
        {E::TaskFailed{"t"}, "task execution failed: t", R"(TaskFailed("t"))"},
        {E::InvalidInput{"no texts provided"}, "invalid input: no texts provided",
         R"(InvalidInput("no texts provided"))"},
        {E::TextTooLong{40000, 32768}, "text too long: 40000 chars exceeds maximum 32768 chars",
         "TextTooLong { length: 40000, max: 32768 }"},
        {E::DimensionMismatch{384, 768}, "dimension mismatch: expected 384, got 768",
         "DimensionMismatch { expected: 384, actual: 768 }"},
        {E::UnsupportedModel{"x"}, "model not supported: x", R"(UnsupportedModel("x"))"},
        {E::Internal{"say \"hi\"\n"}, "internal error: say \"hi\"\n", R"(Internal("say \"hi\"\n"))"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].display);
        // Row i must hold alternative i, so inserting or reordering a kind means moving its row as
        // well.
        EXPECT_EQ(cases[i].error.value.index(), i);
        EXPECT_EQ(cases[i].error.to_string(), cases[i].display);
        // In the last row the display text keeps the quotes and the newline as they are, while the
        // debug text escapes them.
        EXPECT_EQ(cases[i].error.debug_string(), cases[i].debug);
    }
    EXPECT_TRUE(EmbedError(E::Internal{"x"}).is<E::Internal>());
    EXPECT_EQ(EmbedError(E::Internal{"x"}), EmbedError(E::Internal{"x"}));
    // The payload text is equal on both sides, so only the kind makes them differ.
    EXPECT_NE(EmbedError(E::Internal{"x"}), EmbedError(E::TaskFailed{"x"}));
}

}  // namespace
}  // namespace vantu
