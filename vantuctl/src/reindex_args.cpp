/*
 * Declares the options of the reindex command and turns the parsed values into a ReindexArgs. The
 * two methods are tied by the option names: each name add_args declares is read under the same
 * spelling in from_parsed, and a rename must change both.
 */
#include "vantu/vantuctl/reindex_args.hpp"

#include <limits>

#include "arg_support.hpp"

namespace vantu::ctl {

using cli::ValueKind;
using detail::Reader;

void ReindexArgs::add_args(cli::CommandSpec& cmd) {
    detail::add_group(
        cmd, "ReindexArgs",
        {detail::value("db", ValueKind::Path, detail::kDbHelp),
         detail::value("model", ValueKind::Text, "Embedding model name (uses runtime default when omitted)"),
         detail::value("batch_size", ValueKind::Unsigned32, "Records per embedding batch (default 100, max 500)",
                       "100"),
         detail::flag("keep_existing", "Keep existing vectors instead of dropping before re-embedding"),
         detail::value("namespace", ValueKind::Text, "Namespace to operate on", "local"),
         detail::flag("human", detail::kHumanOutputHelp)});
}

std::expected<ReindexArgs, cli::MatchError> ReindexArgs::from_parsed(const cli::Values& values) {
    Reader r(values);
    ReindexArgs a{r.optional_path("db"),
                  r.optional_text("model"),
                  static_cast<std::uint32_t>(r.number("batch_size", std::numeric_limits<std::uint32_t>::max())),
                  r.flag("keep_existing"),
                  r.text("namespace"),
                  r.flag("human")};
    return r.finish(std::move(a));
}

}  // namespace vantu::ctl
