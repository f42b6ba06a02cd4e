// The MCP server of vantu-mcp: the verb registry of the loaded packs, the
// protocol answers it decides (server information, tool listing, tool call)
// and the runtime side of running request operations.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vantu/mcp/jsonrpc.hpp"
#include "vantu/mcp/request_tool.hpp"
#include "vantu/runtime/error.hpp"
#include "vantu/runtime/registry.hpp"
#include "vantu/runtime/runtime.hpp"

namespace vantu::mcp {

struct ServerBuildError {
    enum class Kind { UnknownPack, MissingRequirement, Registry };

    Kind kind = Kind::UnknownPack;
    std::string pack;     // UnknownPack: the name; MissingRequirement: the requesting pack
    std::string missing;  // MissingRequirement: the required pack that was not requested
    std::optional<RuntimeError> registry;

    std::string to_string() const;
};

class McpServer final : public McpHandler, public OpHost {
public:
    // Instantiates the requested packs, builds the registry, installs the
    // packs' edge rules and applies their schema plans (a failing plan is
    // logged and skipped). Audit events go to namespace "local"'s event store
    // when the gate allows it and the store opens.
    static std::expected<std::unique_ptr<McpServer>, ServerBuildError> build(const Runtime& runtime,
                                                                             const std::vector<std::string>& packs);

    const VerbRegistry& registry() const { return registry_; }
    std::string instructions() const;
    std::string catalog() const;

    // McpHandler
    nlohmann::json server_info() override;
    std::expected<nlohmann::json, RpcError> list_tools(const nlohmann::json& params) override;
    std::expected<nlohmann::json, RpcError> call_tool(const nlohmann::json& params) override;
    // Begins the database pool's exit (Pool::begin_exit): the requests still
    // running and the last writes wait for another process's lock at most one
    // busy wait from now, and background loads give their waits up.
    void input_ended() override;

    // OpHost
    std::optional<bool> verb_is_internal(const std::string& verb) const override;
    std::expected<nlohmann::json, nlohmann::json> dispatch(const std::string& verb,
                                                           const nlohmann::json& args) override;
    bool verb_writes(const std::string& verb) const override;
    std::unique_ptr<WriteGroup> begin_writes() override;
    // Embeds, with the default model, the texts the operations' packs name.
    void prepare_writes(const std::vector<std::pair<std::string, nlohmann::json>>& writes) override;
    // Half the pool's readers (at least one): an operation holds at most two
    // at once. None without readers, where reads wait for the writer without
    // a time limit.
    std::optional<std::size_t> operations_at_once() const override;
    nlohmann::json present(const nlohmann::json& value, PresentationMode mode,
                           std::int64_t clock_seconds) const override;

private:
    McpServer(VerbRegistry registry, std::string default_namespace, Runtime runtime)
        : registry_(std::move(registry)),
          default_namespace_(std::move(default_namespace)),
          runtime_(std::move(runtime)) {}

    VerbRegistry registry_;
    std::string default_namespace_;
    Runtime runtime_;
};

// A runtime error as the reply's `error` value: the error object of an error
// record, else the error's text.
nlohmann::json error_value(const RuntimeError& error);

}  // namespace vantu::mcp
