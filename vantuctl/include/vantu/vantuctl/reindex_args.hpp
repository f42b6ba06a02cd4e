// Arguments of `vantuctl reindex`.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "vantu/types/cli.hpp"

namespace vantu::ctl {

// Sits directly in the Command variant with no group around it, so the root table registers its
// add_args where the groups register add_subcommands.
struct ReindexArgs {
    std::optional<std::filesystem::path> db;
    std::optional<std::string> model;
    // Narrower than the 64-bit result of Reader::number, so a limit that fits 32 bits has to be
    // applied on reading.
    std::uint32_t batch_size = 100;
    bool keep_existing = false;
    std::string ns = "local";  // --namespace
    bool human = false;

    static void add_args(cli::CommandSpec& cmd);
    static std::expected<ReindexArgs, cli::MatchError> from_parsed(const cli::Values& values);
    bool operator==(const ReindexArgs&) const = default;
};

}  // namespace vantu::ctl
