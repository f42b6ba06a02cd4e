/*
 * Turns JSON parameters into typed values and carries out the send, reply, inbox, read and thread
 * verbs on a namespace's message notes. A decode function checks its input against a field table
 * and picks the values out by position; the matching handler then works on the typed struct. The
 * two writing handlers build an OutgoingMessage and hand it to dual_write, while the reading ones
 * go through the namespace's note store. An id from the caller passes through
 * resolve_record_prefix and then load_message, because resolving alone does not show that a live
 * message exists. Failures travel back as RuntimeError values in std::expected, so a step's result
 * is tested before its value is used.
 */
#include "vantu/pack_comm/handlers.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "vantu/db/note_filter.hpp"
#include "vantu/pack_comm/message.hpp"
#include "vantu/runtime/json_record.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/storage/note_store.hpp"
#include "vantu/types/text.hpp"

namespace vantu::comm {

using nlohmann::json;
namespace jr = json_record;

namespace {

// ---------------------------------------------------------------- decoding

constexpr jr::Field kSendFields[] = {
    {"to", jr::FieldType::Text, jr::Presence::Required},
    {"content", jr::FieldType::Text, jr::Presence::Required},
    {"subject", jr::FieldType::Text, jr::Presence::Optional},
    {"thread_id", jr::FieldType::Text, jr::Presence::Optional},
};
// The order of the entries matters in these tables: the decode functions read fields by index, so
// swapping `limit` and `status` here would make decode_inbox ask for a number at a text field.
constexpr jr::Field kInboxFields[] = {
    {"limit", jr::FieldType::U32, jr::Presence::Optional},
    {"status", jr::FieldType::Text, jr::Presence::Optional},
};
constexpr jr::Field kReadFields[] = {
    {"id", jr::FieldType::Text, jr::Presence::Required},
};
constexpr jr::Field kReplyFields[] = {
    {"id", jr::FieldType::Text, jr::Presence::Required},
    {"content", jr::FieldType::Text, jr::Presence::Required},
};
constexpr jr::Field kThreadFields[] = {
    {"id", jr::FieldType::Text, jr::Presence::Required},
    {"limit", jr::FieldType::U32, jr::Presence::Optional},
};

constexpr jr::RecordSpec kSendSpec{"SendParams", kSendFields};
constexpr jr::RecordSpec kInboxSpec{"InboxParams", kInboxFields};
constexpr jr::RecordSpec kReadSpec{"ReadParams", kReadFields};
constexpr jr::RecordSpec kReplySpec{"ReplyParams", kReplyFields};
constexpr jr::RecordSpec kThreadSpec{"ThreadParams", kThreadFields};

// Reads a record. In the array form the optional fields (which follow the
// required ones) may be left out at the end: they are filled with nulls. A
// JSON null is described as the unit value in these messages.
std::expected<jr::Record, RuntimeError> decode(const jr::RecordSpec& spec, const json& params) {
    // The record reader reports failure as plain text, which becomes an invalid-input error below.
    // Text starting "invalid type: null, expected" comes out as "bad params: invalid type: unit
    // value, expected"; text with another beginning only gains the "bad params: " prefix.
    auto record = jr::read_record_allowing_short_array(spec, params);
    if (record) return std::move(*record);
    std::string message = std::move(record.error());
    constexpr std::string_view kNull = "invalid type: null,";
    if (message.starts_with(kNull)) message.replace(0, kNull.size(), "invalid type: unit value,");
    return std::unexpected(RuntimeError::invalid_input("bad params: " + message));
}

// ---------------------------------------------------------------- helpers

bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

// Reads the live message `id` of the namespace through its store; `label`
// begins the error texts.
std::expected<Note, RuntimeError> load_message(NoteStore& store, std::string_view namespace_, const Uuid& id,
                                               std::string_view label) {
    auto found = store.get_note(id);
    // The result has two layers: the outer one is a store failure, reported as internal, and the
    // inner one is empty when there is no such note. Both must be tested before the double
    // dereference at the end.
    if (!found)
        return std::unexpected(
            RuntimeError::internal(fmt::format("{}: get_note: {}", label, found.error().to_string())));
    // A note of another namespace gets the same answer as a missing one, and this test precedes
    // the kind test so that the kind is only named for notes of the caller's own namespace.
    if (!*found || (*found)->namespace_ != namespace_)
        return std::unexpected(
            RuntimeError::not_found(fmt::format("{}: message {} not found", label, format_uuid(id))));
    if ((*found)->kind != kMessageKind)
        return std::unexpected(RuntimeError::invalid_input(
            fmt::format("{}: note {} is kind {}, expected \"message\"", label, format_uuid(id), (*found)->kind)));
    return std::move(**found);
}

// Missing properties, a missing key and a value that is not a string all give the empty string.
// Callers therefore cannot tell an absent text from an empty one and treat both alike.
std::string text_property(const json& props, const char* key) {
    if (!props.is_object()) return {};
    auto it = props.find(key);
    if (it == props.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// Absent, 0 -> 1, above the cap -> the cap.
std::uint32_t effective_limit(std::optional<std::uint32_t> limit, std::uint32_t absent, std::uint32_t cap) {
    // With the inbox values (absent 20, cap 200), no limit gives 20, 0 gives 1, 50 stays 50 and
    // 1000 gives 200. std::clamp needs a cap of at least 1.
    if (!limit) return absent;
    return std::clamp<std::uint32_t>(*limit, 1, cap);
}

// Checks the shape alone: 36 characters, hyphens at offsets 8, 13, 18 and 23, and hex digits of
// either case elsewhere. Braced or unhyphenated forms fail on their length, so a caller needs only
// to lower the case to get the canonical text.
bool is_hyphenated_uuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

// The namespace is not part of this filter; callers pass it to the query separately. The creation
// order is left at its default, which handle_thread overrides.
NoteFilter message_filter(std::vector<PropertyPredicate> conditions) {
    NoteFilter filter;
    filter.kind = std::string(kMessageKind);
    filter.properties = std::move(conditions);
    return filter;
}

// Shared by send and reply so that both answer with the same members. The caller supplies
// `subject` as JSON because the two differ when there is none: send passes null, reply an empty
// string.
json send_result(std::string_view namespace_, const Note& outbound, const std::string& sent_at, json subject,
                 const std::string& to) {
    json out = json::object();
    out["from"] = namespace_;
    out["full_id"] = format_uuid(outbound.id);
    out["id"] = short_id(outbound.id);
    out["sent_at"] = sent_at;
    out["subject"] = std::move(subject);
    out["to"] = to;
    return out;
}

}  // namespace

std::expected<SendParams, RuntimeError> decode_send(const json& params) {
    auto r = decode(kSendSpec, params);
    if (!r) return std::unexpected(std::move(r.error()));
    // The indexes follow kSendFields. Fields 0 and 1 may be dereferenced because they are Required
    // there, so a record without them has already failed in decode; fields 2 and 3 are passed on
    // as optionals.
    return SendParams{*r->text(0), *r->text(1), r->text(2), r->text(3)};
}

std::expected<InboxParams, RuntimeError> decode_inbox(const json& params) {
    auto r = decode(kInboxSpec, params);
    if (!r) return std::unexpected(std::move(r.error()));
    return InboxParams{r->u32(0), r->text(1)};
}

std::expected<ReadParams, RuntimeError> decode_read(const json& params) {
    auto r = decode(kReadSpec, params);
    if (!r) return std::unexpected(std::move(r.error()));
    return ReadParams{*r->text(0)};
}

std::expected<ReplyParams, RuntimeError> decode_reply(const json& params) {
    auto r = decode(kReplySpec, params);
    if (!r) return std::unexpected(std::move(r.error()));
    return ReplyParams{*r->text(0), *r->text(1)};
}

std::expected<ThreadParams, RuntimeError> decode_thread(const json& params) {
    auto r = decode(kThreadSpec, params);
    if (!r) return std::unexpected(std::move(r.error()));
    return ThreadParams{*r->text(0), r->u32(1)};
}

// ---------------------------------------------------------------- writing verbs

Result handle_send(const Runtime& runtime, std::string_view namespace_, const SendParams& p) {
    // Blankness is judged after trimming Unicode whitespace, but the text itself is stored as it
    // was given, surrounding spaces included. dual_write trims again when it compares the
    // recipient with the namespace.
    if (is_blank(p.to)) return std::unexpected(RuntimeError::invalid_input("send: `to` must not be empty"));
    if (is_blank(p.content)) return std::unexpected(RuntimeError::invalid_input("send: `content` must not be empty"));
    // The thread is stored in its canonical form (lowercase, hyphenated),
    // which is what the thread and reply verbs look for.
    std::optional<std::string> thread;
    // Decoding only established that this is a text. A braced uppercase UUID is accepted here and
    // stored lowercase without braces; a text that does not parse is refused rather than stored,
    // since handle_thread could not match it later.
    if (p.thread_id) {
        auto id = parse_identifier_text(*p.thread_id);
        if (!id)
            return std::unexpected(RuntimeError::invalid_input(
                fmt::format("send: `thread_id` must be a valid UUID, got: {}", *p.thread_id)));
        thread = format_uuid(*id);
    }
    // The send time is taken once, so both stored records and the returned `sent_at` carry the
    // same text.
    OutgoingMessage m{std::string(namespace_), p.to, p.subject, p.content, thread, send_time_text()};
    auto outbound = dual_write(runtime, namespace_, m);
    if (!outbound) return std::unexpected(std::move(outbound.error()));
    return send_result(namespace_, *outbound, m.sent_at, p.subject ? json(*p.subject) : json(), p.to);
}

Result handle_reply(const Runtime& runtime, std::string_view namespace_, const ReplyParams& p) {
    // The id is resolved before the content is tested, so a call with both a bad id and blank
    // content reports the id.
    auto id = resolve_record_prefix(runtime, namespace_, p.id, "reply");
    if (!id) return std::unexpected(std::move(id.error()));
    if (is_blank(p.content)) return std::unexpected(RuntimeError::invalid_input("reply: `content` must not be empty"));
    auto store = runtime.note_store(namespace_);
    if (!store) return std::unexpected(std::move(store.error()));
    auto earlier = load_message(**store, namespace_, *id, "reply");
    if (!earlier) return std::unexpected(std::move(earlier.error()));

    const json props = earlier->properties.value_or(json());
    // The message's own id is the fallback thread, used when it has no `thread_id` that parses.
    // Normally the stored thread wins: a reply to an inbound copy joins the thread named after the
    // outbound record, not one named after the copy.
    std::string thread = format_uuid(earlier->id);
    if (props.is_object()) {
        auto it = props.find("thread_id");
        if (it != props.end() && it->is_string()) {
            if (auto t = parse_identifier_text(it->get_ref<const std::string&>())) thread = format_uuid(*t);
        }
    }
    const std::string from = text_property(props, "from");
    const std::string to = text_property(props, "to");
    const std::string subject = text_property(props, "subject");
    // "plan" becomes "Re: plan", and "Re: plan" stays as it is, so repeated replies do not pile up
    // prefixes. The match is exact, so "re: plan" becomes "Re: re: plan". An empty subject stays
    // empty and is stored as null below.
    const std::string reply_subject = subject.empty() || subject.starts_with("Re: ") ? subject : "Re: " + subject;
    // Answering one's own message goes to its original recipient again, otherwise to its sender.
    // If the earlier message lacks that property the recipient is empty, and dual_write refuses it
    // before writing.
    const std::string recipient = namespace_ == from ? to : from;

    OutgoingMessage m{std::string(namespace_),
                      recipient,
                      reply_subject.empty() ? std::nullopt : std::optional<std::string>(reply_subject),
                      p.content,
                      thread,
                      send_time_text()};
    auto outbound = dual_write(runtime, namespace_, m);
    if (!outbound) return std::unexpected(std::move(outbound.error()));
    json out = send_result(namespace_, *outbound, m.sent_at, json(reply_subject), recipient);
    out["thread_id"] = thread;
    return out;
}

// ---------------------------------------------------------------- reading verbs

Result handle_inbox(const Runtime& runtime, std::string_view namespace_, const InboxParams& p) {
    const std::uint32_t limit = effective_limit(p.limit, 20, 200);
    const std::string status = p.status.value_or("unread");
    // Only the inbound record of a send is listed; without this condition a message to oneself
    // would show up twice.
    std::vector<PropertyPredicate> conditions{{"$.direction", PropertyOp::Eq, SqlValue::text("inbound")}};
    if (status == "unread") {
        // The read mark is tested by its JSON type, with opposite operators for the two filters.
        // "all" passes the chain without adding a condition, and an unknown status is refused
        // before the store is opened.
        conditions.push_back({"$.read", PropertyOp::TypeIsNot, SqlValue::text("true")});
    } else if (status == "read") {
        conditions.push_back({"$.read", PropertyOp::TypeIs, SqlValue::text("true")});
    } else if (status != "all") {
        return std::unexpected(RuntimeError::invalid_input(
            fmt::format("inbox: invalid status {}; expected one of: unread, read, all", status)));
    }
    auto store = runtime.note_store(namespace_);
    if (!store) return std::unexpected(std::move(store.error()));
    auto page =
        (*store)->query_notes_filtered(namespace_, message_filter(std::move(conditions)), PageRequest{0, limit});
    if (!page) return std::unexpected(RuntimeError(page.error()));
    json messages = json::array();
    for (const auto& n : page->items) messages.push_back(message_view(n));
    json out = json::object();
    // The size must be taken before the array is moved from on the next line. It counts the
    // messages in this page, at most `limit`, not all that match.
    out["count"] = messages.size();
    out["messages"] = std::move(messages);
    return out;
}

Result handle_read(const Runtime& runtime, std::string_view namespace_, const ReadParams& p) {
    auto id = resolve_record_prefix(runtime, namespace_, p.id, "read");
    if (!id) return std::unexpected(std::move(id.error()));
    auto store = runtime.note_store(namespace_);
    if (!store) return std::unexpected(std::move(store.error()));
    auto note = load_message(**store, namespace_, *id, "read");
    if (!note) return std::unexpected(std::move(note.error()));

    const std::string full = format_uuid(*id);
    const json props = note->properties.value_or(json());
    // Only a `direction` that is the string "outbound" blocks the call; a message with no
    // direction, or with no properties, goes on.
    const bool outbound = [&props] {
        if (!props.is_object()) return false;
        auto it = props.find("direction");
        return it != props.end() && it->is_string() && it->get_ref<const std::string&>() == "outbound";
    }();
    if (outbound)
        return std::unexpected(RuntimeError::invalid_input(fmt::format(
            "read: cannot mark outbound message {} as read (direction=outbound); read() is a recipient action "
            "for inbound messages only",
            full)));
    // Absent properties arrive here as null and are let through. An array or a scalar is refused
    // because a `read` member cannot be added to it.
    if (!props.is_object() && !props.is_null())
        return std::unexpected(RuntimeError::invalid_input(
            fmt::format("read: message {} has properties that are not a JSON object", full)));

    // `read` is set in the stored row itself: what another call wrote
    // meanwhile stays, and a message deleted meanwhile is not written.
    auto written = (*store)->set_properties_if(*id, namespace_, json{{"read", true}}, now_micros(),
                                               std::pair<std::string, std::string>{"direction", "outbound"});
    if (!written)
        return std::unexpected(
            RuntimeError::internal(fmt::format("read: upsert_note: {}", written.error().to_string())));
    // An empty result means that the conditional update matched no row. Loading again yields the
    // precise error if the message is gone or is no longer a message; if it still loads, the
    // caller is asked to retry.
    if (!*written) {
        // Changed between the read and the write: report what it is now.
        auto now = load_message(**store, namespace_, *id, "read");
        if (!now) return std::unexpected(std::move(now.error()));
        return std::unexpected(RuntimeError::internal(fmt::format("read: message {} changed meanwhile; retry", full)));
    }

    json out = json::object();
    out["full_id"] = full;
    out["id"] = short_id(*id);
    // These are the properties the write returned, not the earlier `props`, which may lack changes
    // made in between.
    out["properties"] = std::move(**written);
    out["read"] = true;
    return out;
}

Result handle_thread(const Runtime& runtime, std::string_view namespace_, const ThreadParams& p) {
    const std::uint32_t limit = effective_limit(p.limit, 100, 500);
    auto id = resolve_record_prefix(runtime, namespace_, p.id, "thread");
    if (!id) return std::unexpected(std::move(id.error()));
    auto store = runtime.note_store(namespace_);
    if (!store) return std::unexpected(std::move(store.error()));
    auto root = load_message(**store, namespace_, *id, "thread");
    if (!root) return std::unexpected(std::move(root.error()));

    // Any message of a conversation can serve as the starting point, because its stored thread
    // takes precedence over its own id. A stored text that is not in hyphenated form is ignored,
    // and the thread is then looked up under the message's own id.
    std::string thread = format_uuid(root->id);
    const std::string stored = text_property(root->properties.value_or(json()), "thread_id");
    if (is_hyphenated_uuid(stored)) thread = ascii_lower(stored);

    // The oldest `limit` messages come from the store in creation order;
    // their views are in chronological order already (the view's time text
    // orders as the stored time does).
    NoteFilter filter = message_filter({{"$.thread_id", PropertyOp::Eq, SqlValue::text(thread)}});
    filter.created = SortDirection::Asc;
    auto page = (*store)->query_notes_filtered(namespace_, filter, PageRequest{0, limit});
    if (!page) return std::unexpected(RuntimeError(page.error()));
    std::vector<json> views;
    views.reserve(page->items.size());
    for (const auto& n : page->items) views.push_back(message_view(n));
    // Messages with the same creation time compare equal, and the stable sort keeps them in the
    // order the store gave.
    std::ranges::stable_sort(views, created_at_less);

    json out = json::object();
    out["count"] = views.size();
    out["messages"] = json(std::move(views));
    out["thread_id"] = thread;
    return out;
}

}  // namespace vantu::comm
