#include "vantu/mcp/request_tool.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <ctime>
#include <map>
#include <memory>
#include <thread>

#include "vantu/request/path.hpp"
#include "vantu/runtime/reply_error.hpp"
#include "vantu/types/text.hpp"

namespace vantu::mcp {

using nlohmann::json;

namespace {

const char* const kDescription = R"DESC(Run one or more vantu verbs in a single MCP call.

ops syntax:

  Single op   : verb(name=value, name=value)
  Batch       : [verb(...), verb(...)]                 — parallel, max 100
  Chain       : verb1(...) | verb2(id=$prev.id)        — sequential, $prev
  JSON form   : [{"tool":"verb","args":{...}}, ...]    — INDEPENDENT ops only

Argument values are JSON literals: strings (double-quoted), numbers, booleans,
null, arrays, objects. Strings may contain commas / parens; escape with \".

Chain-only: $prev resolves to the prior op's result. Path extraction syntax:
  $prev               — full result
  $prev.field         — nested object field
  $prev.items[0].id   — array index
  $prev[2]            — top-level array index
Quoted strings that contain $prev are promoted to substitutions (e.g. id="$prev.id"
is the same as id=$prev.id). To pass a literal "$prev", escape with backslash:
\"\\$prev\". JSON form is for independent ops only — any $prev string in JSON
form is rejected.

Response shape:

  {
    "results": [ {"ok": true, "tool": "verb", "result": {...}}, ... ],
    "summary": { "total": N, "succeeded": N, "failed": N, "aborted": N }
  }

Parallel: a failed op does NOT abort siblings. Chain: failure aborts remaining
ops (reported as {"ok": false, "aborted": true}). Committed ops are not rolled back.

Size: a reply holds at most 8 MiB. Results are kept whole in order while they
fit; a read whose result does not fit fails with its size (ask for less: a
smaller limit, an offset, fewer ops); a write that does not fit stays done,
with its identifiers, and names the fields it leaves out in "left_out".

Verb discovery: the verbs currently registered on this server (pack-derived)
are listed below. Any verb called with help=true, e.g. create(help=true),
answers its parameters (name, type, required, description) instead of running.

Tip: for one-shot calls, the single-op form is the densest. Use batch when
several independent ops can run together; use chain when each op needs the prior
result (e.g. create then link with the new entity's id).)DESC";

// How a JSON value is named in the reader's type errors.
std::string describe(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
        case json::value_t::number_float: return "floating point `" + v.dump() + "`";
        case json::value_t::string: return "string " + quoted_text(v.get<std::string>());
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

std::string type_error(const json& found, const char* expected) {
    return "invalid type: " + describe(found) + ", expected " + expected;
}

json failure(const std::string& verb, json error) {
    return json{{"error", std::move(error)}, {"ok", false}, {"tool", verb}};
}

// The entry of an op whose work threw: an internal error object.
json thrown_failure(const std::string& verb, std::string_view what) {
    json error;
    to_json(error, VantuError{ErrorKind::Internal, "verb " + quoted_text(verb) + " failed: " + std::string(what),
                              std::nullopt, std::nullopt});
    return failure(verb, std::move(error));
}

// Runs one op's work; an exception becomes that op's error entry.
template <class Work>
json guarded_op(const std::string& verb, Work&& work) {
    try {
        return work();
    } catch (const std::exception& e) {
        return thrown_failure(verb, e.what());
    } catch (...) {
        return thrown_failure(verb, "unknown exception");
    }
}

std::string field_list(const json& object) {
    std::string names;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!names.empty()) names += ", ";
        names += it.key();
    }
    return "[" + names + "]";
}

// Threads that run the reading operations of batches, started once and kept
// for the life of the process: starting a thread per operation cost more
// than the reads themselves. Never the server's request workers, so a batch
// cannot starve the pool it came from.
class BatchWorkers {
public:
    static BatchWorkers& shared() {
        static auto* workers = new BatchWorkers(kBatchWorkerCount);  // never joined: lives until exit
        return *workers;
    }

    // Starts `task` on `count` workers, each waking one.
    void post(std::size_t count, const std::function<void()>& task) {
        if (count == 0) return;
        {
            std::lock_guard lock(mutex_);
            for (std::size_t i = 0; i < count; ++i) tasks_.push_back(task);
        }
        for (std::size_t i = 0; i < count; ++i) ready_.notify_one();
    }

    static constexpr std::size_t kBatchWorkerCount = 32;

private:
    explicit BatchWorkers(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) std::thread([this] { serve(); }).detach();
    }

    void serve() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return !tasks_.empty(); });
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> tasks_;
};

// The reading operations of one batch, taken one at a time by whichever
// thread asks next: the batch's own thread and the workers posted for it. The
// batch waits for the operations to end, not for the workers: a worker that
// starts after every operation was taken finds nothing left and leaves, so a
// busy machine's late threads do not hold the reply back. Shared with the
// workers, which may outlive the batch.
class BatchReads {
public:
    BatchReads(std::size_t count, std::function<void(std::size_t)> run) : count_(count), run_(std::move(run)) {}

    // Runs operations until none is left to take.
    void work() {
        for (std::size_t k; (k = next_.fetch_add(1)) < count_;) {
            run_(k);
            std::lock_guard lock(mutex_);
            if (++ended_ == count_) all_ended_.notify_all();
        }
    }
    void wait() {
        std::unique_lock lock(mutex_);
        all_ended_.wait(lock, [&] { return ended_ == count_; });
    }

private:
    const std::size_t count_;
    const std::function<void(std::size_t)> run_;  // called only before `wait` returns
    std::atomic<std::size_t> next_{0};
    std::mutex mutex_;
    std::condition_variable all_ended_;
    std::size_t ended_ = 0;
};

// ------------------------------------------------------ fitting the reply

// Bytes a byte gains once escaped into a JSON string: one for a quote, a
// backslash and the control characters with a short escape, five for the
// other control characters (\u00XX). The protocol writer escapes nothing else.
constexpr std::array<std::uint8_t, 256> kReplyFitEscapeGain = [] {
    std::array<std::uint8_t, 256> gain{};
    for (int c = 0; c < 0x20; ++c) gain[c] = 5;
    for (int c : {'\b', '\f', '\n', '\r', '\t', '"', '\\'}) gain[static_cast<unsigned char>(c)] = 1;
    return gain;
}();

struct ReplyFitMeasure {
    std::size_t escaped = 0;  // bytes once escaped into a JSON string
    std::size_t lines = 0;    // line feeds
};

ReplyFitMeasure reply_fit_measure(std::string_view text) {
    std::size_t gain = 0, lines = 0;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        gain += kReplyFitEscapeGain[c];
        lines += c == '\n';
    }
    return {text.size() + gain, lines};
}

// Bytes an entry of the results takes in the escaped reply text: printed
// alone, then indented by four more spaces on every line after its first.
std::size_t reply_fit_entry_bytes(const json& entry) {
    const auto m = reply_fit_measure(print_reply(entry));
    return m.escaped + 4 * m.lines;
}

// Bytes of the compact JSON text of `v`, counted without printing it.
std::size_t reply_fit_json_bytes(const json& v) {
    auto text_bytes = [](std::string_view text) { return 2 + reply_fit_measure(text).escaped; };
    switch (v.type()) {
        case json::value_t::string: return text_bytes(v.get_ref<const std::string&>());
        case json::value_t::object: {
            std::size_t n = 2 + (v.empty() ? 0 : v.size() - 1);
            for (auto it = v.begin(); it != v.end(); ++it) n += text_bytes(it.key()) + 1 + reply_fit_json_bytes(*it);
            return n;
        }
        case json::value_t::array: {
            std::size_t n = 2 + (v.empty() ? 0 : v.size() - 1);
            for (const json& item : v) n += reply_fit_json_bytes(item);
            return n;
        }
        default: return v.dump().size();
    }
}

// The size a left-out value is reported with: a text's bytes, else its JSON's.
std::size_t reply_fit_reported_bytes(const json& v) {
    return v.is_string() ? v.get_ref<const std::string&>().size() : reply_fit_json_bytes(v);
}

constexpr std::size_t kReplyFitWholeEntry = 4096;   // an entry this small is never made smaller
constexpr std::size_t kReplyFitIdentifying = 1024;  // an identifying member is kept up to this size
constexpr std::size_t kReplyFitShortMember = 256;   // any other member is kept up to this size
constexpr std::size_t kReplyFitKeptBytes = 8192;    // the most kept of one write's result
constexpr std::size_t kReplyFitSmallEntry = 16384;  // the most a made-smaller entry may take
constexpr std::size_t kReplyFitTrimDepth = 4;       // containers deeper than this are left out whole
constexpr std::size_t kReplyFitReadSlack = 128;     // the read failure's numbers may grow by this
constexpr std::size_t kReplyFitSlack = 1024;        // the summary's numbers may grow by this

bool reply_fit_identifying(std::string_view key) {
    static constexpr std::string_view keys[] = {"id",   "namespace", "kind",      "name",     "slug",       "title",
                                                "type", "source_id", "target_id", "relation", "event_kind", "version"};
    return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}

// The short and identifying members of a write's result; what it leaves out
// is recorded in `left_out` by path.
struct ReplyFitTrim {
    json left_out = json::object();
    std::size_t kept = 0;

    json trim(const json& value, const std::string& path, std::size_t depth) {
        if (value.is_object()) {
            json out = json::object();
            for (auto it = value.begin(); it != value.end(); ++it) {
                const std::string member = path + "." + it.key();
                const std::size_t bytes = reply_fit_json_bytes(*it);
                const bool identifying = reply_fit_identifying(it.key());
                if (bytes <= (identifying ? kReplyFitIdentifying : kReplyFitShortMember) &&
                    (identifying || kept + bytes <= kReplyFitKeptBytes)) {
                    out[it.key()] = *it;
                    kept += bytes;
                } else if (it->is_structured() && depth < kReplyFitTrimDepth && kept < kReplyFitKeptBytes) {
                    out[it.key()] = trim(*it, member, depth + 1);
                } else {
                    left_out[member] = reply_fit_reported_bytes(*it);
                }
            }
            return out;
        }
        json out = json::array();
        for (std::size_t k = 0; k < value.size(); ++k) {
            const std::string item = path + "[" + std::to_string(k) + "]";
            if (kept >= kReplyFitKeptBytes) {
                std::size_t rest = 0;
                for (std::size_t j = k; j < value.size(); ++j) rest += reply_fit_json_bytes(value[j]) + 1;
                left_out[path + "[" + std::to_string(k) + ":]"] = rest - 1;
                break;
            }
            const std::size_t bytes = reply_fit_json_bytes(value[k]);
            if (bytes <= kReplyFitShortMember) {
                out.push_back(value[k]);
                kept += bytes;
            } else if (value[k].is_structured() && depth < kReplyFitTrimDepth) {
                out.push_back(trim(value[k], item, depth + 1));
            } else {
                out.push_back(nullptr);
                left_out[item] = reply_fit_reported_bytes(value[k]);
            }
        }
        return out;
    }
};

std::string reply_fit_limit_text() { return std::to_string(kMaxReplyLineBytes) + " bytes (8 MiB)"; }

// A committed write's entry with its result's long members left out.
json reply_fit_trimmed_write(const json& entry) {
    const json& result = entry["result"];
    ReplyFitTrim trim;
    json kept = nullptr;
    if (result.is_structured())
        kept = trim.trim(result, "result", 0);
    else
        trim.left_out["result"] = reply_fit_reported_bytes(result);
    json out{{"ok", true},
             {"tool", entry["tool"]},
             {"result", std::move(kept)},
             {"left_out", std::move(trim.left_out)},
             {"reason",
              "the write is stored whole; the members in left_out (their sizes in bytes) are not shown, "
              "since the reply holds at most " +
                  reply_fit_limit_text()}};
    if (reply_fit_entry_bytes(out) <= kReplyFitSmallEntry) return out;
    // Too many members even so: the identifying ones alone.
    json ids = json::object();
    if (result.is_object())
        for (auto it = result.begin(); it != result.end(); ++it)
            if (reply_fit_identifying(it.key()) && reply_fit_json_bytes(*it) <= kReplyFitIdentifying)
                ids[it.key()] = *it;
    out["result"] = std::move(ids);
    out["left_out"] = json{{"result", reply_fit_reported_bytes(result)}};
    return out;
}

// An error value with its long texts cut.
json reply_fit_cut_error(const json& error, std::size_t depth = 0) {
    if (error.is_string()) return cut_long_text(error.get_ref<const std::string&>());
    if (reply_fit_json_bytes(error) <= kReplyFitIdentifying) return error;
    if (!error.is_object() || depth > 2)
        return cut_long_text(error.dump(-1, ' ', false, json::error_handler_t::replace));
    json out = json::object();
    for (auto it = error.begin(); it != error.end(); ++it) out[it.key()] = reply_fit_cut_error(*it, depth + 1);
    return out;
}

// A failure's entry with its error's long texts cut.
json reply_fit_cut_failure(json entry) {
    const auto error = entry.find("error");
    if (error == entry.end()) return entry;
    *error = reply_fit_cut_error(*error);
    if (reply_fit_entry_bytes(entry) <= kReplyFitSmallEntry) return entry;
    const auto message = error->is_object() ? error->find("message") : error->end();
    *error = cut_long_text(message != error->end() && message->is_string()
                               ? message->get_ref<const std::string&>()
                               : error->dump(-1, ' ', false, json::error_handler_t::replace));
    return entry;
}

// The failure that answers a read whose result of `bytes` does not fit;
// `room` is what the results before it left, none when it could not fit alone.
json reply_fit_read_failure(const std::string& verb, std::size_t bytes, std::optional<std::size_t> room) {
    std::string message =
        "the result of " + quoted_text(verb) + " takes " + std::to_string(bytes) + " bytes of the reply, ";
    message += room ? "and the results before it left " + std::to_string(*room) + " of the " : "more than the ";
    message += reply_fit_limit_text() +
               " one reply may hold; ask for less: a smaller `limit`, an `offset`, or fewer operations in one request";
    json error;
    to_json(error, VantuError{ErrorKind::InvalidInput, std::move(message), std::nullopt,
                              Details{}
                                  .add("result_bytes", std::to_string(bytes))
                                  .add("limit_bytes", std::to_string(kMaxReplyLineBytes))});
    return failure(verb, std::move(error));
}

struct Executor {
    OpHost& host;
    PresentationMode mode;
    const std::optional<std::vector<PresentationMode>>& per_op;
    std::int64_t clock;

    PresentationMode mode_for(std::size_t i, const std::string& verb) const {
        PresentationMode m = mode;
        if (per_op && i < per_op->size() && (*per_op)[i] != PresentationMode::Unset) m = (*per_op)[i];
        if (is_raw_result_verb(verb) && host.verb_is_internal(verb).has_value()) m = PresentationMode::Verbose;
        return m;
    }

    // The help bypass, the refusal of internal sub-verbs, then dispatch. The
    // success entry carries the result as the verb returned it.
    json dispatch(const std::string& verb, const json& args, WriteGroup* group = nullptr) const {
        auto help = args.find("help");
        bool wants_help = help != args.end() && help->is_boolean() && help->get<bool>();
        if (!wants_help && host.verb_is_internal(verb).value_or(false)) {
            return failure(verb, "permission denied for verb " + quoted_text(verb) + ": verb '" + verb +
                                     "' is an internal subhandler and cannot be invoked via the MCP request surface");
        }
        auto outcome = group ? group->dispatch(verb, args) : host.dispatch(verb, args);
        if (!outcome) return failure(verb, std::move(outcome.error()));
        return json{{"ok", true}, {"result", std::move(*outcome)}, {"tool", verb}};
    }

    json present(json entry, PresentationMode m) const {
        if (entry.is_object() && entry.value("ok", false) == true && entry.contains("result"))
            entry["result"] = host.present(entry["result"], m, clock);
        return entry;
    }

    json run_batch_op(std::size_t i, const RequestOp& op, bool conflicting, WriteGroup* group = nullptr) const {
        if (conflicting) {
            return failure(op.verb,
                           "conflict: writes overlap with another op in this batch (op #" + std::to_string(i) + ")");
        }
        PresentationMode m = mode_for(i, op.verb);
        json args = json::object();
        for (const auto& [name, value] : op.args) {
            if (value.holds_prev())
                return failure(op.verb,
                               "argument " + quoted_text(name) + ": $prev reference is only valid in chain (|) mode");
            args[name] = *value.as_json();
        }
        return present(dispatch(op.verb, args, group), m);
    }

    // Commits the group; when that fails, every operation that ran in it and
    // succeeded reports the commit's error instead, since nothing of it stays.
    template <class Entries>
    void commit_group(WriteGroup* group, Entries& entries, const std::vector<std::size_t>& members,
                      const std::vector<RequestOp>& ops) const {
        if (!group) return;
        auto committed = group->commit();
        if (committed) return;
        for (std::size_t i : members) {
            if (i < entries.size() && entries[i].is_object() && entries[i].value("ok", false) == true)
                entries[i] = failure(ops[i].verb, committed.error());
        }
    }

    json batch(const std::vector<RequestOp>& ops) const {
        std::vector<bool> conflicting(ops.size(), false);
        std::map<std::string, std::size_t> owner;
        for (std::size_t i = 0; i < ops.size(); ++i) {
            for (const auto& key : write_keys(ops[i])) {
                auto [it, inserted] = owner.emplace(key, i);
                if (!inserted && it->second != i) conflicting[it->second] = conflicting[i] = true;
            }
        }
        // The write operations share one writer transaction and run in order on
        // this thread, a savepoint each; the reading ones run concurrently.
        std::vector<std::size_t> writes, reads;
        for (std::size_t i = 0; i < ops.size(); ++i)
            (!conflicting[i] && host.verb_writes(ops[i].verb) ? writes : reads).push_back(i);
        if (writes.size() > 1) {
            std::vector<std::pair<std::string, json>> prepared;
            for (std::size_t i : writes) {
                json args = json::object();
                for (const auto& [name, value] : ops[i].args)
                    if (const json* v = value.as_json()) args[name] = *v;
                prepared.emplace_back(ops[i].verb, std::move(args));
            }
            host.prepare_writes(prepared);
        }
        std::unique_ptr<WriteGroup> group = writes.empty() ? nullptr : host.begin_writes();
        if (!group) {
            reads.insert(reads.end(), writes.begin(), writes.end());
            writes.clear();
        }

        std::vector<json> entries(ops.size());
        auto read_ops = std::make_shared<BatchReads>(reads.size(), [&](std::size_t k) {
            const std::size_t i = reads[k];
            entries[i] = guarded_op(ops[i].verb, [&] { return run_batch_op(i, ops[i], conflicting[i]); });
        });
        // The reads run on as many batch workers as the host can run at once
        // and, once its writes are committed, on this thread too; each waits
        // for its turn in the host's dispatch, not for a connection.
        const std::size_t at_once = std::clamp<std::size_t>(
            host.operations_at_once().value_or(BatchWorkers::kBatchWorkerCount), 1, BatchWorkers::kBatchWorkerCount);
        BatchWorkers::shared().post(std::min(reads.size(), at_once - 1), [read_ops] { read_ops->work(); });
        for (std::size_t i : writes)
            entries[i] = guarded_op(ops[i].verb, [&] { return run_batch_op(i, ops[i], false, group.get()); });
        commit_group(group.get(), entries, writes, ops);
        read_ops->work();
        read_ops->wait();

        std::size_t succeeded = 0;
        for (const auto& e : entries) succeeded += e.is_object() && e.value("ok", false) == true;
        return json{{"results", entries},
                    {"summary",
                     {{"aborted", 0},
                      {"failed", entries.size() - succeeded},
                      {"succeeded", succeeded},
                      {"total", entries.size()}}}};
    }

    // Builds a chain step's arguments; the error is the substitution message.
    std::expected<json, std::string> substitute(const RequestOp& op, const std::optional<json>& previous) const {
        json args = json::object();
        for (const auto& [name, value] : op.args) {
            if (!value.holds_prev()) {
                args[name] = *value.as_json();
                continue;
            }
            const std::string arg = "argument " + quoted_text(name) + ": ";
            if (!previous) return std::unexpected(arg + "$prev reference in non-chain context");
            const PrevRef* bare = value.as_prev();
            if (bare != nullptr && bare->path.empty()) {
                if (previous->is_object()) {
                    return std::unexpected(arg +
                                           "$prev requires a dotted path (e.g. $prev.id) when the prior result is a "
                                           "map. Available top-level fields: " +
                                           field_list(*previous));
                }
                if (previous->is_array()) {
                    return std::unexpected(arg +
                                           "$prev requires a dotted path (e.g. $prev.0) when the prior result is an "
                                           "array. Use $prev.N to select a specific element.");
                }
                args[name] = *previous;
                continue;
            }
            auto resolved = resolve_prev_path(value, *previous);
            if (!resolved) {
                std::string msg = arg + "one or more $prev paths not found in prior result.";
                if (previous->is_object()) msg += " Available top-level fields: " + field_list(*previous);
                return std::unexpected(msg);
            }
            args[name] = std::move(*resolved);
        }
        return args;
    }

    json chain(const std::vector<RequestOp>& ops) const {
        // The steps of a chain that writes share one writer transaction, a
        // savepoint each, so a later step sees what the earlier ones wrote.
        const bool writes =
            std::any_of(ops.begin(), ops.end(), [&](const RequestOp& op) { return host.verb_writes(op.verb); });
        std::unique_ptr<WriteGroup> group = writes ? host.begin_writes() : nullptr;
        std::vector<std::size_t> members;
        json entries = json::array();
        std::optional<json> previous;
        bool aborted = false;
        std::size_t succeeded = 0, aborted_count = 0;
        for (std::size_t i = 0; i < ops.size(); ++i) {
            const auto& op = ops[i];
            if (aborted) {
                entries.push_back(json{{"aborted", true}, {"ok", false}, {"tool", op.verb}});
                ++aborted_count;
                continue;
            }
            PresentationMode m = mode_for(i, op.verb);
            auto args = substitute(op, previous);
            json entry = guarded_op(op.verb, [&] {
                return args ? dispatch(op.verb, *args, group.get())
                            : failure(op.verb, json{{"kind", "substitution_error"}, {"message", args.error()}});
            });
            if (entry.value("ok", false) == true) {
                previous = entry["result"];
                entry = guarded_op(op.verb, [&] { return present(std::move(entry), m); });
            }
            if (entry.value("ok", false) != true) {
                aborted = true;
                entries.push_back(std::move(entry));
                continue;
            }
            members.push_back(i);
            entries.push_back(std::move(entry));
        }
        commit_group(group.get(), entries, members, ops);
        for (const auto& e : entries) succeeded += e.value("ok", false) == true;
        std::size_t total = ops.size();
        return json{{"results", std::move(entries)},
                    {"summary",
                     {{"aborted", aborted_count},
                      {"failed", total - succeeded - aborted_count},
                      {"succeeded", succeeded},
                      {"total", total}}}};
    }
};

}  // namespace

std::expected<PresentationMode, std::string> parse_presentation(const std::optional<std::string>& text) {
    if (!text) return PresentationMode::Agent;
    if (*text == "agent") return PresentationMode::Agent;
    if (*text == "verbose") return PresentationMode::Verbose;
    if (*text == "human") return PresentationMode::Human;
    return std::unexpected("unknown presentation mode " + quoted_text(*text) +
                           "; valid values: \"agent\", \"verbose\", \"human\"");
}

bool is_raw_result_verb(const std::string& verb) {
    static const char* const raw[] = {"get", "link", "query", "traverse", "neighbors", "brain.feedback"};
    return std::any_of(std::begin(raw), std::end(raw), [&](const char* r) { return verb == r; });
}

std::expected<RequestParams, std::string> decode_request_params(const json& arguments) {
    const json empty = json::object();
    const json& a = arguments.is_null() ? empty : arguments;
    if (!a.is_object()) return std::unexpected(type_error(a, "struct RequestParams"));
    RequestParams p;
    bool have_ops = false;
    for (auto it = a.begin(); it != a.end(); ++it) {
        const json& v = it.value();
        if (it.key() == "ops") {
            if (!v.is_string()) return std::unexpected(type_error(v, "a string"));
            p.ops = v.get<std::string>();
            have_ops = true;
        } else if (it.key() == "presentation") {
            if (v.is_null()) continue;
            if (!v.is_string()) return std::unexpected(type_error(v, "a string"));
            p.presentation = v.get<std::string>();
        } else if (it.key() == "presentation_per_op") {
            if (v.is_null()) continue;
            if (!v.is_array()) return std::unexpected(type_error(v, "a sequence"));
            std::vector<std::optional<std::string>> modes;
            for (const auto& item : v) {
                if (item.is_null())
                    modes.emplace_back();
                else if (item.is_string())
                    modes.emplace_back(item.get<std::string>());
                else
                    return std::unexpected(type_error(item, "a string"));
            }
            p.presentation_per_op = std::move(modes);
        }
    }
    if (!have_ops) return std::unexpected(std::string("missing field `ops`"));
    return p;
}

json execute_request(OpHost& host, const ParsedRequest& request, PresentationMode mode,
                     const std::optional<std::vector<PresentationMode>>& per_op) {
    std::int64_t clock = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::time(nullptr)));
    Executor ex{host, mode, per_op, clock};
    return request.mode == RequestMode::Chain ? ex.chain(request.ops) : ex.batch(request.ops);
}

std::string print_reply(const json& reply) { return reply.dump(2, ' ', false, json::error_handler_t::strict); }

std::string print_reply_within(json reply, const OpHost& host, std::size_t budget) {
    std::string text = print_reply(reply);
    // Printed strictly, the text holds no control character but the line
    // feeds of its layout: no byte takes more than two once escaped.
    if (text.size() <= budget / 2) return text;
    const std::size_t total = reply_fit_measure(text).escaped;
    const auto results = reply.find("results");
    if (total <= budget || results == reply.end() || !results->is_array()) return text;
    json& entries = *results;

    // Each entry whole, and the smaller form that answers it when it does
    // not fit (none for an entry that is small already).
    struct Form {
        std::size_t whole = 0;
        std::optional<json> small;
        std::size_t small_bytes = 0;
        bool read = false;
    };
    std::vector<Form> forms(entries.size());
    std::size_t wholes = 0, smallest = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const json& entry = entries[i];
        Form& form = forms[i];
        form.whole = reply_fit_entry_bytes(entry);
        wholes += form.whole;
        form.small_bytes = form.whole;
        if (form.whole > kReplyFitWholeEntry && entry.is_object()) {
            const std::string verb = entry.value("tool", std::string());
            if (entry.value("ok", false) != true) {
                form.small = reply_fit_cut_failure(entry);
            } else if (host.verb_writes(verb)) {
                form.small = reply_fit_trimmed_write(entry);
            } else {
                form.small = reply_fit_read_failure(verb, form.whole, std::nullopt);
                form.read = true;
            }
            form.small_bytes = reply_fit_entry_bytes(*form.small) + (form.read ? kReplyFitReadSlack : 0);
            if (form.small_bytes >= form.whole) {
                form.small.reset();
                form.small_bytes = form.whole;
            }
        }
        smallest += form.small_bytes;
    }
    const std::size_t skeleton = total > wholes ? total - wholes : 0;  // the text around the entries

    std::size_t reads_failed = 0;
    auto make_small = [&](std::size_t i, std::optional<std::size_t> room) {
        Form& form = forms[i];
        if (form.read) {
            ++reads_failed;
            entries[i] = reply_fit_read_failure(entries[i].value("tool", std::string()), form.whole, room);
        } else {
            entries[i] = std::move(*form.small);
        }
        form.small.reset();
    };
    // The results whole, in order, while they fit beside the smaller forms of
    // the others.
    const std::size_t fixed = skeleton + smallest + kReplyFitSlack;
    std::size_t room = budget > fixed ? budget - fixed : 0;
    const std::size_t alone = budget > skeleton + kReplyFitSlack ? budget - skeleton - kReplyFitSlack : 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Form& form = forms[i];
        if (!form.small) continue;
        if (form.whole - form.small_bytes <= room) {
            room -= form.whole - form.small_bytes;
            form.small.reset();
            continue;
        }
        make_small(i, form.whole <= alone ? std::optional<std::size_t>(room + form.small_bytes) : std::nullopt);
    }
    auto count_failed_reads = [&] {
        if (reads_failed == 0) return;
        json& summary = reply["summary"];
        summary["succeeded"] = summary.value("succeeded", std::size_t{0}) - reads_failed;
        summary["failed"] = summary.value("failed", std::size_t{0}) + reads_failed;
        reads_failed = 0;
    };
    count_failed_reads();
    text = print_reply(reply);
    if (reply_fit_measure(text).escaped <= budget) return text;
    // Were the sizes above short of the printed ones: every entry that has a
    // smaller form takes it.
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (forms[i].small) make_small(i, std::nullopt);
    count_failed_reads();
    return print_reply(reply);
}

std::expected<std::string, RpcError> request_tool_call(OpHost& host, const RequestParams& params) {
    auto parsed = parse_request(params.ops);
    if (!parsed) return std::unexpected(RpcError{kInvalidParams, display_request_error(parsed.error())});
    auto mode = parse_presentation(params.presentation);
    if (!mode) return std::unexpected(RpcError{kInvalidParams, mode.error()});
    std::optional<std::vector<PresentationMode>> per_op;
    if (params.presentation_per_op) {
        per_op.emplace();
        for (const auto& entry : *params.presentation_per_op) {
            if (!entry) {
                per_op->push_back(PresentationMode::Unset);
                continue;
            }
            auto m = parse_presentation(entry);
            if (!m) return std::unexpected(RpcError{kInvalidParams, m.error()});
            per_op->push_back(*m);
        }
    }
    json reply = execute_request(host, *parsed, *mode, per_op);
    try {
        return print_reply_within(std::move(reply), host);
    } catch (const json::exception& e) {
        return std::unexpected(RpcError{kInternalError, std::string("serialize: ") + e.what()});
    }
}

const std::string& request_tool_description() {
    static const std::string text = kDescription;
    return text;
}

const json& request_input_schema() {
    static const json schema = {
        {"$schema", "https://json-schema.org/draft/2020-12/schema"},
        {"title", "RequestParams"},
        {"description",
         "Input for `request` \u2014 a DSL string (function-call or JSON form) plus\noptional presentation controls "
         "(`presentation` and `presentation_per_op`)."},
        {"type", "object"},
        {"properties",
         {{"ops",
           {{"type", "string"},
            {"description", "Function-call DSL or JSON-form batch. See request tool description."}}},
          {"presentation",
           {{"type", {"string", "null"}},
            {"description", "Presentation mode: \"agent\" (default), \"verbose\", or \"human\""},
            {"default", nullptr}}},
          {"presentation_per_op",
           {{"type", {"array", "null"}},
            {"items", {{"type", {"string", "null"}}}},
            {"description", "Per-op presentation mode override (optional)"},
            {"default", nullptr}}}}},
        {"required", {"ops"}},
    };
    return schema;
}

std::string verb_catalog(std::vector<CatalogEntry> entries) {
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.verb < b.verb; });
    std::string out;
    for (const auto& e : entries) out += "  " + e.verb + " \u2014 " + e.description + "\n";
    return out;
}

}  // namespace vantu::mcp
