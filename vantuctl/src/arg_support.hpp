// Building blocks shared by the argument records: declaring arguments the
// same way everywhere, and reading the parse back field by field.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include "vantu/types/cli.hpp"

namespace vantu::ctl::detail {

inline constexpr const char* kDbHelp = "Database path (defaults to `~/.vantu/vantu-graph.db`)";
inline constexpr const char* kDbRequiredHelp =
    "SQLite database path. Required so this command never defaults to ~/.vantu";
inline constexpr const char* kHumanOutputHelp = "Print human-readable output instead of JSON";
inline constexpr const char* kHumanTableHelp = "Print a human-readable table instead of JSON";

// A long option `--id` (underscores written as dashes) with value name ID.
cli::OptionSpec value(const std::string& id, cli::ValueKind kind, const char* help,
                      std::optional<std::string> default_value = std::nullopt);
cli::OptionSpec required_value(const std::string& id, cli::ValueKind kind, const char* help);
cli::OptionSpec flag(const std::string& id, const char* help);
// A required positional argument, filled in declaration order.
cli::OptionSpec positional(const std::string& id, cli::ValueKind kind, const char* help);

// Appends the record's group (named after it, listing every argument) and its arguments.
void add_group(cli::CommandSpec& cmd, const char* group, std::vector<cli::OptionSpec> args);

struct SubcommandDef {
    const char* name;
    const char* help;
    void (*add_args)(cli::CommandSpec&);
};

// Appends the subcommands in order; the parent then requires one and shows its
// help when named alone.
void add_subcommands(cli::CommandSpec& parent, std::initializer_list<SubcommandDef> subcommands);

// Reads fields in record order; the first missing one is the error.
class Reader {
public:
    explicit Reader(const cli::Values& values) : values_(values) {}

    std::string text(const char* id);
    std::optional<std::string> optional_text(const char* id);
    std::filesystem::path path(const char* id);
    std::optional<std::filesystem::path> optional_path(const char* id);
    bool flag(const char* id);
    std::uint64_t number(const char* id, std::uint64_t max);
    std::vector<std::string> all(const char* id) const { return values_.all(id); }
    // A value-list field: the index of the stored name in `names`.
    std::size_t choice(const char* id, std::span<const std::string_view> names);

    template <class T>
    std::expected<T, cli::MatchError> finish(T record) {
        if (missing_) return std::unexpected(*missing_);
        return record;
    }

private:
    std::optional<std::string> required(const char* id);

    const cli::Values& values_;
    std::optional<cli::MatchError> missing_;
};

// A stored value that the declared tree cannot have produced.
[[noreturn]] void bad_stored_value(const char* id, const std::string& value);

// Reads a choice of subcommands: the alternative whose name matches, read by its own reader.
template <class Group, class... Alternatives>
std::expected<Group, cli::MatchError> read_choice(const cli::Values& values,
                                                  const std::array<const char*, sizeof...(Alternatives)>& names) {
    const cli::Values* sub = values.subcommand_values();
    if (sub == nullptr || values.subcommand.empty()) {
        return std::unexpected(cli::MatchError{cli::MatchError::Kind::MissingSubcommand, ""});
    }
    std::optional<std::expected<Group, cli::MatchError>> out;
    std::size_t index = 0;
    auto attempt = [&]<class Alternative>() {
        if (!out && values.subcommand == names[index]) {
            auto record = Alternative::from_parsed(*sub);
            if (record)
                out.emplace(Group{std::move(*record)});
            else
                out.emplace(std::unexpected(record.error()));
        }
        ++index;
    };
    (attempt.template operator()<Alternatives>(), ...);
    if (!out) return std::unexpected(cli::MatchError{cli::MatchError::Kind::InvalidSubcommand, values.subcommand});
    return std::move(*out);
}

}  // namespace vantu::ctl::detail
