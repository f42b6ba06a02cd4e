// vantu-mcp with the test pack registered beside the built-in packs.
//
// With VANTU_TEST_HASH_EMBEDDER set to a catalogue model name, that model
// embeds without model files: each word of a text is hashed onto one axis of
// a vector of the model's length, and the sum is scaled to unit length. The
// same text always gives the same vector. Other models load as usual.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../../../runtime/tests/hash_embedder.hpp"
#include "test_pack.hpp"
#include "vantu/mcp/startup.hpp"

int main(int argc, char** argv) {
    vantu::mcp::testing::register_test_pack();
    std::vector<std::string> args(argv + 1, argv + argc);
    const char* hashed = std::getenv("VANTU_TEST_HASH_EMBEDDER");
    const auto hashed_model = hashed ? vantu::embedding_model_by_name(hashed) : std::nullopt;
    return vantu::mcp::run_main(
        args, STDIN_FILENO, STDOUT_FILENO,
        [hashed_model](vantu::EmbeddingModel model) -> std::shared_ptr<vantu::EmbedderProvider> {
            if (hashed_model && model == *hashed_model)
                return std::make_shared<vantu::testing::HashEmbedderProvider>(model);
            return vantu::native_embedder_provider(model);
        });
}
