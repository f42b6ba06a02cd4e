// Builders of small safetensors files for the weights tests.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace vantu::weights_test {

// A fresh directory under the system temporary folder, removed at the end.
class TempDir {
public:
    TempDir() {
        static std::atomic<int> counter{0};
        path_ = std::filesystem::temp_directory_path() /
                ("vantu-weights-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string u64_le(std::uint64_t v) {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}

// The 8-byte header length, the header, then the data section.
inline std::string framed(std::string_view header, std::string_view data = {}) {
    return u64_le(header.size()) + std::string(header) + std::string(data);
}

inline std::string f32_bytes(const std::vector<float>& values) {
    std::string out(values.size() * 4, '\0');
    std::memcpy(out.data(), values.data(), out.size());
    return out;
}

inline std::string u16_bytes(const std::vector<std::uint16_t>& values) {
    std::string out;
    for (const std::uint16_t v : values) {
        out += static_cast<char>(v & 0xFF);
        out += static_cast<char>(v >> 8);
    }
    return out;
}

struct TensorSpec {
    std::string name;
    std::string dtype;
    std::vector<std::uint64_t> shape;
    std::string bytes;
};

inline std::string uint_list(const std::vector<std::uint64_t>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + std::to_string(values[i]);
    return out + "]";
}

// A whole file with the tensors stored one after another in the given order.
// Spaces after the header put the data start on a multiple of 4, or one byte
// past it when `aligned` is false.
inline std::string build_file(const std::vector<TensorSpec>& tensors, bool aligned = true) {
    std::string header = "{";
    std::string data;
    for (const auto& t : tensors) {
        if (header.size() > 1) header += ",";
        const std::uint64_t start = data.size();
        data += t.bytes;
        header += "\"" + t.name + "\":{\"dtype\":\"" + t.dtype + "\",\"shape\":" + uint_list(t.shape) +
                  ",\"data_offsets\":" + uint_list({start, data.size()}) + "}";
    }
    header += "}";
    while ((8 + header.size()) % 4 != (aligned ? 0u : 1u)) header += ' ';
    return framed(header, data);
}

// F32 tensor of the shape, every value equal to `fill`.
inline TensorSpec f32_tensor(std::string name, std::vector<std::uint64_t> shape, float fill = 0.0f) {
    std::uint64_t count = 1;
    for (const auto d : shape) count *= d;
    return {std::move(name), "F32", std::move(shape), f32_bytes(std::vector<float>(count, fill))};
}

}  // namespace vantu::weights_test
