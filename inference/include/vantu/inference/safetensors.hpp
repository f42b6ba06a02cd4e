#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantu/inference/error.hpp"

// Reader of safetensors weight files: an 8-byte little-endian header length,
// a JSON header naming every tensor with its element type, shape and byte
// range, then the data section. The file is mapped read-only; tensor data is
// only touched when a tensor is asked for.
namespace vantu {

// Element types that are read; entries of any other type are left out.
enum class Dtype : std::uint8_t { F32, F16, BF16 };

std::string_view dtype_name(Dtype dtype);  // "F32", "F16", "BF16"
std::size_t dtype_size(Dtype dtype);       // 4, 2, 2

// One tensor of the table. Offsets count from the start of the data section;
// parse_safetensors guarantees start <= end <= data length and that the
// shape's element count times the element size equals end - start.
struct TensorEntry {
    Dtype dtype = Dtype::F32;
    std::vector<std::uint64_t> shape;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    // 32-bit float copy for tensors that can't be read in place, made at most
    // once by the first tensor_float on the entry.
    mutable std::once_flag converted_once;
    mutable std::unique_ptr<float[]> converted;
};

// Views borrow from the SafetensorsFile they came from and must not outlive it.
struct F32TensorView {
    std::span<const float> data;
    std::span<const std::uint64_t> shape;
};

// A tensor of shape [n]; an absent optional tensor is an empty view.
struct VectorView {
    std::span<const float> data;
    std::size_t n = 0;
};

// A row-major tensor of shape [rows, cols]; an absent optional tensor is an
// empty view.
struct MatrixView {
    std::span<const float> data;
    std::size_t rows = 0;
    std::size_t cols = 0;
};

class SafetensorsFile {
public:
    SafetensorsFile(SafetensorsFile&&) noexcept;
    SafetensorsFile& operator=(SafetensorsFile&&) noexcept;
    ~SafetensorsFile();

    // Names of all entries, in no particular order.
    std::vector<std::string> tensor_names() const;
    std::size_t tensor_count() const;
    // The entry's dimensions, or nothing when no entry has that name.
    std::optional<std::vector<std::uint64_t>> tensor_shape(std::string_view name) const;
    const TensorEntry* find(std::string_view name) const;
    // Offset of the data section from the start of the file (8 + header length).
    std::uint64_t data_start() const;

    // The tensor as 32-bit floats: aligned F32 data in place from the map,
    // anything else converted once and kept. Safe to call from several threads.
    std::expected<F32TensorView, InferenceError> tensor_float(std::string_view name) const;
    // tensor_float, then the stored shape must be exactly [n] / [rows, cols].
    std::expected<VectorView, InferenceError> load_vector(std::string_view name, std::size_t n) const;
    std::expected<MatrixView, InferenceError> load_matrix(std::string_view name, std::size_t rows,
                                                          std::size_t cols) const;

    struct Impl;

private:
    explicit SafetensorsFile(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;

    friend std::expected<SafetensorsFile, InferenceError> parse_safetensors(const std::filesystem::path& path);
};

// Maps the file and reads and checks its header; every failure is
// InvalidSafetensors.
std::expected<SafetensorsFile, InferenceError> parse_safetensors(const std::filesystem::path& path);

}  // namespace vantu
