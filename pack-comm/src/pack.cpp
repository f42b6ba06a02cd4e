#include "vantu/pack_comm/comm_pack.hpp"

#include "vantu/pack_comm/handlers.hpp"

namespace vantu::comm {

namespace {

using C = VerbCategory;

constexpr ParamDef kSend[] = {
    {"to", "string", "Recipient namespace (e.g. \"vessa:irun\"). Must not be empty.", true},
    {"content", "string", "Message body. Must not be empty.", true},
    {"subject", "string", "Optional subject line.", false},
    {"thread_id", "uuid", "Optional UUID to group messages into a thread.", false},
};
constexpr ParamDef kInbox[] = {
    {"limit", "integer", "Max messages to return. Default 20, max 200.", false},
    {"status", "string", "Filter by read status: \"unread\" (default) | \"read\" | \"all\".", false},
};
constexpr ParamDef kRead[] = {
    {"id", "string",
     "Short 8-char prefix or full UUID of the inbound message to mark read. Outbound messages cannot be marked read.",
     true},
};
constexpr ParamDef kReply[] = {
    {"id", "string", "Short 8-char prefix or full UUID of the message being replied to.", true},
    {"content", "string", "Reply body. Must not be empty.", true},
};
constexpr ParamDef kThread[] = {
    {"id", "string", "Thread root: short 8-char prefix or full UUID of the originating message.", true},
    {"limit", "integer", "Max messages to return. Default 100, max 500.", false},
};

constexpr VerbDef kVerbTable[] = {
    {"comm.send", "Send a message, optionally threaded.", kSend, C::Commissive},
    {"comm.inbox", "List inbound messages for the caller.", kInbox, C::Assertive},
    {"comm.read", "Mark an inbound message as read.", kRead, C::Declaration},
    {"comm.reply", "Reply to a message, threading linkage.", kReply, C::Commissive},
    {"comm.thread", "Retrieve all messages in a conversation thread, ordered chronologically.", kThread,
     C::Assertive},
};

constexpr std::string_view kNoteKinds[] = {"message"};
constexpr std::string_view kRequires[] = {"kg"};

constexpr std::string_view kSchema[] = {
    "CREATE INDEX IF NOT EXISTS idx_comm_message_direction ON notes(namespace, kind, "
    "json_extract(properties, '$.direction'), json_extract(properties, '$.read'), created_at DESC) "
    "WHERE deleted_at IS NULL",
    "CREATE INDEX IF NOT EXISTS idx_comm_message_thread ON notes(namespace, kind, "
    "json_extract(properties, '$.thread_id'), created_at DESC) WHERE deleted_at IS NULL",
};

class CommFactory final : public PackFactory {
public:
    std::string_view name() const override { return "comm"; }
    std::span<const std::string_view> requires_() const override { return kRequires; }
    std::unique_ptr<Pack> create(Runtime runtime) const override { return std::make_unique<CommPack>(std::move(runtime)); }
};

const CommFactory kFactory;

// Decodes the verb's record, then runs its handler.
template <class Params>
Result run(std::expected<Params, RuntimeError> (*decode)(const nlohmann::json&),
           Result (*handler)(const Runtime&, std::string_view, const Params&), const Runtime& runtime,
           const nlohmann::json& params, std::string_view namespace_) {
    auto decoded = decode(params);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return handler(runtime, namespace_, *decoded);
}

}  // namespace

std::span<const VerbDef> comm_verbs() { return kVerbTable; }

std::expected<nlohmann::json, RuntimeError> comm_dispatch(const Runtime& runtime, std::string_view verb,
                                                          nlohmann::json params, std::string_view namespace_) {
    if (verb == "comm.send") return run(decode_send, handle_send, runtime, params, namespace_);
    if (verb == "comm.inbox") return run(decode_inbox, handle_inbox, runtime, params, namespace_);
    if (verb == "comm.read") return run(decode_read, handle_read, runtime, params, namespace_);
    if (verb == "comm.reply") return run(decode_reply, handle_reply, runtime, params, namespace_);
    if (verb == "comm.thread") return run(decode_thread, handle_thread, runtime, params, namespace_);
    return std::unexpected(unhandled_verb("comm", verb));
}

std::span<const std::string_view> CommPack::note_kinds() const { return kNoteKinds; }

std::span<const std::string_view> CommPack::requires_() const { return kRequires; }

SchemaPlan CommPack::schema_plan() const { return SchemaPlan{"comm", kSchema}; }

std::expected<nlohmann::json, RuntimeError> CommPack::dispatch(std::string_view verb, nlohmann::json params,
                                                               const VerbRegistry& /*registry*/,
                                                               const DispatchContext& ctx) const {
    return comm_dispatch(runtime_, verb, std::move(params), ctx.namespace_);
}

const PackFactory& comm_pack_factory() { return kFactory; }

void register_comm_pack() { register_pack(kFactory); }

}  // namespace vantu::comm
