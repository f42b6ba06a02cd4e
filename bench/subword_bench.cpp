// WordPiece encoding speed over a generated vocabulary: single texts with
// and without the word cache, and batches that go to worker threads.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "vantu/inference/subword.hpp"

namespace {

// One token per line. The fixed seed and plain modulo draws give the same vocabulary on each run,
// so timings can be compared.
std::string make_vocab() {
    std::string vocab = "[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\n";
    const std::string letters = "etaoinshrdlucmfwyp";
    std::mt19937 rng(7);
    for (int i = 0; i < 30000; ++i) {
        // Every third token is a "##" continuation piece, which WordPiece needs to split a word.
        std::string token = i % 3 == 0 ? "##" : "";
        const int len = 1 + static_cast<int>(rng() % 6);
        for (int k = 0; k < len; ++k) token += letters[rng() % letters.size()];
        vocab += token + "\n";
    }
    return vocab + ".\n,\n";
}

std::vector<std::string> make_texts(std::size_t count) {
    const std::string letters = "etaoinshrdlucmfwypÉé";
    std::mt19937 rng(11);
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < count; ++i) {
        std::string text;
        for (int w = 0; w < 60; ++w) {
            // Words have 2 to 10 letters and vocabulary tokens at most 6, so a word of 7 or more
            // always needs several pieces.
            const int len = 2 + static_cast<int>(rng() % 9);
            for (int k = 0; k < len; ++k) text += letters[rng() % 18];
            // Words 10, 20 and so on up to 60 end a sentence, giving six full stops per text.
            text += w % 10 == 9 ? ". " : " ";
        }
        texts.push_back(std::move(text));
    }
    return texts;
}

void BM_WordPieceTokenize(benchmark::State& state) {
    auto tokenizer = *vantu::parse_vocab_txt(make_vocab(), static_cast<std::size_t>(state.range(0)));
    const auto texts = make_texts(64);
    std::size_t i = 0;
    // Cycling through 64 texts brings the same words back, which gives the word cache something to
    // reuse.
    for (auto _ : state) benchmark::DoNotOptimize(tokenizer.tokenize(texts[i++ % texts.size()]));
    state.SetLabel(state.range(0) ? "word cache" : "no word cache");
}
BENCHMARK(BM_WordPieceTokenize)->Arg(8192)->Arg(0);

void BM_WordPieceBatch(benchmark::State& state) {
    // The first argument is the number of texts in a batch, the second the word cache size, with 0
    // for none.
    auto tokenizer = *vantu::parse_vocab_txt(make_vocab(), static_cast<std::size_t>(state.range(1)));
    const auto texts = make_texts(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(tokenizer.tokenize_batch(texts));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
// Wall-clock time is used because the main thread's processor time would leave out work done on
// the worker threads.
BENCHMARK(BM_WordPieceBatch)->Args({16, 8192})->Args({64, 8192})->Args({64, 0})->UseRealTime();

}  // namespace
