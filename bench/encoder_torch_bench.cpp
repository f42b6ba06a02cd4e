// Texts per second of the two encoders against a plain PyTorch form of the
// same encoders (inference/tests/torch_reference.py on Debian's python3-torch)
// on the same weights, both measured in this run: BERT of the all-MiniLM-L6
// shape (hidden 384, 6 layers, 12 heads, intermediate 1536, 30522 words) and
// a small Qwen3 shape (hidden 512, 4 layers, 8 query over 4 key/value heads of
// 64, intermediate 1536), at 16, 128 and 512 tokens, batches of 1 and 32, on
// one thread and on all.
//
// Arguments: model (0 BERT, 1 Qwen3), tokens, batch, threads (0 = all).
// Counters: texts_per_s (ours), torch_texts_per_s, ratio (ours / PyTorch),
// peak_mib and torch_peak_mib (resident high-water mark of each side while the
// point ran, weights included). Both sides run with malloc's mmap and trim
// thresholds raised (set here for this process; the PyTorch process gets
// MALLOC_MMAP_THRESHOLD_ and MALLOC_TRIM_THRESHOLD_) and the same thread count
// (OMP_NUM_THREADS, OPENBLAS_NUM_THREADS and torch.set_num_threads; PyTorch's
// BLAS is OpenBLAS, installed by scripts/install-deps). Qwen3 texts differ
// from pass to pass so that its memo never answers. VANTU_BENCH_TOKENS (for
// example "16,128") limits the lengths that PyTorch is timed at; filter ours
// to match.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "../inference/tests/bert_test_model.hpp"
#include "../inference/tests/qwen3_test_model.hpp"
#include "vantu/inference/bert.hpp"
#include "vantu/inference/compute_pool.hpp"
#include "vantu/inference/qwen3.hpp"

namespace {

using namespace vantu;

constexpr std::size_t kLongest = 512;
constexpr double kTorchSecondsPerPoint = 1.0;

const bool kMallocSet = [] {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    return true;
}();

std::size_t all_threads() {
    compute::set_threads(0);
    return compute::threads();
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double peak_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

struct TorchPoint {
    double texts_per_s = 0;
    double peak_mib = 0;
};
using PointKey = std::tuple<std::size_t, std::size_t, std::size_t>;  // tokens, batch, threads

// Runs the PyTorch side once for every point of a model; the ids of `texts`
// are cut to each point's length.
std::map<PointKey, TorchPoint> time_torch(const std::filesystem::path& dir, const char* kind,
                                          const std::vector<std::vector<std::uint32_t>>& texts) {
    std::vector<std::size_t> lengths = {16, 128, 512};
    if (const char* only = std::getenv("VANTU_BENCH_TOKENS")) {
        lengths.clear();
        for (const char* p = only; *p != '\0';) {
            char* end = nullptr;
            lengths.push_back(std::strtoul(p, &end, 10));
            p = *end == ',' ? end + 1 : end;
            if (end == p && *p != '\0') break;
        }
    }
    std::map<PointKey, TorchPoint> out;
    // One process per thread count: the BLAS under PyTorch takes its thread
    // count from the environment when it loads.
    for (const std::size_t threads : {std::size_t{1}, all_threads()}) {
        nlohmann::json cells = nlohmann::json::array();
        for (const std::size_t tokens : lengths)
            for (const std::size_t batch : {1, 32})
                cells.push_back({{"tokens", tokens}, {"batch", batch}, {"threads", threads}});
        const nlohmann::json request = {{"kind", kind}, {"pooling", "mean"}, {"texts", texts}, {"cells", cells}};
        const auto request_path = dir / "torch_request.json";
        std::ofstream(request_path) << request.dump();
        const char* python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
        const std::string count = std::to_string(threads);
        const std::string command =
            "MALLOC_MMAP_THRESHOLD_=33554432 MALLOC_TRIM_THRESHOLD_=1073741824 OMP_NUM_THREADS=" + count +
            " OPENBLAS_NUM_THREADS=" + count + " " + python + " '" + VANTU_SOURCE_ROOT +
            "/inference/tests/torch_reference.py' time '" + dir.string() + "' '" + request_path.string() + "' " +
            std::to_string(kTorchSecondsPerPoint);
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) continue;
        std::size_t tokens = 0, batch = 0, used = 0;
        double rate = 0, peak_kib = 0;
        while (std::fscanf(pipe, "%zu %zu %zu %lf %lf", &tokens, &batch, &used, &rate, &peak_kib) == 5)
            out[{tokens, batch, used}] = {rate, peak_kib / 1024.0};
        ::pclose(pipe);
    }
    return out;
}

std::vector<std::vector<std::uint32_t>> random_ids(std::size_t count, std::size_t length, std::uint32_t low,
                                                   std::uint32_t high, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::uint32_t> id(low, high);
    std::vector<std::vector<std::uint32_t>> out(count, std::vector<std::uint32_t>(length));
    for (auto& text : out)
        for (auto& v : text) v = id(rng);
    return out;
}

struct BertBench {
    bert_test::ModelDir dir{bert_test::Shape{.hidden = 384,
                                             .heads = 12,
                                             .intermediate = 1536,
                                             .layers = 6,
                                             .positions = kLongest,
                                             .types = 2,
                                             .vocab = 30522},
                            17};
    BertModel model;
    std::vector<std::vector<std::uint32_t>> texts = random_ids(32, kLongest, 0, 30521, 1);
    std::map<PointKey, TorchPoint> torch;

    static BertModel load(bert_test::ModelDir& d) {
        d.write_all();
        return *BertModel::from_dir(d.path());
    }
    BertBench() : model(load(dir)) { torch = time_torch(dir.path(), "bert", texts); }
};

struct QwenBench {
    static qwen_test::TinyShape shape() {
        return {.vocab = 260,
                .hidden = 512,
                .layers = 4,
                .heads = 8,
                .kv_heads = 4,
                .head_dim = 64,
                .intermediate = 1536,
                .max_positions = 1024};
    }
    weights_test::TempDir root;
    std::filesystem::path dir = qwen_test::write_model(root.path(), shape(), qwen_test::random_weights(shape(), 5));
    QwenModel model = *QwenModel::load(dir);
    std::map<PointKey, TorchPoint> torch;

    // Texts of `tokens` - 1 letters and the end token, all different from pass to pass.
    static std::vector<std::string> texts(std::size_t count, std::size_t tokens, std::uint64_t& round) {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < count; ++i, ++round) {
            std::string text(tokens - 1, 'a');
            for (std::size_t c = 0; c < text.size(); ++c) text[c] = static_cast<char>('a' + (round * 7 + c * 13) % 26);
            for (std::size_t b = 0; b < 10 && b < text.size(); ++b)
                text[b] = static_cast<char>('a' + ((round >> (3 * b)) & 7));
            out.push_back(std::move(text));
        }
        return out;
    }

    QwenBench() {
        std::uint64_t round = 1u << 40;
        std::vector<std::vector<std::uint32_t>> ids;
        for (const std::string& text : texts(32, kLongest, round)) ids.push_back(qwen_test::ascii_ids(text));
        torch = time_torch(dir, "qwen3", ids);
    }
};

void report(benchmark::State& state, double texts, double seconds, double peak, const TorchPoint& torch) {
    const double ours = texts / seconds;
    state.counters["texts_per_s"] = ours;
    state.counters["torch_texts_per_s"] = torch.texts_per_s;
    state.counters["ratio"] = torch.texts_per_s > 0 ? ours / torch.texts_per_s : 0;
    state.counters["peak_mib"] = peak;
    state.counters["torch_peak_mib"] = torch.peak_mib;
}

void BM_EncoderAgainstTorch(benchmark::State& state) {
    const bool qwen = state.range(0) == 1;
    const auto tokens = static_cast<std::size_t>(state.range(1));
    const auto batch = static_cast<std::size_t>(state.range(2));
    const std::size_t threads = state.range(3) == 0 ? all_threads() : static_cast<std::size_t>(state.range(3));
    const PointKey key{tokens, batch, threads};
    compute::set_threads(threads);
    double texts = 0;
    if (!qwen) {
        static BertBench b;
        std::vector<TokenizedInput> inputs(batch);
        for (std::size_t i = 0; i < batch; ++i) {
            inputs[i].input_ids.assign(b.texts[i].begin(), b.texts[i].begin() + static_cast<std::ptrdiff_t>(tokens));
            inputs[i].attention_mask.assign(tokens, 1);
            inputs[i].token_type_ids.assign(tokens, 0);
            inputs[i].real_length = tokens;
        }
        reset_peak();
        const auto start = std::chrono::steady_clock::now();
        for (auto _ : state) {
            benchmark::DoNotOptimize(bert_encode(b.model, inputs));
            texts += static_cast<double>(batch);
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        report(state, texts, seconds, peak_mib(), b.torch[key]);
    } else {
        static QwenBench q;
        static std::uint64_t round = 0;
        reset_peak();
        double seconds = 0;
        for (auto _ : state) {
            state.PauseTiming();
            const auto batch_texts = QwenBench::texts(batch, tokens, round);
            state.ResumeTiming();
            const auto start = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(qwen_forward_batch(q.model, batch_texts));
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            texts += static_cast<double>(batch);
        }
        report(state, texts, seconds, peak_mib(), q.torch[key]);
    }
    compute::set_threads(0);
}

BENCHMARK(BM_EncoderAgainstTorch)
    ->ArgNames({"qwen", "tokens", "batch", "threads"})
    ->ArgsProduct({{0, 1}, {16, 128, 512}, {1, 32}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0)
    ->UseRealTime();

}  // namespace
