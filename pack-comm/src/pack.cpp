/*
 * Describes the message verbs to the runtime and binds each to its decoder and handler. A call
 * enters through the verb table, where an instance of comm_bound_verb decodes the parameters and
 * runs the handler in the caller's namespace. The factory builds the pack around a runtime and
 * becomes known to the registry only once register_comm_pack is called. The tables are static
 * constants, so the spans handed out over them stay valid for the whole program.
 */
#include "vantu/pack_comm/comm_pack.hpp"

#include "vantu/pack_comm/handlers.hpp"

namespace vantu::comm {

namespace {

using C = VerbCategory;
using V = Visibility;

// Decodes the verb's record, then runs its handler in the call's namespace.
template <class Params, std::expected<Params, RuntimeError> (*Decode)(const nlohmann::json&),
          Result (*Handle)(const Runtime&, std::string_view, const Params&)>
VerbResult comm_bound_verb(const Pack&, VerbCall call) {
    // A record that fails to decode ends the call here, before the handler or the runtime is
    // involved.
    auto decoded = Decode(call.params);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return Handle(call.runtime, call.ctx.namespace_, *decoded);
}

// These tables describe parameters to callers; the decoders work from their own field tables in
// handlers.cpp. A changed name, type or required flag has to be made in both places.
constexpr ParamDef kSend[] = {
    {"to", "string", "Recipient namespace (e.g. \"vessa:irun\"). Must not be empty.", true},
    {"content", "string", "Message body. Must not be empty.", true},
    {"subject", "string", "Optional subject line.", false},
    {"thread_id", "uuid", "Optional UUID to group messages into a thread.", false},
};
// The default and maximum quoted here repeat the numbers that handle_inbox passes to
// effective_limit, and kThread does the same for handle_thread.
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

// Decoder and handler are template arguments tied to one Params type, so pairing a decoder with
// another verb's handler does not compile.
constexpr VerbDef kVerbTable[] = {
    {"comm.send", "Send a message, optionally threaded.", kSend, C::Commissive, V::Public,
     &comm_bound_verb<SendParams, decode_send, handle_send>},
    {"comm.inbox", "List inbound messages for the caller.", kInbox, C::Assertive, V::Public,
     &comm_bound_verb<InboxParams, decode_inbox, handle_inbox>},
    {"comm.read", "Mark an inbound message as read.", kRead, C::Declaration, V::Public,
     &comm_bound_verb<ReadParams, decode_read, handle_read>},
    {"comm.reply", "Reply to a message, threading linkage.", kReply, C::Commissive, V::Public,
     &comm_bound_verb<ReplyParams, decode_reply, handle_reply>},
    {"comm.thread", "Retrieve all messages in a conversation thread, ordered chronologically.", kThread, C::Assertive,
     V::Public, &comm_bound_verb<ThreadParams, decode_thread, handle_thread>},
};

constexpr std::string_view kNoteKinds[] = {"message"};
constexpr std::string_view kRequires[] = {"kg"};

// SQLite can use an expression index only for a query with the same json_extract expression, and a
// partial one only if the query also implies `deleted_at IS NULL`. Changing a property path or the
// live-row condition on one side alone would silently lose the index. IF NOT EXISTS lets the plan
// run again on an existing database.
constexpr std::string_view kSchema[] = {
    "CREATE INDEX IF NOT EXISTS idx_comm_message_direction ON notes(namespace, kind, "
    "json_extract(properties, '$.direction'), json_extract(properties, '$.read'), created_at DESC) "
    "WHERE deleted_at IS NULL",
    "CREATE INDEX IF NOT EXISTS idx_comm_message_thread ON notes(namespace, kind, "
    "json_extract(properties, '$.thread_id'), created_at DESC) WHERE deleted_at IS NULL",
    // The inbox reads one direction newest first and tests the read mark row
    // by row, stopping at its limit.
    "CREATE INDEX IF NOT EXISTS idx_comm_message_recent ON notes(namespace, kind, "
    "json_extract(properties, '$.direction'), created_at DESC) WHERE deleted_at IS NULL",
};

class CommFactory final : public PackFactory {
public:
    std::string_view name() const override { return "comm"; }
    std::span<const std::string_view> requires_() const override { return kRequires; }
    std::unique_ptr<Pack> create(Runtime runtime) const override {
        return std::make_unique<CommPack>(std::move(runtime));
    }
};

// Registration passes this object by reference, so it has static lifetime rather than being made
// inside register_comm_pack.
const CommFactory kFactory;

}  // namespace

std::span<const VerbDef> comm_verbs() { return kVerbTable; }

std::span<const std::string_view> CommPack::note_kinds() const { return kNoteKinds; }

std::span<const std::string_view> CommPack::requires_() const { return kRequires; }

SchemaPlan CommPack::schema_plan() const { return SchemaPlan{"comm", kSchema}; }

const PackFactory& comm_pack_factory() { return kFactory; }

void register_comm_pack() { register_pack(kFactory); }

}  // namespace vantu::comm
