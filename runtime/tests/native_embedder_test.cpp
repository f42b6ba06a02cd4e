// The runtime's default providers give the cached native service; with no
// model cache to be found, nothing is loaded or fetched.

#include <gtest/gtest.h>

#include "../../inference/tests/env_guard.hpp"
#include "runtime_fixture.hpp"
#include "vantu/runtime/embedder_registry.hpp"

namespace vantu {
namespace {

// Used for both paths below: the service returns this text as it stands, and the runtime returns
// it behind the prefix "embedding: ".
constexpr const char* kNoCache =
    "model initialization failed: Model not found: unable to determine cache directory; HOME and "
    "QUARVEL_MODEL_CACHE are unset; model folder: (none: HOME and QUARVEL_MODEL_CACHE are unset); put "
    "model.safetensors and the tokenizer file there, or start vantu-mcp with --no-embed to run without vectors";

TEST(NativeEmbedder, TheDefaultProviderBuildsTheCachedNativeService) {
    // Declared first and kept for the whole test, since the direct call and the call through the
    // runtime must both find the two variables unset.
    test_env::EnvGuard env;
    env.set("QUARVEL_MODEL_CACHE", nullptr);
    env.set("HOME", nullptr);

    // Building succeeds without a model cache; the failure appears only when a text is embedded.
    // The service supports just the model it was built for.
    const auto service = build_cached_embedder(EmbeddingModel::BgeSmallEnV15);
    EXPECT_EQ(service->name(), "cached-embedding");
    EXPECT_TRUE(service->supports_model(EmbeddingModel::BgeSmallEnV15));
    EXPECT_FALSE(service->supports_model(EmbeddingModel::AllMiniLmL6V2));
    const auto direct = service->embed_one("hello", EmbeddingModel::BgeSmallEnV15);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().to_string(), kNoCache);

    RuntimeConfig config = testing::bare_config();
    config.embedding_model = EmbeddingModel::AllMiniLmL6V2;
    // Opening the runtime succeeds too, so the missing model is reported by embed_text and not at
    // startup.
    auto rt = bootstrap_store(config);
    ASSERT_TRUE(rt) << rt.error().to_string();
    const auto through_runtime = rt->embed_text("hello");
    ASSERT_FALSE(through_runtime);
    EXPECT_EQ(through_runtime.error().to_string(), std::string("embedding: ") + kNoCache);
}

}  // namespace
}  // namespace vantu
