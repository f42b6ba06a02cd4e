// Opening a BERT-sized weights file (12 layers, hidden 384, vocabulary 30522,
// about 130 MB in F32) and turning its tensors into float views: aligned F32
// is read in place, F16 and BF16 are converted once per tensor.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "vantu/inference/safetensors.hpp"
#include "vantu/inference/weights.hpp"

namespace {

using namespace vantu;

// Times how long a weights file takes to parse and to load, using one tensor set stored in three
// element types. The first call of files() builds the Files object, whose constructor runs
// write_model once per type, and write_model takes names and shapes from bert_tensors. The
// benchmarks then only borrow the stored paths, so they share the same files and must leave them
// unchanged. The folder is removed when the static object is destroyed at exit.
constexpr std::size_t kHidden = 384;
constexpr std::size_t kInter = 1536;
constexpr std::size_t kLayers = 12;

struct Tensor {
    std::string name;
    std::vector<std::uint64_t> shape;
};

std::vector<Tensor> bert_tensors() {
    std::vector<Tensor> out = {{"embeddings.word_embeddings.weight", {30522, kHidden}},
                               {"embeddings.position_embeddings.weight", {512, kHidden}},
                               {"embeddings.token_type_embeddings.weight", {2, kHidden}},
                               {"embeddings.LayerNorm.weight", {kHidden}},
                               {"embeddings.LayerNorm.bias", {kHidden}}};
    // Each layer adds 16 tensors, 6 in the inner loop and 10 after it, so the set holds 5 + 12 *
    // 16 = 197.
    for (std::size_t i = 0; i < kLayers; ++i) {
        const std::string p = "encoder.layer." + std::to_string(i);
        for (const char* part : {"query", "key", "value"}) {
            out.push_back({p + ".attention.self." + part + ".weight", {kHidden, kHidden}});
            out.push_back({p + ".attention.self." + part + ".bias", {kHidden}});
        }
        out.push_back({p + ".attention.output.dense.weight", {kHidden, kHidden}});
        out.push_back({p + ".attention.output.dense.bias", {kHidden}});
        out.push_back({p + ".attention.output.LayerNorm.weight", {kHidden}});
        out.push_back({p + ".attention.output.LayerNorm.bias", {kHidden}});
        // Weight shapes put the output size first: this layer maps 384 values to 1536, and
        // output.dense below maps them back with the two sizes swapped.
        out.push_back({p + ".intermediate.dense.weight", {kInter, kHidden}});
        out.push_back({p + ".intermediate.dense.bias", {kInter}});
        out.push_back({p + ".output.dense.weight", {kHidden, kInter}});
        out.push_back({p + ".output.dense.bias", {kHidden}});
        out.push_back({p + ".output.LayerNorm.weight", {kHidden}});
        out.push_back({p + ".output.LayerNorm.bias", {kHidden}});
    }
    return out;
}

// Writes the tensor set with random values in the given element type.
std::filesystem::path write_model(const std::filesystem::path& dir, const char* dtype, std::size_t elem) {
    // Offsets in the header count from the start of the tensor data, not of the file. In F32 the
    // word embeddings take 30522 * 384 * 4 = 46881792 bytes, so their range is [0,46881792] and
    // the next tensor begins at 46881792.
    std::string header = "{\"__metadata__\":{\"format\":\"pt\"}";
    std::uint64_t offset = 0;
    const auto tensors = bert_tensors();
    for (const auto& t : tensors) {
        std::uint64_t count = 1;
        for (const auto d : t.shape) count *= d;
        header += ",\"" + t.name + "\":{\"dtype\":\"" + dtype + "\",\"shape\":[";
        for (std::size_t i = 0; i < t.shape.size(); ++i) header += (i ? "," : "") + std::to_string(t.shape[i]);
        header += "],\"data_offsets\":[" + std::to_string(offset) + "," + std::to_string(offset + count * elem) + "]}";
        offset += count * elem;
    }
    // The padding goes after the closing brace, where JSON allows blanks. It brings the 8 length
    // bytes plus the header to a multiple of 8, so the data starts aligned and F32 can be read in
    // place; a 21-byte header gets 3 spaces.
    header += "}";
    while ((8 + header.size()) % 8) header += ' ';
    const auto path = dir / (std::string("model-") + dtype + ".safetensors");
    std::ofstream out(path, std::ios::binary);
    // Taken after the padding, since the length must cover the added spaces too.
    const std::uint64_t n = header.size();
    out.write(reinterpret_cast<const char*>(&n), 8);
    out << header;
    std::mt19937 rng(7);
    // The same 16-bit patterns serve all three types. Read as F16 they have magnitudes from 0.125
    // to just under 0.25; as BF16, or as the upper half of an F32, the exponent field lies between
    // 96 and 103, so no value is zero, subnormal, infinite or NaN.
    std::vector<std::uint16_t> chunk(1 << 20);
    std::uint64_t left = offset;
    while (left) {
        // Halves with exponents well inside the normal range.
        for (auto& v : chunk) v = static_cast<std::uint16_t>(0x3000 | (rng() & 0x83FF));
        // The last piece is cut to what is left, so the data ends exactly at the last offset in
        // the header.
        const std::uint64_t bytes = std::min<std::uint64_t>(left, chunk.size() * 2);
        out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(bytes));
        left -= bytes;
    }
    return path;
}

struct Files {
    Files() {
        dir =
            std::filesystem::temp_directory_path() / ("vantu-bench-weights-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(dir);
        f32 = write_model(dir, "F32", 4);
        f16 = write_model(dir, "F16", 2);
        bf16 = write_model(dir, "BF16", 2);
    }
    ~Files() {
        // The error_code overload reports a failed removal without throwing, which a destructor
        // must not do.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::filesystem::path dir, f32, f16, bf16;
};

Files& files() {
    static Files f;
    return f;
}

void BM_ParseHeader(benchmark::State& state) {
    // Fetched before the loop so that writing the files is not part of the measured time.
    const auto& path = files().f32;
    for (auto _ : state) {
        auto file = parse_safetensors(path);
        benchmark::DoNotOptimize(file);
    }
}
BENCHMARK(BM_ParseHeader)->Unit(benchmark::kMicrosecond);

// Parse plus the complete BERT weight set, as the model loader does.
void BM_LoadBert(benchmark::State& state, const std::filesystem::path& (*pick)()) {
    const auto& path = pick();
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        auto file = parse_safetensors(path);
        auto weights = load_bert_weights(*file, kLayers, kHidden);
        if (!weights) state.SkipWithError(weights.error().to_string().c_str());
        benchmark::DoNotOptimize(weights);
        // Counts the file as stored, header included, so an F16 file counts about half the bytes
        // of the F32 one for the same number of values.
        bytes += std::filesystem::file_size(path);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
// The return type is spelled out because a plain lambda would return a copy of the path and no
// longer convert to the expected function pointer.
BENCHMARK_CAPTURE(BM_LoadBert, f32_in_place, [] -> const std::filesystem::path& {
    return files().f32;
})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadBert, f16_converted, [] -> const std::filesystem::path& {
    return files().f16;
})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadBert, bf16_converted, [] -> const std::filesystem::path& {
    return files().bf16;
})->Unit(benchmark::kMillisecond);

}  // namespace
