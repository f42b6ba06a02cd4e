// Copying another repository's graph files into the read-only cache
// `.vantu/kg/remotes/<remote>/` of this repository: a shallow sparse clone by
// the outside `git` program into `.vantu/state/remote-staging`, the content
// hash of what was read (checked against an optional pin), sorted copies of
// the two files and `meta.json` in the cache.
//
// Contracts: only regular files of the clone are read (a symbolic link is
// refused, and the clone keeps links as plain files); the URL and ref never
// reach git as options; git runs without the caller's repository-location
// variables and never prompts. Cache files are written under unique names
// (exclusive, never through a link) and renamed into place; a cache directory
// that is a symbolic link is refused. The cache is untouched unless the pin
// check passed. The clone directory is removed however the fetch ends.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vantu/vcs/error.hpp"

namespace vantu::vcs {

struct FetchOptions {
    std::string remote;
    std::filesystem::path repo = ".";
    std::string url;
    std::string git_ref = "main";
    std::string namespace_ = "local";
    std::optional<std::string> pin;
    bool repin = false;
};

struct RemoteSyncReport {
    std::uint64_t entities = 0;
    std::uint64_t edges = 0;
    std::string cache_dir;
    std::string meta_path;
    std::string content_hash;
    bool repinned = false;
};

// Not empty, not "." or "..", only ASCII letters, digits, "-", "." and "_".
bool validate_remote_name(std::string_view name);

std::expected<RemoteSyncReport, Failure> fetch_remote(const FetchOptions& options);

}  // namespace vantu::vcs
