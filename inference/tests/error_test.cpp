/*
 * Checks the exact text that to_string gives for six kinds of InferenceError, five built directly
 * and the tokenizer error through its factory function.
 */
#include "vantu/inference/error.hpp"

#include <gtest/gtest.h>

namespace vantu {
namespace {

TEST(InferenceErrorTest, DisplayTexts) {
    // Each pair holds an error and its whole text, so a change in wording, brackets or separators
    // fails here. The text after "IO error: " is the message of the error code itself.
    const std::pair<InferenceError, std::string> cases[] = {
        {InferenceError::ModelNotFound{"no supported tokenizer files found in /m"},
         "Model not found: no supported tokenizer files found in /m"},
        {InferenceError::ShapeMismatch{"embeddings.word_embeddings.weight", {30522, 384}, {30522, 768}},
         "Shape mismatch for tensor embeddings.word_embeddings.weight: expected [30522, 384], got [30522, 768]"},
        {InferenceError::ChecksumMismatch{"model.safetensors", "ab", "cd"},
         "Checksum mismatch for model.safetensors: expected ab, got cd"},
        {InferenceError::Io{std::make_error_code(std::errc::no_such_file_or_directory)},
         "IO error: No such file or directory"},
        {InferenceError::tokenizer("bad vocab"), "Tokenizer error: bad vocab"},
        {InferenceError::PrefixCache{"full"}, "Prefix cache error: full"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

}  // namespace
}  // namespace vantu
