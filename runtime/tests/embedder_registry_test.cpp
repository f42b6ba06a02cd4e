/*
 * Checks how a Runtime turns model names into embedding services and when it builds them.
 * FakeRuntime boots a runtime with a FakeProvider for each configured model and keeps those
 * providers, so tests can count builds, slow them down or let them fail. A call goes from a name,
 * or from the primary model when none is given, to a registry entry whose slot builds the service
 * on first use and keeps it for later calls. The last tests check the order of models and the
 * native provider without a runtime.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <map>
#include <thread>

#include "runtime_fixture.hpp"

namespace vantu {
namespace {

using testing::bare_config;
using testing::FakeEmbeddingService;
using testing::FakeProvider;

// A runtime on the in-memory database whose models get fake providers, kept
// here so that tests can look at them.
struct FakeRuntime {
    // Keyed by the model's canonical name, such as "all-minilm-l6-v2". Lookups with [] must use
    // exactly that form, because another key would insert a null pointer.
    std::map<std::string, std::shared_ptr<FakeProvider>> providers;
    Runtime rt;

    // Each provider gets the same failures count, the number of builds that fail before one
    // succeeds.
    static FakeRuntime make(std::optional<EmbeddingModel> primary, std::vector<EmbeddingModel> additional,
                            int failures = 0) {
        auto providers = std::make_shared<std::map<std::string, std::shared_ptr<FakeProvider>>>();
        RuntimeConfig config = bare_config();
        config.embedding_model = primary;
        config.additional_embedding_models = std::move(additional);
        // The factory refers to local variables, so it may run only while bootstrap_store does.
        // Provider and map entry are the same object, which lets a test change a provider that the
        // runtime already holds.
        auto rt = bootstrap_store(config, [&](EmbeddingModel model) {
            auto p = std::make_shared<FakeProvider>(model, failures);
            (*providers)[std::string(model_name(model))] = p;
            return p;
        });
        if (!rt) {
            ADD_FAILURE() << rt.error().to_string();
            // Without a runtime there is nothing to return, and a fatal gtest assertion cannot be
            // used in a function that returns a value.
            std::abort();
        }
        return FakeRuntime{std::move(*providers), std::move(*rt)};
    }
};

TEST(EmbedderRegistry, ModelNamesResolveToTheirRegisteredServices) {
    auto f = FakeRuntime::make(EmbeddingModel::AllMiniLmL6V2, {EmbeddingModel::ParaphraseMultilingualMiniLmL12V2});
    const auto minilm = FakeEmbeddingService::vector_of("hello", EmbeddingModel::AllMiniLmL6V2);
    // Letter case, underscores in place of hyphens, and spaces at the ends make no difference to
    // the lookup.
    for (const char* name : {"all-MiniLM-L6-v2", "all_minilm_l6_v2", " all-minilm-l6-v2 "}) {
        auto v = f.rt.embed_with_model(name, "hello");
        ASSERT_TRUE(v) << name << ": " << v.error().to_string();
        EXPECT_EQ(*v, minilm) << name;
    }
    // A short alias is enough to reach the configured paraphrase model.
    auto para = f.rt.embed_with_model("paraphrase", "hi");
    ASSERT_TRUE(para) << para.error().to_string();
    EXPECT_EQ(*para, FakeEmbeddingService::vector_of("hi", EmbeddingModel::ParaphraseMultilingualMiniLmL12V2));

    // The first is a real model that this runtime was not configured with, the second is no model
    // at all. Both give the same error, which repeats the name as the caller wrote it.
    for (const char* name : {"bge-small-en-v1.5", "no-such-model"}) {
        auto refused = f.rt.embed_with_model(name, "hello");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), RuntimeError::Kind::UnknownModel);
        EXPECT_EQ(refused.error().to_string(), std::string("unknown embedding model: ") + name);
    }
    // Only the models that were asked for were built, each once.
    EXPECT_EQ(f.providers["all-minilm-l6-v2"]->builds, 1);
    EXPECT_EQ(f.providers["paraphrase-multilingual-minilm-l12-v2"]->builds, 1);
}

TEST(EmbedderRegistry, AFailedBuildIsRetriedOnTheNextCall) {
    auto f = FakeRuntime::make(EmbeddingModel::BgeSmallEnV15, {}, /*failures=*/1);
    auto first = f.rt.embed_text("x");
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind(), RuntimeError::Kind::Internal);
    EXPECT_EQ(first.error().to_string(),
              "internal: EmbedderProvider 'bge-small-en-v1.5' build() failed: internal: weights missing");
    // The clone shares the registry with the original: the service it builds here also answers the
    // third call.
    auto second = f.rt.clone().embed_text("x");
    ASSERT_TRUE(second) << second.error().to_string();
    auto third = f.rt.embed_text("y");
    ASSERT_TRUE(third);
    // One failed build and one good one; the third call added none.
    EXPECT_EQ(f.providers["bge-small-en-v1.5"]->builds, 2);
}

TEST(EmbedderRegistry, ConcurrentFirstCallsBuildOnce) {
    auto f = FakeRuntime::make(EmbeddingModel::BgeSmallEnV15, {});
    // Keeps the first build busy for 20 milliseconds, so that the other threads arrive while it is
    // still running.
    f.providers["bge-small-en-v1.5"]->delay = std::chrono::milliseconds(20);
    constexpr int kThreads = 4;
    std::barrier start(kThreads);
    // Sized in advance so that each thread writes only its own element and no lock is needed.
    std::vector<std::expected<EmbeddingVector, RuntimeError>> results(kThreads, EmbeddingVector{});
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            const Runtime rt = f.rt.clone();
            // Waits until all four threads have their clone, so that the first embedding calls
            // start together.
            start.arrive_and_wait();
            results[i] = rt.embed_text("same");
        });
    for (auto& t : threads) t.join();
    for (const auto& r : results) ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(f.providers["bge-small-en-v1.5"]->builds, 1);
    // Every caller got the one service.
    auto entry = f.rt.embedders()->get_embedder("bge-small-en-v1.5");
    ASSERT_TRUE(entry);
    auto service = std::dynamic_pointer_cast<FakeEmbeddingService>(entry->slot->get());
    ASSERT_TRUE(service);
    // Four calls counted on this one object mean that no thread was served by another instance.
    EXPECT_EQ(service->calls, kThreads);
}

TEST(EmbedderRegistry, EmbedTextAndBatchUseThePrimaryModel) {
    // The two models differ, so an answer from the additional one would not match the expected
    // vector.
    auto f = FakeRuntime::make(EmbeddingModel::BgeBaseEnV15, {EmbeddingModel::BgeSmallEnV15});
    auto one = f.rt.embed_text("abc");
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, FakeEmbeddingService::vector_of("abc", EmbeddingModel::BgeBaseEnV15));

    const std::vector<std::string> texts = {"a", "bb", "ccc"};
    auto batch = f.rt.embed_batch(texts);
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->size(), 3u);
    // Results must come back in the order of the input texts.
    for (std::size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ((*batch)[i], FakeEmbeddingService::vector_of(texts[i], EmbeddingModel::BgeBaseEnV15));

    // A failing service is reported as an embedding error.
    auto failed = f.rt.embed_text("fail");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), RuntimeError::Kind::Embedding);
    EXPECT_EQ(failed.error().to_string(), "embedding: embedding inference failed: refused");
    const std::vector<std::string> with_failure = {"ok", "fail"};
    // One refused text fails the whole batch; the vector for "ok" is not returned.
    auto failed_batch = f.rt.embed_batch(with_failure);
    ASSERT_FALSE(failed_batch);
    EXPECT_EQ(failed_batch.error().kind(), RuntimeError::Kind::Embedding);
}

TEST(EmbedderRegistry, WithoutPrimaryModelEmbeddingIsUnconfigured) {
    // An additional model does not step in for a missing primary one.
    auto f = FakeRuntime::make(std::nullopt, {EmbeddingModel::BgeSmallEnV15});
    auto text = f.rt.embed_text("abc");
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().to_string(), "unconfigured: embedding_model is not set");
    const std::vector<std::string> texts = {"abc"};
    auto batch = f.rt.embed_batch(texts);
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error().kind(), RuntimeError::Kind::Unconfigured);
    // An empty list never looks at the model.
    auto empty = f.rt.embed_batch({});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    // A named registered model still works.
    EXPECT_TRUE(f.rt.embed_with_model("bge-small-en-v1.5", "abc"));
}

TEST(EmbedderRegistry, ResolvingModels) {
    auto f = FakeRuntime::make(EmbeddingModel::AllMiniLmL6V2, {EmbeddingModel::BgeSmallEnV15});
    struct Case {
        // nullopt asks for the primary model.
        std::optional<std::string_view> name;
        std::optional<EmbeddingModel> model;
        // Read only when model is empty; the cases that resolve leave it null.
        const char* error;
    };
    const Case cases[] = {
        {std::nullopt, EmbeddingModel::AllMiniLmL6V2, nullptr},
        {"BGE_small_en_v1.5", EmbeddingModel::BgeSmallEnV15, nullptr},
        {"bge-large-en-v1.5", std::nullopt, "unknown embedding model: bge-large-en-v1.5"},  // not configured
        {"gpt", std::nullopt, "unknown embedding model: gpt"},
    };
    for (const Case& c : cases) {
        auto got = f.rt.resolve_embedding_model(c.name);
        if (c.model) {
            ASSERT_TRUE(got) << got.error().to_string();
            EXPECT_EQ(*got, *c.model);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().to_string(), c.error);
        }
    }
    auto none = FakeRuntime::make(std::nullopt, {});
    auto unconfigured = none.rt.resolve_embedding_model(std::nullopt);
    ASSERT_FALSE(unconfigured);
    EXPECT_EQ(unconfigured.error().to_string(), "unconfigured: embedding_model is not set");
    EXPECT_TRUE(none.rt.registered_embedding_models().empty());
    // Resolution builds nothing.
    EXPECT_EQ(f.providers["all-minilm-l6-v2"]->builds, 0);
}

TEST(EmbedderRegistry, ModelOrderIsByModelKey) {
    EXPECT_FALSE(cmp_embedding_model(EmbeddingModel::BgeSmallEnV15, EmbeddingModel::BgeBaseEnV15));
    EXPECT_TRUE(cmp_embedding_model(EmbeddingModel::BgeBaseEnV15, EmbeddingModel::BgeSmallEnV15));
    // Equal models must compare as false, because std::sort requires a strict ordering.
    EXPECT_FALSE(cmp_embedding_model(EmbeddingModel::BgeBaseEnV15, EmbeddingModel::BgeBaseEnV15));
    std::vector<EmbeddingModel> models(all_embedding_models().begin(), all_embedding_models().end());
    std::sort(models.begin(), models.end(), cmp_embedding_model);
    std::vector<std::string_view> names;
    for (EmbeddingModel m : models) names.push_back(model_name(m));
    // The order is alphabetical by name, which puts bge-large between bge-base and bge-small. The
    // list covers all models, so a new one needs its place here.
    EXPECT_EQ(names, (std::vector<std::string_view>{
                         "all-minilm-l6-v2", "bge-base-en-v1.5", "bge-large-en-v1.5", "bge-small-en-v1.5",
                         "multilingual-e5-base", "multilingual-e5-small", "paraphrase-multilingual-minilm-l12-v2",
                         "qwen3-embedding-0.6b", "qwen3-embedding-4b", "text-embedding-3-small"}));
}

TEST(EmbedderRegistry, NativeProviderNamesItsModel) {
    NativeEmbedderProvider provider(EmbeddingModel::Qwen3Embedding0_6B);
    EXPECT_EQ(provider.name(), "qwen3-embedding-0.6b");
    EXPECT_EQ(provider.dimensions(), 1024u);
    auto service = provider.build();
    ASSERT_TRUE(service);
    // The service reports the name of its caching layer and not of the model, so the model is
    // checked through supports_model.
    EXPECT_EQ((*service)->name(), "cached-embedding");
    EXPECT_TRUE((*service)->supports_model(EmbeddingModel::Qwen3Embedding0_6B));
}

}  // namespace
}  // namespace vantu
