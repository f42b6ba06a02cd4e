// Tokenizer speed on real tokenizer files against the reference tokenizers,
// in the same run: MB/s of text on one thread and batched on all threads,
// for WordPiece (BERT), byte-level BPE (GPT-2, Qwen3), BPE with byte
// fallback (Gemma3) and Unigram (ALBERT model file and tokenizer.json).
// Counters: MB/s (ours), ref_MB/s (the reference on the same texts and
// threads), x_ref (ours / reference). Batched runs take 256 texts a batch on
// both sides. The batch64_vs_loop cases time ours alone in interleaved rounds:
// the corpus in batches of 64 texts against a loop of single-text batches
// over the same texts (as the one_thread cases run) (MB/s of each, medians; x_loop = batch / loop). Needs
// scripts/install-deps.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "../inference/tests/reference/tokenizer_corpus.hpp"
#include "vantu/inference/bpe_tokenizer.hpp"
#include "vantu/inference/subword.hpp"
#include "vantu/inference/tokenizer_files.hpp"
#include "vantu/inference/tokenizer_loader.hpp"
#include "vantu/inference/unigram_tokenizer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantu;

constexpr int kReferenceRounds = 3;
// Texts per batch in the batched runs, for both sides. One thread: batches
// of one text for us; the reference gets the same batches as batched and
// one thread.
constexpr std::size_t kBatch = 256;

struct Fixture {
    fs::path dir;
    std::vector<std::string> texts;
    std::size_t bytes = 0;
    bool ready = false;

    Fixture() {
        dir = fs::temp_directory_path() / ("vantu-tokbench-" + std::to_string(getpid()));
        fs::create_directories(dir);
        texts = tokref::hard_cases();
        for (auto& t : tokref::machine_texts(1'500'000)) texts.push_back(std::move(t));
        for (const auto& t : texts) bytes += t.size();
        tokref::write_texts_json(dir / "texts.json", texts);
        ready = tokref::run_command(tokref::node_command("prepare '" + dir.string() + "'")) == 0;
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// Seconds the reference takes for one pass over the corpus.
double reference_seconds(const std::string& name, bool all_threads) {
    static std::map<std::pair<std::string, bool>, double> cache;
    const auto key = std::pair{name, all_threads};
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    const Fixture& f = fixture();
    const std::string d = "'" + f.dir.string() + "'";
    const std::string rounds = std::to_string(kReferenceRounds);
    std::string out;
    if (name == "albert") {
        const std::string threads = all_threads ? std::to_string(std::thread::hardware_concurrency()) : "1";
        tokref::run_command(tokref::python_command("time " + d + "/albert/tokenizer.model " + d + "/texts.json " +
                                                   rounds + " " + threads + " " + std::to_string(kBatch)),
                            &out);
    } else {
        const std::string env = all_threads ? "" : "RAYON_NUM_THREADS=1 ";
        tokref::run_command(env + tokref::node_command("time " + d + " " + d + "/texts.json " + name + " " + rounds +
                                                       " " + std::to_string(kBatch)),
                            &out);
    }
    double seconds = 0;
    if (auto doc = parse_tokenizer_json(out); doc && doc->find("seconds") && doc->find("seconds")->as_number()) {
        seconds = *doc->find("seconds")->as_number();
    }
    return cache[key] = seconds;
}

// The named tokenizer, cut to no length limit so that whole texts are
// encoded as the reference encodes them; null after reporting a skip.
std::shared_ptr<Tokenizer> unlimited_tokenizer(benchmark::State& state, const std::string& name) {
    Fixture& f = fixture();
    if (!f.ready) {
        state.SkipWithError("tokenizer references missing: run scripts/install-deps");
        return nullptr;
    }
    auto loaded = load_tokenizer(f.dir / name);
    if (!loaded) {
        state.SkipWithError(loaded.error().to_string().c_str());
        return nullptr;
    }
    std::shared_ptr<Tokenizer> tokenizer = *loaded;
    constexpr std::size_t kNoLimit = std::size_t{1} << 20;
    if (auto* w = dynamic_cast<WordPieceTokenizer*>(tokenizer.get())) {
        tokenizer = std::make_shared<WordPieceTokenizer>(w->with_max_seq_len(kNoLimit));
    } else if (auto* b = dynamic_cast<BpeTokenizer*>(tokenizer.get())) {
        tokenizer = b->with_max_seq_len(kNoLimit);
    } else if (auto* s = dynamic_cast<SentencePieceTokenizer*>(tokenizer.get())) {
        tokenizer = s->with_max_seq_len(kNoLimit);
    }
    return tokenizer;
}

void run_case(benchmark::State& state, const std::string& name, bool all_threads) {
    Fixture& f = fixture();
    const std::shared_ptr<Tokenizer> tokenizer = unlimited_tokenizer(state, name);
    if (!tokenizer) return;
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (all_threads) {
            const std::span<const std::string> all(f.texts);
            for (std::size_t i = 0; i < all.size(); i += kBatch) {
                benchmark::DoNotOptimize(tokenizer->tokenize_batch(all.subspan(i, std::min(kBatch, all.size() - i))));
            }
        } else {
            for (const std::string& text : f.texts) {
                benchmark::DoNotOptimize(tokenizer->tokenize_batch(std::span<const std::string>(&text, 1)));
            }
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double ours = static_cast<double>(f.bytes) * static_cast<double>(state.iterations()) / seconds / 1e6;
    const double reference = static_cast<double>(f.bytes) / reference_seconds(name, all_threads) / 1e6;
    state.counters["MB/s"] = ours;
    state.counters["ref_MB/s"] = reference;
    state.counters["x_ref"] = ours / reference;
    state.SetBytesProcessed(static_cast<std::int64_t>(f.bytes) * state.iterations());
}

constexpr std::size_t kSmallBatch = 64;
constexpr int kLoopRounds = 5;

// The corpus in batches of 64 texts against single-text calls over the same
// texts, in interleaved rounds, on the compute pool's threads.
void run_batch_against_loop(benchmark::State& state, const std::string& name) {
    Fixture& f = fixture();
    const std::shared_ptr<Tokenizer> tokenizer = unlimited_tokenizer(state, name);
    if (!tokenizer) return;
    const std::span<const std::string> all(f.texts);
    const auto mb_per_s = [&](auto&& pass) {
        const auto start = std::chrono::steady_clock::now();
        pass();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return static_cast<double>(f.bytes) / seconds / 1e6;
    };
    std::vector<double> batch_rates, loop_rates, ratios;
    for (auto _ : state) {
        for (int round = 0; round < kLoopRounds; ++round) {
            const double loop = mb_per_s([&] {
                for (const std::string& text : all)
                    benchmark::DoNotOptimize(tokenizer->tokenize_batch(std::span<const std::string>(&text, 1)));
            });
            const double batch = mb_per_s([&] {
                for (std::size_t i = 0; i < all.size(); i += kSmallBatch)
                    benchmark::DoNotOptimize(
                        tokenizer->tokenize_batch(all.subspan(i, std::min(kSmallBatch, all.size() - i))));
            });
            loop_rates.push_back(loop);
            batch_rates.push_back(batch);
            ratios.push_back(batch / loop);
        }
    }
    state.counters["MB/s"] = bench_support::median_of(batch_rates);
    state.counters["loop_MB/s"] = bench_support::median_of(loop_rates);
    state.counters["x_loop"] = bench_support::median_of(ratios);
}

void register_cases() {
    for (const char* name : {"bert", "gpt2", "qwen3", "gemma3", "albert", "albert-json"}) {
        for (const bool all_threads : {false, true}) {
            const std::string label =
                std::string("Tokenizer/") + name + (all_threads ? "/batch_all_threads" : "/one_thread");
            benchmark::RegisterBenchmark(
                label.c_str(), [name, all_threads](benchmark::State& state) { run_case(state, name, all_threads); })
                ->Unit(benchmark::kMillisecond)
                ->MinTime(2.0)
                ->UseRealTime();
        }
        benchmark::RegisterBenchmark((std::string("Tokenizer/") + name + "/batch64_vs_loop").c_str(),
                                     [name](benchmark::State& state) { run_batch_against_loop(state, name); })
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1)
            ->UseRealTime();
    }
}

const int registered = (register_cases(), 0);

}  // namespace
