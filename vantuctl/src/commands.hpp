// The command handlers that the dispatcher runs, and the one writer of
// standard output they share.
#pragma once

#include <expected>
#include <string_view>

#include "vantu/vantuctl/args.hpp"
#include "vantu/types/try.hpp"
#include "vantu/vantuctl/error.hpp"

namespace vantu::ctl {

using CtlResult = std::expected<void, CtlError>;

// Writes the text to standard output and flushes it; a failed write (a closed
// pipe among others) is an error, so the command cannot report success.
CtlResult print_out(std::string_view text);

CtlResult run_backend(const BackendCommand& command);
CtlResult run_db(const DbCommand& command);
CtlResult run_pack(const PackCommand& command);
CtlResult run_engine(const EngineCommand& command);
CtlResult run_vector(const VectorCommand& command);
CtlResult run_reindex(const ReindexArgs& args);
CtlResult run_kg(const KgCommand& command);
// The repository-only `kg` commands: no database is opened.
CtlResult run_kg_init(const InitArgs& args);
CtlResult run_kg_hook(const HookCommand& command);
CtlResult run_kg_validate(const ValidateArgs& args);
CtlResult run_kg_fetch(const FetchArgs& args);
CtlResult run_sync(const SyncArgs& args);

}  // namespace vantu::ctl
