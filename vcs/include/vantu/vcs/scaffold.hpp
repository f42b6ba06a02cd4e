// Laying out a repository for a graph kept under version control
// (`.vantu/kg/` with its two record files, `.vantu/.gitignore`,
// `.vantu/vantu.toml`, the pre-commit hook script, an optional CI workflow)
// and managing the Git pre-commit hook that runs the script. Plain file work
// relative to a repository root; no database is opened.
//
// Contracts: init only adds what is missing and never changes an existing
// file. The hook script and the installed Git hook are written with mode
// 0755. Install and uninstall only replace or remove a Git hook that holds
// the generated marker line; any other hook is refused with an error naming
// the file. Messages go to `say` as they happen, so what was reported before
// a failure stays reported.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vantu/vcs/error.hpp"

namespace vantu::vcs {

using Say = std::function<void(std::string_view)>;

// The generated files, byte for byte.
std::string_view ignore_file_text();
std::string_view config_file_text();
std::string_view hook_script_text();
std::string_view workflow_file_text();
// The line of the hook script that marks a hook as generated here.
std::string_view hook_marker_line();

struct InitOptions {
    std::filesystem::path repo = ".";
    bool ci = false;
    bool add_hooks = false;
};

std::expected<void, Failure> init_kg_repo(const InitOptions& options, const Say& say);
std::expected<void, Failure> install_hook(const std::filesystem::path& repo, const Say& say);
std::expected<void, Failure> uninstall_hook(const std::filesystem::path& repo, const Say& say);

struct HookStatus {
    bool symlink_exists = false;
    std::optional<std::string> symlink_target;
    bool target_valid = false;
};

// A relative link target is resolved against the folder holding the hook.
HookStatus hook_status(const std::filesystem::path& repo);

}  // namespace vantu::vcs
