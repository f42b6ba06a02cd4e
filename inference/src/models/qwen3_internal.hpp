#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "vantu/inference/qwen3.hpp"

namespace vantu {

namespace qwen_detail {

inline constexpr std::string_view kLogTarget = "quarvel_inference::model::qwen";

// The whole file; with `utf8` set, contents that are not valid UTF-8 fail
// with illegal_byte_sequence.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path, bool utf8);

}  // namespace qwen_detail

struct QwenModel::Shared {
    mutable std::mutex memo_lock;
    std::unordered_map<std::uint64_t, std::vector<float>> memo;
    kernels::WorkBufferPool work_buffers;
};

}  // namespace vantu
