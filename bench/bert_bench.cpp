// BERT encoder throughput on a small-model-sized encoder with random weights
// (6 layers, hidden 384, 12 heads, intermediate 1536): texts per second for
// batches of 1 and 32 sentences of 12 to 40 words.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "vantu/inference/bert.hpp"

namespace {

// Times bert_forward on a model that the program writes to disk itself. BenchModel assembles a
// vocabulary, a config and a safetensors file in a temporary directory, then loads them through
// BertModel::from_dir. One static instance serves each run of the benchmark, so the build happens
// once and stays outside the timed loop. Both the weights and the sentences come from fixed seeds,
// which keeps runs comparable.
constexpr std::size_t kHidden = 384;
constexpr std::size_t kLayers = 6;
constexpr std::size_t kIntermediate = 1536;
constexpr std::size_t kPositions = 512;
constexpr std::size_t kWords = 2000;

void write(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A model directory with a vocab.txt of plain words and seeded random weights.
class BenchModel {
public:
    BenchModel() : dir_(std::filesystem::temp_directory_path() / ("vantu-bert-bench-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(dir_);
        // One token per line, the line index being its id: the special tokens take 0 to 4, so
        // word(i) gets id i + 5.
        std::string vocab = "[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\n";
        for (std::size_t i = 0; i < kWords; ++i) vocab += word(i) + "\n";
        write(dir_ / "vocab.txt", vocab);
        // 2000 words plus 5 special tokens give 2005, the row count of the word embedding matrix
        // as well.
        const std::size_t v = kWords + 5;
        // The sizes here are literals and must change together with the constants above, which
        // shape the tensors.
        write(dir_ / "config.json",
              "{\"vocab_size\": " + std::to_string(v) +
                  ", \"hidden_size\": 384, \"num_hidden_layers\": 6, "
                  "\"num_attention_heads\": 12, \"intermediate_size\": 1536, \"max_position_embeddings\": 512, "
                  "\"type_vocab_size\": 2, \"layer_norm_eps\": 1e-12}");

        add("embeddings.word_embeddings.weight", {v, kHidden});
        add("embeddings.position_embeddings.weight", {kPositions, kHidden});
        add("embeddings.token_type_embeddings.weight", {2, kHidden});
        add("embeddings.LayerNorm.weight", {kHidden});
        add("embeddings.LayerNorm.bias", {kHidden});
        for (std::size_t l = 0; l < kLayers; ++l) {
            const std::string p = "encoder.layer." + std::to_string(l);
            for (const char* part :
                 {".attention.self.query", ".attention.self.key", ".attention.self.value", ".attention.output.dense"}) {
                add(p + part + ".weight", {kHidden, kHidden});
                add(p + part + ".bias", {kHidden});
            }
            add(p + ".attention.output.LayerNorm.weight", {kHidden});
            add(p + ".attention.output.LayerNorm.bias", {kHidden});
            // Weight shapes are output by input, so this layer widens 384 to 1536 and the later
            // output.dense narrows it back.
            add(p + ".intermediate.dense.weight", {kIntermediate, kHidden});
            add(p + ".intermediate.dense.bias", {kIntermediate});
            add(p + ".output.dense.weight", {kHidden, kIntermediate});
            add(p + ".output.dense.bias", {kHidden});
            add(p + ".output.LayerNorm.weight", {kHidden});
            add(p + ".output.LayerNorm.bias", {kHidden});
        }
        // Closes the JSON object, so no add may follow. The spaces then align the tensor data to 4
        // bytes: a header of 101 bytes gets 3, since 8 + 104 = 112.
        header_ += "}";
        while ((8 + header_.size()) % 4 != 0) header_ += ' ';
        // The file starts with the header length, padding included, as 8 little-endian bytes: 300
        // becomes 2C 01 and six zeros.
        std::string file(8, '\0');
        for (int i = 0; i < 8; ++i) file[i] = static_cast<char>((header_.size() >> (8 * i)) & 0xFF);
        write(dir_ / "model.safetensors", file + header_ + data_);
        data_.clear();

        auto model = vantu::BertModel::from_dir(dir_);
        if (!model) {
            std::fprintf(stderr, "%s\n", model.error().to_string().c_str());
            std::abort();
        }
        model_.emplace(std::move(*model));
    }
    ~BenchModel() { std::filesystem::remove_all(dir_); }

    const vantu::BertModel& model() const { return *model_; }

    static std::string word(std::size_t i) { return "w" + std::to_string(i); }

private:
    // Appends random floats to data_ and their entry to header_. Offsets count from the start of
    // the data and exclude the end: the first tensor, 2005 x 384 floats, spans 0 to 3079680. All
    // calls share rng_, so reordering them changes the weights.
    void add(const std::string& name, std::vector<std::size_t> shape) {
        std::size_t count = 1;
        std::string dims;
        for (const auto d : shape) {
            count *= d;
            dims += (dims.empty() ? "" : ",") + std::to_string(d);
        }
        // Normalization weights multiply, so they are drawn around 1; everything else, biases
        // included, is drawn around 0.
        const bool norm_weight = name.ends_with("LayerNorm.weight");
        std::uniform_real_distribution<float> dist(norm_weight ? 0.9f : -0.1f, norm_weight ? 1.1f : 0.1f);
        std::vector<float> values(count);
        for (auto& x : values) x = dist(rng_);
        const std::size_t start = data_.size();
        data_.append(reinterpret_cast<const char*>(values.data()), count * sizeof(float));
        // header_ holds only the opening brace before the first entry, which therefore gets no
        // comma.
        header_ += (header_.size() > 1 ? ",\"" : "\"") + name + "\":{\"dtype\":\"F32\",\"shape\":[" + dims +
                   "],\"data_offsets\":[" + std::to_string(start) + "," + std::to_string(data_.size()) + "]}";
    }

    std::filesystem::path dir_;
    std::mt19937 rng_{11};
    std::string header_ = "{";
    std::string data_;
    std::optional<vantu::BertModel> model_;
};

const BenchModel& bench_model() {
    static const BenchModel model;
    return model;
}

// Reseeds on every call, so the batch of 1 is the first sentence of the batch of 32.
std::vector<std::string> sentences(std::size_t n) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<std::size_t> length(12, 40);
    std::uniform_int_distribution<std::size_t> pick(0, kWords - 1);
    std::vector<std::string> out(n);
    for (auto& s : out) {
        for (std::size_t w = length(rng); w > 0; --w) s += BenchModel::word(pick(rng)) + (w > 1 ? " " : ".");
    }
    return out;
}

void BM_BertForward(benchmark::State& state) {
    const auto& model = bench_model().model();
    const auto texts = sentences(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto out = vantu::bert_forward(model, texts);
        benchmark::DoNotOptimize(out);
    }
    // Counts texts rather than batches: 10 iterations of 32 sentences report 320 items.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * texts.size()));
}
BENCHMARK(BM_BertForward)->Arg(1)->Arg(32)->Unit(benchmark::kMillisecond);

}  // namespace
