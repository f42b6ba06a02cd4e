/*
 * Builds a server that exposes a registry of verbs through one tool named `request`, and runs
 * those verbs for it. McpServer::build must succeed first: it sets up auditing, loads packs,
 * builds the registry and prepares the runtime. A tool call is then checked, decoded and handed to
 * request_tool_call together with the server itself. Single operations run through
 * McpServer::dispatch, while grouped writes share one scope and one write turn in a
 * ServerWriteGroup. Both take turns from the same pool gate, and both turn runtime errors into
 * JSON with error_value.
 */
#include "vantu/mcp/server.hpp"

#include <algorithm>

#include "vantu/db/event_store.hpp"
#include "vantu/db/pool.hpp"
#include "vantu/runtime/audit_queue.hpp"
#include "vantu/mcp/args.hpp"
#include "vantu/runtime/dispatch.hpp"
#include "vantu/runtime/presentation.hpp"
#include "vantu/runtime/reply_error.hpp"

namespace vantu::mcp {

using nlohmann::json;

namespace {

// Joins the names with ", " and no trailing separator, so names a and b give "a, b". With nothing
// registered the result is empty.
std::string joined_pack_names() {
    std::string out;
    for (auto name : registered_pack_names()) {
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

}  // namespace

std::string ServerBuildError::to_string() const {
    switch (kind) {
        case Kind::UnknownPack: return "unknown pack name " + pack + " \u2014 built-in packs: " + joined_pack_names();
        case Kind::MissingRequirement:
            return "pack " + pack + " requires " + missing + ", which is not in the requested pack list; add --pack " +
                   missing + " before --pack " + pack;
        // The registry error is present only for this kind, so its absence is tolerated and leaves
        // just the prefix.
        case Kind::Registry: return "pack registry build failed: " + (registry ? registry->to_string() : std::string());
    }
    // Reached only if kind holds none of the values handled above.
    return {};
}

// Returns the first pack or registry error as a ServerBuildError. The steps are ordered: settings
// must be complete before the registry consumes them, and the registry must be fully used here
// before it is moved into the server.
std::expected<std::unique_ptr<McpServer>, ServerBuildError> McpServer::build(const Runtime& runtime,
                                                                             const std::vector<std::string>& packs) {
    std::string default_namespace = runtime.config().default_namespace;
    DispatchSettings settings = default_dispatch_settings();
    // A configured gate replaces the default one. The authorize call below dereferences
    // settings.gate, so one of the two must be set.
    if (runtime.config().gate) settings.gate = runtime.config().gate;
    settings.default_namespace = default_namespace;

    // Audit events are written when the gate lets the runtime act in "local"
    // and the event store opens; otherwise the server runs without them.
    if (authorize(*settings.gate, "local")) {
        if (auto store = SqliteEventStore::open(runtime.storage().store_backend(), "local")) {
            // The runtime and the dispatch settings share this one queue. It is attached before
            // the runtime is cloned for the packs and the server.
            auto queue = std::make_shared<AuditQueue>(std::move(*store), runtime.storage().pool);
            runtime.set_audit_queue(queue);
            settings.audit_store = std::move(queue);
        }
    }

    // Fills settings.packs in place, so it has to run before settings is moved into the registry
    // build.
    if (auto loaded = instantiate_packs(packs, runtime.clone(), settings.packs); !loaded) {
        const auto& e = loaded.error();
        if (e.kind == PackLoadError::Kind::UnknownPack)
            return std::unexpected(ServerBuildError{ServerBuildError::Kind::UnknownPack, e.pack, {}, {}});
        // Any other load error is treated as a missing requirement, with e.dep naming the pack
        // that has to be added.
        return std::unexpected(ServerBuildError{ServerBuildError::Kind::MissingRequirement, e.pack, e.dep, {}});
    }
    auto registry = VerbRegistry::build(std::move(settings));
    if (!registry) return std::unexpected(ServerBuildError{ServerBuildError::Kind::Registry, {}, {}, registry.error()});

    // The default namespace's stores are opened (their schemas ensured) now,
    // so that its first reads need no writer.
    (void)runtime.note_store(default_namespace);
    (void)runtime.entity_store(default_namespace);
    (void)runtime.graph_store(default_namespace);
    (void)runtime.event_store(default_namespace);
    (void)runtime.note_text_store(default_namespace);
    (void)runtime.entity_text_store(default_namespace);

    // Edge rules collected across the whole registry are set before any pack registers with the
    // runtime; schema plans are applied after every pack has registered.
    runtime.set_edge_rules(registry->collect_edge_rules());
    for (const auto& pack : registry->packs()) pack->register_with_runtime(runtime);
    registry->apply_schema_plans(*runtime.storage().pool);

    return std::unique_ptr<McpServer>(
        new McpServer(std::move(*registry), std::move(default_namespace), runtime.clone()));
}

// Lists public verbs only. Both instructions and list_tools use it, so the two texts agree on
// which verbs exist.
std::string McpServer::catalog() const {
    std::vector<CatalogEntry> entries;
    for (const auto& v : registry_.public_verbs())
        entries.push_back({std::string(v.verb->name), std::string(v.verb->description)});
    return verb_catalog(std::move(entries));
}

// The pack list names every built-in pack, loaded or not, whereas the catalog shows what this
// server's registry holds.
std::string McpServer::instructions() const {
    return "vantu \u2014 request-only MCP surface. One tool, `request`, dispatches verbs through the loaded pack "
           "registry. Configure packs via VANTU_PACKS or --pack (built-ins: " +
           joined_pack_names() + "). Verbs registered on this server:\n" + catalog() +
           "\nFor the parameters of a verb, call it with help=true, e.g. create(help=true): it answers its "
           "parameters instead of running.";
}

json McpServer::server_info() {
    // The doubled braces matter: nlohmann reads a list of pairs as an object, but a lone pair such
    // as {"tools", x} as a two-element array.
    return json{{"capabilities", {{"tools", json::object()}}},
                {"serverInfo", {{"name", kServerName}, {"version", kServerVersion}}},
                {"instructions", instructions()}};
}

std::expected<json, RpcError> McpServer::list_tools(const json&) {
    json tool = {{"name", "request"},
                 {"description", request_tool_description() + "\n\nVerbs registered on this server:\n" + catalog()},
                 {"inputSchema", request_input_schema()}};
    return json{{"tools", json::array({tool})}};
}

// The name is checked before the task field, so the same field gives different errors: name "x"
// with a task yields kInternalError, "request" with a task yields kInvalidParams, and "x" without
// one yields "tool not found".
std::expected<json, RpcError> McpServer::call_tool(const json& params) {
    if (!params.is_object() || !params.contains("name") || !params["name"].is_string() ||
        params["name"].get<std::string>() != "request") {
        if (params.is_object() && params.contains("task"))
            return std::unexpected(RpcError{kInternalError, "Task processing not implemented"});
        return std::unexpected(RpcError{kInvalidParams, "tool not found"});
    }
    if (params.contains("task"))
        return std::unexpected(RpcError{kInvalidParams, "Tool does not support task-based invocation"});
    // Absent arguments reach the decoder as JSON null, which leaves it to decide whether that is
    // acceptable.
    auto decoded = decode_request_params(params.value("arguments", json()));
    if (!decoded)
        return std::unexpected(RpcError{kInvalidParams, "failed to deserialize parameters: " + decoded.error()});
    auto text = request_tool_call(*this, *decoded);
    if (!text) return std::unexpected(text.error());
    return json{{"content", json::array({json{{"type", "text"}, {"text", std::move(*text)}}})}, {"isError", false}};
}

void McpServer::input_ended() {
    if (const std::shared_ptr<Pool>& pool = runtime_.storage().pool) pool->begin_exit();
}

// Three answers: nullopt for an unknown verb, true for a subhandler, false for any other
// registered verb.
std::optional<bool> McpServer::verb_is_internal(const std::string& verb) const {
    auto found = registry_.find_verb(verb);
    if (!found) return std::nullopt;
    return found->verb->visibility == Visibility::Subhandler;
}

std::expected<json, json> McpServer::dispatch(const std::string& verb, const json& args) {
    // An operation outside a write group reads (or writes on its own): it
    // waits for its turn here rather than for a connection.
    std::optional<OperationGate::Turn> turn;
    // The turn lives until the function returns, so it covers the whole registry dispatch. An
    // unknown verb counts as a read here. Without a pool no turn is taken.
    if (const std::shared_ptr<Pool>& pool = runtime_.storage().pool)
        turn.emplace(pool->gate().take(verb_writes(verb) ? OperationGate::Access::Write : OperationGate::Access::Read));
    auto outcome = registry_.dispatch(verb, args);
    if (!outcome) return std::unexpected(error_value(outcome.error()));
    return std::move(*outcome);
}

// Gathers the texts of all writes into one embedding call: two writes with one and two texts make
// a single batch of three. Unknown verbs are skipped, and without a default model nothing is done.
void McpServer::prepare_writes(const std::vector<std::pair<std::string, json>>& writes) {
    if (runtime_.default_model_name().empty()) return;
    std::vector<std::string> texts;
    for (const auto& [verb, args] : writes) {
        auto found = registry_.find_verb(verb);
        if (!found || found->pack == nullptr) continue;
        for (auto& text : found->pack->texts_to_embed(verb, args)) texts.push_back(std::move(text));
    }
    // The vectors land in the embedding cache, where the operations find
    // them; a failure is left for the operation to report.
    if (!texts.empty()) (void)runtime_.embed_batch(texts);
}

// Gives the gate's read limit, or nullopt when there is no pool and so no gate to set one.
std::optional<std::size_t> McpServer::operations_at_once() const {
    const std::shared_ptr<Pool>& pool = runtime_.storage().pool;
    if (!pool) return std::nullopt;
    return pool->gate().read_limit();
}

// Every known category except Assertive counts as writing, so a newly added category takes write
// turns by default.
bool McpServer::verb_writes(const std::string& verb) const {
    auto found = registry_.find_verb(verb);
    return found && found->verb->category != VerbCategory::Assertive;
}

namespace {

// The server's write group: the scope is begun with the first operation, so a
// request whose writes never run holds no writer lock.
class ServerWriteGroup final : public WriteGroup {
public:
    // The registry is held by reference, so the group must not outlive the server that created it.
    ServerWriteGroup(const VerbRegistry& registry, Runtime runtime)
        : registry_(registry), runtime_(std::move(runtime)) {}

    std::expected<json, json> dispatch(const std::string& verb, const json& args) override {
        if (!scope_) {
            // The group's turn is this process's one write turn, held until
            // it commits; the writer lock is then free or soon free.
            Pool& pool = *runtime_.storage().pool;
            // If beginning the scope fails, the turn is kept; this check stops a later attempt
            // from taking a second one.
            if (!turn_) turn_.emplace(pool.gate().take(OperationGate::Access::Write));
            auto begun = WriteScope::begin(pool);
            if (!begun) return std::unexpected(error_value(RuntimeError(std::move(begun.error()))));
            scope_ = std::move(*begun);
        }
        // Each operation runs as its own write unit inside the shared scope. A failed one returns
        // its error but leaves scope_ set, so later operations still join the same scope.
        const Runtime bound = runtime_.in_scope(*scope_);
        auto outcome = bound.write_unit([&](const Runtime& tx) { return registry_.dispatch(verb, args, &tx); });
        if (!outcome) return std::unexpected(error_value(outcome.error()));
        return std::move(*outcome);
    }

    // A group that never began a scope commits successfully as a no-op. Otherwise the scope is
    // released before the turn, even when the commit fails, and a later dispatch would begin a new
    // scope.
    std::expected<void, json> commit() override {
        if (!scope_) return {};
        auto committed = scope_->commit();
        scope_.reset();
        turn_.reset();
        if (!committed) return std::unexpected(error_value(RuntimeError(std::move(committed.error()))));
        return {};
    }

private:
    const VerbRegistry& registry_;
    Runtime runtime_;
    // Members are destroyed in reverse order of declaration, so keep this above scope_: a group
    // dropped without a commit then closes its scope while still holding the turn.
    std::optional<OperationGate::Turn> turn_;  // ends after the scope
    std::unique_ptr<WriteScope> scope_;
};

}  // namespace

std::unique_ptr<WriteGroup> McpServer::begin_writes() {
    return std::make_unique<ServerWriteGroup>(registry_, runtime_.clone());
}

json McpServer::present(const json& value, PresentationMode mode, std::int64_t clock_seconds) const {
    return present_value(value, mode, clock_seconds);
}

// Yields an object for a VantuError and a plain string for any other error, so consumers must
// accept both shapes.
json error_value(const RuntimeError& error) {
    if (const VantuError* record = error.get<VantuError>()) {
        try {
            json object;
            to_json(object, *record);
            return object;
        } catch (const std::exception&) {
            // If the full conversion throws, the message still gets through under the kind
            // "internal".
            return json{{"kind", "internal"}, {"message", record->message}};
        }
    }
    return error.to_string();
}

}  // namespace vantu::mcp
