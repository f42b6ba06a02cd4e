// The one MCP tool, `request`: its definition, argument decoding, and the
// execution of single operations, parallel batches and chains into the reply
// document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vantu/mcp/jsonrpc.hpp"
#include "vantu/request/request.hpp"
#include "vantu/runtime/presentation.hpp"

namespace vantu::mcp {

// Absent -> Agent; "agent", "verbose", "human" exactly; anything else fails
// with the message sent back to the client.
std::expected<PresentationMode, std::string> parse_presentation(const std::optional<std::string>& text);

// What running operations needs of the server's runtime.
// One writer transaction shared by the write operations of one request.
// Each operation runs as a savepoint of it, so a failing operation takes back
// only its own writes and reports its error as it would alone; what the
// others wrote becomes visible to other requests when `commit` succeeds.
class WriteGroup {
public:
    virtual ~WriteGroup() = default;
    // Runs the verb inside the group; reads inside it see the group's writes.
    virtual std::expected<nlohmann::json, nlohmann::json> dispatch(const std::string& verb,
                                                                   const nlohmann::json& args) = 0;
    // Commits what the operations wrote; on failure their writes are gone and
    // the error value is returned.
    virtual std::expected<void, nlohmann::json> commit() = 0;
};

class OpHost {
public:
    virtual ~OpHost() = default;
    // Whether the verb may write (its category is not a reading one). Unknown
    // verbs do not.
    virtual bool verb_writes(const std::string& /*verb*/) const { return false; }
    // A new group for the write operations of one request; none when the host
    // runs every operation on its own.
    virtual std::unique_ptr<WriteGroup> begin_writes() { return nullptr; }
    // Computes ahead what the write operations (verb, arguments) of one
    // group will need before it begins, so that its transaction is short.
    virtual void prepare_writes(const std::vector<std::pair<std::string, nlohmann::json>>& /*writes*/) {}
    // How many operations can run at once (the host makes the others wait
    // their turn in `dispatch` and `begin_writes`); none when there is no
    // such bound. A batch starts no more threads for its reads.
    virtual std::optional<std::size_t> operations_at_once() const { return std::nullopt; }
    // The first verb-table entry named `verb` in pack order: none when no
    // loaded pack lists it, else whether it is an internal sub-verb.
    virtual std::optional<bool> verb_is_internal(const std::string& verb) const = 0;
    // Runs the verb; a failure is the reply's `error` value (an error object
    // or a text).
    virtual std::expected<nlohmann::json, nlohmann::json> dispatch(const std::string& verb,
                                                                   const nlohmann::json& args) = 0;
    // Shapes a successful result for `mode` (Agent compacts, the others keep).
    virtual nlohmann::json present(const nlohmann::json& value, PresentationMode mode,
                                   std::int64_t clock_seconds) const = 0;
};

// Verbs whose results are always shown unchanged.
bool is_raw_result_verb(const std::string& verb);

struct RequestParams {
    std::string ops;
    std::optional<std::string> presentation;
    std::optional<std::vector<std::optional<std::string>>> presentation_per_op;
};

// Decodes a call's arguments (null counts as an empty object); the error is
// the reader's text, e.g. "missing field `ops`".
std::expected<RequestParams, std::string> decode_request_params(const nlohmann::json& arguments);

// Runs a parsed request; never fails: every failure is an entry of the reply.
// An entry's `tool` is the verb as sent, and an error quoting an argument's
// name quotes it as sent, each cut in its middle when long (`cut_long_text`).
nlohmann::json execute_request(OpHost& host, const ParsedRequest& request, PresentationMode mode,
                               const std::optional<std::vector<PresentationMode>>& per_op);

// One tool call: parse, check presentation, execute, and print the reply
// within one protocol line: results kept whole in order while they fit, the
// others answered smaller in their place (a read fails with its size, a
// write stays done with its identifiers, a failure's long texts are cut).
std::expected<std::string, RpcError> request_tool_call(OpHost& host, const RequestParams& params);

// The reply document as pretty-printed text.
std::string print_reply(const nlohmann::json& reply);

const std::string& request_tool_description();
const nlohmann::json& request_input_schema();

struct CatalogEntry {
    std::string verb;
    std::string description;
};
// "  {verb} \u2014 {description}\n" per entry, sorted by verb byte-wise.
std::string verb_catalog(std::vector<CatalogEntry> entries);

}  // namespace vantu::mcp
