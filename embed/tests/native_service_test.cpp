// The native service over a tiny BERT model placed in a temporary model
// cache; nothing here reaches the network.

#include "vantu/embed/native_service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <barrier>
#include <cmath>
#include <thread>

#include "../../inference/tests/bert_test_model.hpp"
#include "../../inference/tests/env_guard.hpp"
#include "../../inference/tests/qwen3_test_model.hpp"
#include "vantu/inference/bert.hpp"
#include "vantu/inference/qwen3.hpp"
#include "vantu/types/log.hpp"

namespace vantu {
namespace {

namespace fs = std::filesystem;
using test_env::EnvGuard;

// A model cache root holding the tiny model under the given model's name.
class TinyCache {
public:
    // dir_ is built from root_, so root_ has to stay declared before it; members are initialised
    // in declaration order, whatever this list says.
    explicit TinyCache(EmbeddingModel model) : dir_(root_.path() / model_name(model)) {
        model_.write_all();
        fs::copy(model_.path(), dir_, fs::copy_options::recursive);
        env_.set("QUARVEL_MODEL_CACHE", root_.path().c_str());
    }
    const fs::path& dir() const { return dir_; }

    // What the encoder itself gives for the texts with the given pooling.
    EmbeddingBatch direct(std::span<const std::string> texts, bool cls) const {
        auto model = BertModel::from_dir(dir_);
        EXPECT_TRUE(model) << model.error().to_string();
        model->set_cls_pooling(cls);
        return *bert_forward(*model, texts);
    }

private:
    EnvGuard env_;
    weights_test::TempDir root_;
    bert_test::ModelDir model_;
    fs::path dir_;
};

const std::vector<std::string> kTexts = {"the quick brown fox", "hello world", "a cat sat on the mat"};

// The cases follow the order of the checks: the first has both a wrong model and no texts, and the
// model mismatch is what gets reported.
TEST(NativeEmbeddingService, ChecksTheCallBeforeTouchingTheModel) {
    EnvGuard env;
    env.set("QUARVEL_MODEL_CACHE", nullptr);
    env.set("HOME", nullptr);  // a load would fail: every case must fail earlier
    NativeEmbeddingService service({EmbeddingModel::BgeSmallEnV15, std::nullopt});
    const std::vector<std::string> none;
    const std::vector<std::string> too_many(1001, "x");
    std::string wide;
    // The expected error quotes 32770, so the limit is on bytes: counted in characters, 16385
    // would be within the maximum of 32768.
    for (int i = 0; i < 16385; ++i) wide += "\xC3\xA9";  // 32770 bytes, 16385 characters
    const std::vector<std::string> long_text = {"ok", wide};
    struct Case {
        std::span<const std::string> texts;
        EmbeddingModel model;
        std::string error;
    } cases[] = {
        {none, EmbeddingModel::AllMiniLmL6V2,
         "invalid input: requested model AllMiniLmL6V2 but this service is loaded with BgeSmallEnV15"},
        {none, EmbeddingModel::BgeSmallEnV15, "invalid input: no texts provided"},
        {too_many, EmbeddingModel::BgeSmallEnV15, "invalid input: batch size 1001 exceeds maximum 1000"},
        {long_text, EmbeddingModel::BgeSmallEnV15, "text too long: 32770 chars exceeds maximum 32768 chars"},
    };
    for (const auto& c : cases) {
        const auto result = service.embed(c.texts, c.model);
        // ASSERT leaves the test here, because error() must not be called on a result that holds a
        // value.
        ASSERT_FALSE(result) << c.error;
        EXPECT_EQ(result.error().to_string(), c.error);
    }
    EXPECT_TRUE(service.supports_model(EmbeddingModel::BgeSmallEnV15));
    EXPECT_FALSE(service.supports_model(EmbeddingModel::AllMiniLmL6V2));
}

// Runs one model that pools by the CLS token and one that does not, so a service that ignored the
// model's setting would fail for one of them.
TEST(NativeEmbeddingService, PoolsAsTheCatalogueSaysAndGivesUnitVectors) {
    for (const auto& [model, cls] :
         {std::pair{EmbeddingModel::BgeSmallEnV15, true}, std::pair{EmbeddingModel::AllMiniLmL6V2, false}}) {
        TinyCache cache(model);
        NativeEmbeddingService service({model, std::nullopt});
        const auto vectors = service.embed(kTexts, model);
        ASSERT_TRUE(vectors) << vectors.error().to_string();
        EXPECT_EQ(*vectors, cache.direct(kTexts, cls)) << model_name(model);
        // Guards the line above: if both poolings gave the same vectors, it would hold for the
        // wrong setting too.
        EXPECT_NE(*vectors, cache.direct(kTexts, !cls)) << model_name(model);
        for (const auto& v : *vectors) {
            double norm = 0;
            // Summed in double so that the accumulation adds no float rounding of its own; 1e-5
            // leaves room for that of the stored values.
            for (float x : v) norm += double(x) * x;
            EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-5);
        }
        const auto one = service.embed_one(kTexts[1], model);
        ASSERT_TRUE(one);
        // A text must give the same vector alone as in a batch of three, so batching may not show
        // in the result.
        EXPECT_EQ(*one, (*vectors)[1]);
    }
}

// Uses embed, which adds no prefix, as the reference: a query for "fox" must equal the plain
// embedding of "query: fox".
TEST(NativeEmbeddingService, QueriesAndPassagesTakeTheModelsPrefixes) {
    const EmbeddingModel e5 = EmbeddingModel::MultilingualE5Small;
    TinyCache cache(e5);
    NativeEmbeddingService service({e5, std::nullopt});
    const std::vector<std::string> texts = {"fox"};
    const std::vector<std::string> as_query = {"query: fox"}, as_passage = {"passage: fox"};
    EXPECT_EQ(service.embed_query(texts, e5).value(), service.embed(as_query, e5).value());
    EXPECT_EQ(service.embed_passage(texts, e5).value(), service.embed(as_passage, e5).value());
    // Rules out a model whose output does not change with the prefix, for which the two checks
    // above would prove nothing.
    EXPECT_NE(service.embed_query(texts, e5).value(), service.embed(texts, e5).value());
}

// Counts the load announcements in the log while it lives.
class LoadCounter {
public:
    // The sink holds a pointer to this object, so the destructor has to take it out again. The
    // filter lets info lines of the embedding code through for as long as the counter lives.
    LoadCounter() {
        set_log_sink([this](std::string_view line) {
            if (line.find("loading native BERT embedding model") != std::string_view::npos) ++loads_;
        });
        (void)set_log_filter("vantu_embed=info");
    }
    ~LoadCounter() {
        (void)set_log_filter("warn");
        set_log_sink({});
    }
    int loads() const { return loads_; }

private:
    std::atomic<int> loads_{0};
};

// Four threads make the first call at once; the load count and the equal results together show
// that one load served them all.
TEST(NativeEmbeddingService, ConcurrentFirstCallsShareOneLoadThatIsKept) {
    const EmbeddingModel model = EmbeddingModel::AllMiniLmL6V2;
    TinyCache cache(model);
    LoadCounter counter;
    NativeEmbeddingService service({model, std::nullopt});
    constexpr int kThreads = 4;
    // Releases the threads only when all four have arrived, so that their first calls compete
    // instead of running one after another.
    std::barrier start(kThreads);
    // Sized up front: each thread writes its own element, so no lock is needed, and join makes the
    // writes visible before they are read.
    std::vector<std::expected<EmbeddingBatch, EmbedError>> results(kThreads, EmbeddingBatch{});
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            results[i] = service.embed(kTexts, model);
        });
    for (auto& t : threads) t.join();
    for (const auto& r : results) {
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(*r, *results[0]);
    }
    // The model stays loaded even when its files go away.
    fs::remove_all(cache.dir());
    // With the folder gone a second load would have no files, so this answer has to come from the
    // model in memory.
    EXPECT_EQ(service.embed(kTexts, model).value(), *results[0]);
    EXPECT_EQ(counter.loads(), 1);
}

TEST(NativeEmbeddingService, AFailedLoadIsNeverRetried) {
    const EmbeddingModel model = EmbeddingModel::BgeSmallEnV15;
    EnvGuard env;
    env.set("QUARVEL_MODEL_CACHE", nullptr);
    env.set("HOME", nullptr);
    NativeEmbeddingService service({model, std::nullopt});
    const std::string text =
        "model initialization failed: Model not found: unable to determine cache directory; HOME and "
        "QUARVEL_MODEL_CACHE are unset; model folder: (none: HOME and QUARVEL_MODEL_CACHE are unset); put "
        "model.safetensors and the tokenizer file there, or start vantu-mcp with --no-embed to run without vectors";
    const auto first = service.embed(kTexts, model);
    ASSERT_FALSE(first);
    // The prefix "model initialization failed: " is 29 characters long, so substr(29) leaves the
    // bare reason that the error value carries; to_string puts the prefix back.
    EXPECT_EQ(first.error(), EmbedError(EmbedError::ModelInitialization{text.substr(29)}));

    TinyCache cache(model);  // the files are there now, but the outcome stands
    const auto second = service.embed(kTexts, model);
    ASSERT_FALSE(second);
    // The full first text again, although the files are now in place: the service keeps the error
    // itself, not just the fact that it failed.
    EXPECT_EQ(second.error().to_string(), text);
}

// Runs in a process of its own: the explanation is logged once per process.
TEST(NativeEmbeddingService, AModelThatCannotLoadIsExplainedOnceInTheLog) {
    // The threadsafe style starts the test program afresh for the child instead of only forking,
    // so what earlier tests logged in this process does not carry over.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The parent judges by the exit code, so the child gathers its checks in booleans and prints
    // the details to stderr when one fails.
    EXPECT_EXIT(
        {
            weights_test::TempDir cache;  // holds no model
            EnvGuard env;
            env.set("QUARVEL_MODEL_CACHE", cache.path().c_str());
            env.set("QUARVEL_MODEL_HUB", "https://hub.invalid");  // never reached
            std::vector<std::string> warnings;
            set_log_sink([&](std::string_view line) {
                if (line.find(" WARN ") != std::string_view::npos) warnings.emplace_back(line);
            });
            NativeEmbeddingService bge({EmbeddingModel::BgeSmallEnV15, std::nullopt});
            NativeEmbeddingService minilm({EmbeddingModel::AllMiniLmL6V2, std::nullopt});
            // Each reply keeps the load's text first, then says where the files go.
            const std::string where = "; model folder: " + (cache.path() / "bge-small-en-v1.5").string() +
                                      "; put model.safetensors and the tokenizer file there, or start vantu-mcp "
                                      "with --no-embed to run without vectors";
            bool replies_kept = true;
            for (int i = 0; i < 2; ++i) {
                // Two failures here and one of another model below make three, yet exactly one
                // warning is expected, naming the folder of the first.
                auto failed = bge.embed(kTexts, EmbeddingModel::BgeSmallEnV15);
                replies_kept = replies_kept && !failed &&
                               failed.error().to_string().starts_with(
                                   "model initialization failed: Download failed: "
                                   "https://hub.invalid/BAAI/bge-small-en-v1.5/resolve/main/model.safetensors: ") &&
                               failed.error().to_string().ends_with(where);
            }
            replies_kept = replies_kept && !minilm.embed(kTexts, EmbeddingModel::AllMiniLmL6V2);
            set_log_sink({});
            const std::string folder = "model_folder=" + (cache.path() / "bge-small-en-v1.5").string();
            const bool explained = warnings.size() == 1 && warnings[0].find(folder) != std::string::npos &&
                                   warnings[0].find("--no-embed") != std::string::npos;
            if (!replies_kept || !explained)
                std::fprintf(stderr, "replies kept: %d, warnings: %zu, first: %s\n", replies_kept, warnings.size(),
                             warnings.empty() ? "" : warnings[0].c_str());
            std::exit(replies_kept && explained ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Tells a computed vector from a remembered one: "hello there" has no planted record and must go
// through the model, while "hi" must come from the memo.
TEST(NativeEmbeddingService, Qwen3ModelsComeFromTheirDirectoryWithTheirMemo) {
    weights_test::TempDir home;
    const qwen_test::TinyShape shape;
    const auto dir = qwen_test::write_model(home.path(), shape, qwen_test::random_weights(shape));
    EnvGuard env;
    env.set("QUARVEL_QWEN_MODEL_DIR", dir.c_str());
    env.set("HOME", home.path().c_str());
    // A memo record of this model and dimension, planted for "hi".
    std::vector<float> marker(shape.hidden, 0.0f);
    // A one-hot vector is not what the random weights would be expected to give, so finding it in
    // the result shows that the memo was read.
    marker[3] = 1.0f;
    // Record layout: the key made from the token ids, the dimension cut to its first four bytes,
    // then the floats.
    std::string record = weights_test::u64_le(memo_key(qwen_test::ascii_ids("hi")));
    record += weights_test::u64_le(shape.hidden).substr(0, 4);
    record += weights_test::f32_bytes(marker);
    fs::create_directories(home / ".quarvel" / "cache");
    weights_test::write_bytes(home / ".quarvel" / "cache" / "embed_qwen3-embedding-0.6b_16d.bin", record);

    const EmbeddingModel model = EmbeddingModel::Qwen3Embedding0_6B;
    NativeEmbeddingService service({model, std::nullopt});
    const std::vector<std::string> texts = {"hello there", "hi"};
    const auto vectors = service.embed(texts, model);
    ASSERT_TRUE(vectors) << vectors.error().to_string();
    ASSERT_EQ(vectors->size(), 2u);
    auto direct = QwenModel::load(dir);
    ASSERT_TRUE(direct) << direct.error().to_string();
    EXPECT_EQ((*vectors)[0], qwen_forward(*direct, texts[0]).value());
    EXPECT_EQ((*vectors)[1], marker);
}

TEST(NativeEmbeddingService, ModelsThatCantLoadSayWhy) {
    EnvGuard env;
    weights_test::TempDir home;
    // The folder exists but is empty, and the second case still expects "not found", so the
    // directory alone does not count as a model.
    fs::create_directories(home / ".quarvel" / "models" / "qwen3-embedding-4b");
    env.set("QUARVEL_QWEN_MODEL_DIR", nullptr);
    struct Case {
        ModelConfig config;
        const char* home;
        std::string error;
    } cases[] = {
        {{EmbeddingModel::Qwen3Embedding0_6B, std::nullopt}, nullptr, "HOME not set"},
        {{EmbeddingModel::Qwen3Embedding4B, std::nullopt},
         home.path().c_str(),
         "Qwen3 model not found at " + (home / ".quarvel" / "models" / "qwen3-embedding-4b").string() +
             ". Download from Qwen/Qwen3-Embedding-4B"},
        {{EmbeddingModel::Qwen3Embedding0_6B, 31},
         home.path().c_str(),
         "invalid input: embedding output dimension 31 is below minimum 32"},
        {{EmbeddingModel::TextEmbedding3Small, std::nullopt},
         home.path().c_str(),
         "unsupported model: TextEmbedding3Small"},
    };
    for (const auto& c : cases) {
        // A null unsets HOME for the first case; the variable has to be in place before the
        // service is used.
        env.set("HOME", c.home);
        // A new service per case, as a failed load sticks to the one that made it.
        NativeEmbeddingService service(c.config);
        const auto result = service.embed(kTexts, c.config.model);
        ASSERT_FALSE(result) << c.error;
        EXPECT_TRUE(result.error().to_string().starts_with("model initialization failed: " + c.error +
                                                           "; model folder: "))
            << result.error().to_string();
    }
}

}  // namespace
}  // namespace vantu
