// Texts per second of the two encoders against a plain PyTorch form of the
// same encoders (inference/tests/torch_reference.py on Debian's python3-torch)
// on the same weights and token ids, both measured in this run: BERT of the
// all-MiniLM-L6 shape (hidden 384, 6 layers, 12 heads, intermediate 1536,
// 30522 words) and a small Qwen3 shape (hidden 512, 4 layers, 8 query over 4
// key/value heads of 64, intermediate 1536), at 16, 128 and 512 tokens,
// batches of 1 and 32, on one thread and on all.
//
// Each point runs interleaved rounds: PyTorch for about a second (a server
// process per model, thread count and allocator setting, loaded once, its
// threads waiting passively while ours run), then ours for about as long; the
// counters are the medians over the rounds (VANTU_BENCH_ROUNDS, default 3).
//
// Our side runs as the programs ship: this process changes no allocator
// setting. PyTorch gets, per point, the fastest of three settings of the C
// library's allocator (through MALLOC_* variables): its defaults; mmap and
// trim thresholds raised to 32 MiB and 1 GiB; no mmap at all and the trim
// threshold at 64 GiB (so that buffers above the largest mmap threshold, such
// as BERT's attention scores at 512 tokens × 32, stay in the heap and are not
// faulted in again at every pass). Each setting is timed once before the rounds.
//
// Arguments: model (0 BERT, 1 Qwen3), tokens, batch, threads (0 = all).
// Counters: texts_per_s (ours), torch_texts_per_s, ratio (ours / PyTorch),
// peak_mib and torch_peak_mib (resident high-water mark of each side while the
// point ran, weights included), faults_per_pass and torch_faults_per_pass
// (minor page faults of each process per batch, which stay near zero when work
// buffers are reused), torch_setting (0, 1 or 2 as listed above). Both sides
// run on the same thread count (OMP_NUM_THREADS, OPENBLAS_NUM_THREADS and
// torch.set_num_threads; PyTorch's BLAS is OpenBLAS, installed by
// scripts/install-deps). Qwen3 texts differ from pass to pass so that its memo
// never answers.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "../inference/tests/bert_test_model.hpp"
#include "../inference/tests/qwen3_test_model.hpp"
#include "vantu/inference/bert.hpp"
#include "vantu/inference/compute_pool.hpp"
#include "vantu/inference/qwen3.hpp"

namespace {

using namespace vantu;

constexpr std::size_t kLongest = 512;
constexpr double kTorchSecondsPerPoint = 1.0;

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

long minor_faults() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

struct TorchPoint {
    double texts_per_s = 0;
    double peak_mib = 0;
    double faults_per_pass = 0;
};

// The allocator settings PyTorch is timed under: variable, value pairs.
struct TorchSetting {
    std::vector<std::pair<const char*, const char*>> environment;
};
const std::vector<TorchSetting>& torch_settings() {
    static const std::vector<TorchSetting> settings = {
        {{}},
        {{{"MALLOC_MMAP_THRESHOLD_", "33554432"}, {"MALLOC_TRIM_THRESHOLD_", "1073741824"}}},
        {{{"MALLOC_MMAP_MAX_", "0"}, {"MALLOC_TRIM_THRESHOLD_", "68719476736"}}},
    };
    return settings;
}

// A PyTorch process that has loaded one model on a fixed thread count and
// times the cells it is sent on standard input.
class TorchServer {
public:
    TorchServer(const std::filesystem::path& dir, const char* kind,
                const std::vector<std::vector<std::uint32_t>>& texts, std::size_t threads,
                const TorchSetting& setting) {
        const nlohmann::json request = {{"kind", kind}, {"pooling", "mean"}, {"texts", texts}};
        const auto request_path = dir / ("torch_request_" + std::to_string(threads) + ".json");
        std::ofstream(request_path) << request.dump();
        int to_child[2], from_child[2];
        // Close-on-exec, so that a later server holds no end of this one's pipes.
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
        const std::string count = std::to_string(threads);
        const std::string script = std::string(VANTU_SOURCE_ROOT) + "/inference/tests/torch_reference.py";
        const std::string seconds = std::to_string(kTorchSecondsPerPoint);
        const char* python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(to_child[0], 0);
            ::dup2(from_child[1], 1);
            ::close(to_child[1]);
            ::close(from_child[0]);
            for (const auto& [name, value] : setting.environment) ::setenv(name, value, 1);
            ::setenv("OMP_NUM_THREADS", count.c_str(), 1);
            ::setenv("OPENBLAS_NUM_THREADS", count.c_str(), 1);
            ::setenv("OMP_WAIT_POLICY", "PASSIVE", 1);
            ::execlp(python, python, script.c_str(), "serve", dir.c_str(), request_path.c_str(), seconds.c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        in_ = ::fdopen(to_child[1], "w");
        out_ = ::fdopen(from_child[0], "r");
    }
    TorchServer(const TorchServer&) = delete;
    TorchServer& operator=(const TorchServer&) = delete;
    ~TorchServer() {
        if (in_ != nullptr) std::fclose(in_);
        if (out_ != nullptr) std::fclose(out_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }

    // One timed run of a cell; zeros when the process is gone.
    TorchPoint time(std::size_t tokens, std::size_t batch, std::size_t threads) {
        if (in_ == nullptr || out_ == nullptr) return {};
        std::fprintf(in_, "%zu %zu %zu\n", tokens, batch, threads);
        std::fflush(in_);
        std::size_t t = 0, b = 0, used = 0;
        double rate = 0, peak_kib = 0, faults = 0;
        if (std::fscanf(out_, "%zu %zu %zu %lf %lf %lf", &t, &b, &used, &rate, &peak_kib, &faults) != 6) return {};
        return {rate, peak_kib / 1024.0, faults};
    }

private:
    pid_t pid_ = -1;
    std::FILE* in_ = nullptr;
    std::FILE* out_ = nullptr;
};

// The servers of one model, one per thread count and setting, started on first use.
class TorchServers {
public:
    TorchServers(std::filesystem::path dir, const char* kind, std::vector<std::vector<std::uint32_t>> texts)
        : dir_(std::move(dir)), kind_(kind), texts_(std::move(texts)) {}
    TorchServer& on(std::size_t threads, std::size_t setting) {
        auto& server = servers_[{threads, setting}];
        if (!server) server = std::make_unique<TorchServer>(dir_, kind_, texts_, threads, torch_settings()[setting]);
        return *server;
    }

private:
    std::filesystem::path dir_;
    const char* kind_;
    std::vector<std::vector<std::uint32_t>> texts_;
    std::map<std::pair<std::size_t, std::size_t>, std::unique_ptr<TorchServer>> servers_;
};

std::size_t rounds() {
    const char* text = std::getenv("VANTU_BENCH_ROUNDS");
    const long n = text != nullptr ? std::strtol(text, nullptr, 10) : 3;
    return n > 0 ? static_cast<std::size_t>(n) : 3;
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
    TorchServers torch{dir.path(), "bert", texts};

    static BertModel load(bert_test::ModelDir& d) {
        d.write_all();
        return *BertModel::from_dir(d.path());
    }
    BertBench() : model(load(dir)) {}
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
    std::unique_ptr<TorchServers> torch;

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
        std::uint64_t round = std::uint64_t{1} << 40;
        std::vector<std::vector<std::uint32_t>> ids;
        for (const std::string& text : texts(32, kLongest, round)) ids.push_back(qwen_test::ascii_ids(text));
        torch = std::make_unique<TorchServers>(dir, "qwen3", std::move(ids));
    }
};

struct OurPoint {
    double texts_per_s = 0;
    double faults_per_pass = 0;
};

// Our texts per second over about kTorchSecondsPerPoint (at least one pass).
template <typename Pass>
OurPoint our_rate(std::size_t batch, Pass&& pass) {
    double seconds = 0;
    double passes = 0;
    const long faults = minor_faults();
    while (seconds < kTorchSecondsPerPoint) {
        seconds += pass();
        passes += 1;
    }
    return {passes * static_cast<double>(batch) / seconds, static_cast<double>(minor_faults() - faults) / passes};
}

void BM_EncoderAgainstTorch(benchmark::State& state) {
    const bool qwen = state.range(0) == 1;
    const auto tokens = static_cast<std::size_t>(state.range(1));
    const auto batch = static_cast<std::size_t>(state.range(2));
    const std::size_t threads = state.range(3) == 0 ? all_threads() : static_cast<std::size_t>(state.range(3));
    compute::set_threads(threads);
    std::vector<double> ours, theirs, ratios, faults, torch_faults;
    double peak = 0, torch_peak = 0;
    std::size_t setting = 0;
    // The fastest PyTorch setting, then rounds of PyTorch then ours; `pass`
    // runs one batch and returns its seconds.
    const auto run_rounds = [&](TorchServers& torch, auto&& pass) {
        double best = -1;
        for (std::size_t s = 0; s < torch_settings().size(); ++s) {
            const double rate = torch.on(threads, s).time(tokens, batch, threads).texts_per_s;
            if (rate > best) {
                best = rate;
                setting = s;
            }
        }
        pass();  // warm-up
        for (std::size_t r = 0; r < rounds(); ++r) {
            const TorchPoint t = torch.on(threads, setting).time(tokens, batch, threads);
            reset_peak();
            const OurPoint o = our_rate(batch, pass);
            peak = std::max(peak, peak_mib());
            torch_peak = std::max(torch_peak, t.peak_mib);
            ours.push_back(o.texts_per_s);
            theirs.push_back(t.texts_per_s);
            ratios.push_back(t.texts_per_s > 0 ? o.texts_per_s / t.texts_per_s : 0);
            faults.push_back(o.faults_per_pass);
            torch_faults.push_back(t.faults_per_pass);
        }
    };
    const auto timed = [](auto&& run) {
        const auto start = std::chrono::steady_clock::now();
        run();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    for (auto _ : state) {
        if (!qwen) {
            static BertBench b;
            std::vector<TokenizedInput> inputs(batch);
            for (std::size_t i = 0; i < batch; ++i) {
                inputs[i].input_ids.assign(b.texts[i].begin(),
                                           b.texts[i].begin() + static_cast<std::ptrdiff_t>(tokens));
                inputs[i].attention_mask.assign(tokens, 1);
                inputs[i].token_type_ids.assign(tokens, 0);
                inputs[i].real_length = tokens;
            }
            run_rounds(b.torch, [&] { return timed([&] { benchmark::DoNotOptimize(bert_encode(b.model, inputs)); }); });
        } else {
            static QwenBench q;
            static std::uint64_t round = 0;
            run_rounds(*q.torch, [&] {
                const auto batch_texts = QwenBench::texts(batch, tokens, round);
                return timed([&] { benchmark::DoNotOptimize(qwen_forward_batch(q.model, batch_texts)); });
            });
        }
    }
    state.counters["texts_per_s"] = bench_support::median_of(ours);
    state.counters["torch_texts_per_s"] = bench_support::median_of(theirs);
    state.counters["ratio"] = bench_support::median_of(ratios);
    state.counters["peak_mib"] = peak;
    state.counters["torch_peak_mib"] = torch_peak;
    state.counters["faults_per_pass"] = bench_support::median_of(faults);
    state.counters["torch_faults_per_pass"] = bench_support::median_of(torch_faults);
    state.counters["torch_setting"] = static_cast<double>(setting);
    compute::set_threads(0);
}

BENCHMARK(BM_EncoderAgainstTorch)
    ->ArgNames({"qwen", "tokens", "batch", "threads"})
    ->ArgsProduct({{0, 1}, {16, 128, 512}, {1, 32}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
