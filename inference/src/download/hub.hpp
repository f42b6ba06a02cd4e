#pragma once

// How the model files are reached: the hub's address, the certificates that
// are trusted, and where the expected digests come from. The program always
// uses `default_hub_access()`; tests point it at a local server.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vantu/inference/error.hpp"
#include "vantu/inference/model_files.hpp"

namespace vantu::hub {

inline constexpr std::string_view kUserAgent = "quarvel-inference/0.3.3";

struct HubAccess {
    std::string base_url;
    // A PEM file of trusted root certificates; the system's store when absent.
    std::optional<std::filesystem::path> trusted_roots;
    std::function<std::optional<ModelChecksums>(std::string_view canonical_name)> checksums;
};

HubAccess default_hub_access();

// `download_file` through the given access; with `expected_sha256` the body
// is hashed as it arrives and a body that does not match is removed and never
// reaches `destination`.
std::expected<void, InferenceError> fetch_file(const HubAccess& access, std::string_view url,
                                               const std::filesystem::path& destination,
                                               std::optional<std::string_view> expected_sha256 = std::nullopt);

std::expected<std::filesystem::path, InferenceError> ensure_model_files(const HubAccess& access, std::string_view name,
                                                                        const std::filesystem::path& root);

// The path with its extension replaced by "part".
std::filesystem::path part_path(const std::filesystem::path& destination);

}  // namespace vantu::hub
