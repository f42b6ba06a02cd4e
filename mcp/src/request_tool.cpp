/*
 * Turns the arguments of one `request` tool call into a reply text. The call's path is
 * `request_tool_call`: parse the ops text and the presentation modes, run the ops through an
 * `Executor`, then hand the reply document to `print_reply_within`. Bad parameters end in an
 * `RpcError` before an op has run, while an op that fails becomes an entry among the results. A
 * batch runs its reads on process-wide worker threads and its writes on the calling thread in one
 * write group; a chain runs step by step and feeds each raw result to the next step.
 */
#include "vantu/mcp/request_tool.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <ctime>
#include <map>
#include <memory>
#include <thread>

#include "reply_fit.hpp"
#include "vantu/request/path.hpp"
#include "vantu/runtime/reply_error.hpp"
#include "vantu/types/text.hpp"

namespace vantu::mcp {

using nlohmann::json;

namespace {

// Part of the tool's contract: the reply shape, the "aborted" entries and "left_out" told here are
// built by `Executor` and by the reply fitting, so a change there needs a change here. It is a raw
// string, so its backslashes reach the client exactly as written.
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

// For example, `ops` sent as 5 gives: invalid type: integer `5`, expected a string.
std::string type_error(const json& found, const char* expected) {
    return "invalid type: " + describe(found) + ", expected " + expected;
}

// The `tool` member of an entry: the verb as sent, cut in its middle when it
// is long (no known verb is), like every echo of what was sent.
std::string entry_tool(const std::string& verb) { return cut_long_text(verb); }

// `error` may be a plain string or a structured object; both occur in replies. Callers pass the
// verb uncut, since `entry_tool` cuts it here.
json failure(const std::string& verb, json error) {
    return json{{"error", std::move(error)}, {"ok", false}, {"tool", entry_tool(verb)}};
}

// The entry of an op whose work threw: an internal error object.
json thrown_failure(const std::string& verb, std::string_view what) {
    json error;
    to_json(error,
            VantuError{ErrorKind::Internal, "verb " + quoted_text(entry_tool(verb)) + " failed: " + std::string(what),
                       std::nullopt, std::nullopt});
    return failure(verb, std::move(error));
}

// Runs one op's work; an exception becomes that op's error entry.
template <class Work>
json guarded_op(const std::string& verb, Work&& work) {
    // Batch reads run through here on detached worker threads, where an escaping exception would
    // end the process, and the op would never be counted as ended in `BatchReads`. The catch-all
    // covers what does not derive from std::exception.
    try {
        return work();
    } catch (const std::exception& e) {
        return thrown_failure(verb, e.what());
    } catch (...) {
        return thrown_failure(verb, "unknown exception");
    }
}

// An object with the members `id` and `name` gives "[id, name]"; an empty one gives "[]".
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
        // Allocated and never deleted on purpose: the detached threads wait on this object's mutex
        // and condition variable, which a destructor run at exit would pull away from under them.
        static auto* workers = new BatchWorkers(kBatchWorkerCount);  // never joined: lives until exit
        return *workers;
    }

    // Starts `task` on `count` workers, each waking one.
    void post(std::size_t count, const std::function<void()>& task) {
        // The copies are queued under one lock, and the workers are woken after it is released so
        // that they do not wake only to block on it. `count` is 0 when a batch has no reads or the
        // host runs one operation at a time.
        if (count == 0) return;
        {
            std::lock_guard lock(mutex_);
            for (std::size_t i = 0; i < count; ++i) tasks_.push_back(task);
        }
        for (std::size_t i = 0; i < count; ++i) ready_.notify_one();
    }

    // Also the upper clamp on how many reads of one batch run at once, and the number assumed when
    // the host names none.
    static constexpr std::size_t kBatchWorkerCount = 32;

private:
    explicit BatchWorkers(std::size_t count) {
        // Starting threads here is sound because the mutex, the condition variable and the queue
        // are constructed before the constructor's body runs.
        for (std::size_t i = 0; i < count; ++i) std::thread([this] { serve(); }).detach();
    }

    // The task runs with the lock released, so other workers can take theirs meanwhile. `task`
    // lives inside the loop so that what it captured, a share in a `BatchReads`, is let go before
    // the worker waits again. A task must not throw: nothing here catches it.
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
        // The atomic increment hands each index to exactly one thread. With 3 operations and two
        // threads, 0, 1 and 2 are run once each, then the threads draw 3 and 4 and leave. The
        // ended count rises only after `run_` returns, and under the mutex, so the thread that
        // waits also sees what the operation wrote.
        for (std::size_t k; (k = next_.fetch_add(1)) < count_;) {
            run_(k);
            std::lock_guard lock(mutex_);
            if (++ended_ == count_) all_ended_.notify_all();
        }
    }
    void wait() {
        std::unique_lock lock(mutex_);
        // Returns at once when there are no operations (0 == 0) or when they all ended before the
        // call.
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

// Lives for one request and borrows the host and the per-op modes, which must outlive it. Its
// methods are const and keep no state between calls, since batch reads call `run_batch_op` from
// several threads at once; the host is therefore called concurrently too.
struct Executor {
    OpHost& host;
    PresentationMode mode;
    const std::optional<std::vector<PresentationMode>>& per_op;
    std::int64_t clock;

    PresentationMode mode_for(std::size_t i, const std::string& verb) const {
        // Later rules win: the request's mode, then a per-op mode that is not `Unset`, then
        // `Verbose` for raw-result verbs, even over an explicit per-op choice. The last rule needs
        // only that the host gives an answer for the verb, be it true or false. With mode Agent
        // and per-op modes {Unset, Human}, ops 0, 1 and 2 get Agent, Human and Agent: a list
        // shorter than the ops is fine.
        PresentationMode m = mode;
        if (per_op && i < per_op->size() && (*per_op)[i] != PresentationMode::Unset) m = (*per_op)[i];
        if (is_raw_result_verb(verb) && host.verb_is_internal(verb).has_value()) m = PresentationMode::Verbose;
        return m;
    }

    // The help bypass, the refusal of internal sub-verbs, then dispatch. The
    // success entry carries the result as the verb returned it.
    json dispatch(const std::string& verb, const json& args, WriteGroup* group = nullptr) const {
        // Only the boolean true asks for help; 1 or "true" does not.
        auto help = args.find("help");
        bool wants_help = help != args.end() && help->is_boolean() && help->get<bool>();
        // No answer from the host counts as not internal, so such a verb goes on to dispatch and
        // the error it meets there is the one reported.
        if (!wants_help && host.verb_is_internal(verb).value_or(false)) {
            return failure(verb, "permission denied for verb " + quoted_text(verb) + ": verb '" + verb +
                                     "' is an internal subhandler and cannot be invoked via the MCP request surface");
        }
        // With a group the op runs inside the shared write transaction; without one it goes
        // straight to the host.
        auto outcome = group ? group->dispatch(verb, args) : host.dispatch(verb, args);
        if (!outcome) return failure(verb, std::move(outcome.error()));
        return json{{"ok", true}, {"result", std::move(*outcome)}, {"tool", entry_tool(verb)}};
    }

    json present(json entry, PresentationMode m) const {
        // Failures pass through untouched, so a presentation mode shapes results but never errors.
        if (entry.is_object() && entry.value("ok", false) == true && entry.contains("result"))
            entry["result"] = host.present(entry["result"], m, clock);
        return entry;
    }

    json run_batch_op(std::size_t i, const RequestOp& op, bool conflicting, WriteGroup* group = nullptr) const {
        // A conflicting op is refused before its arguments are looked at, and nothing of it
        // reaches the host. The number in the message is this op's own index, counted from 0, not
        // that of the op it overlaps.
        if (conflicting) {
            return failure(op.verb,
                           "conflict: writes overlap with another op in this batch (op #" + std::to_string(i) + ")");
        }
        PresentationMode m = mode_for(i, op.verb);
        json args = json::object();
        for (const auto& [name, value] : op.args) {
            // This check also guards the dereference of `as_json` below, which relies on the value
            // being plain JSON.
            if (value.holds_prev())
                return failure(op.verb, "argument " + quoted_text(cut_long_text(name)) +
                                            ": $prev reference is only valid in chain (|) mode");
            args[name] = *value.as_json();
        }
        return present(dispatch(op.verb, args, group), m);
    }

    // Commits the group; when that fails, every operation that ran in it and
    // succeeded reports the commit's error instead, since nothing of it stays.
    template <class Entries>
    void commit_group(WriteGroup* group, Entries& entries, const std::vector<std::size_t>& members,
                      const std::vector<RequestOp>& ops) const {
        // A null group means the ops ran on their own and there is nothing to commit. A template
        // because a batch keeps its entries in a vector and a chain in a JSON array. It must run
        // before successes are counted, as it can turn them into failures.
        if (!group) return;
        auto committed = group->commit();
        if (committed) return;
        // Members that had failed already keep their own error, and ops outside the group keep
        // their entries.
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
                // `owner` holds the first op to write each key, and both sides of an overlap are
                // refused. If ops 0, 1 and 2 all write one key, op 1 marks 0 and 1, then op 2
                // marks 0 and 2, so none of them runs. An op that lists the same key twice does
                // not conflict with itself.
                auto [it, inserted] = owner.emplace(key, i);
                if (!inserted && it->second != i) conflicting[it->second] = conflicting[i] = true;
            }
        }
        // The write operations share one writer transaction and run in order on
        // this thread, a savepoint each; the reading ones run concurrently.
        std::vector<std::size_t> writes, reads;
        // Conflicting writes go among the reads, where `run_batch_op` merely answers them with the
        // refusal; this keeps them out of the write transaction.
        for (std::size_t i = 0; i < ops.size(); ++i)
            (!conflicting[i] && host.verb_writes(ops[i].verb) ? writes : reads).push_back(i);
        if (writes.size() > 1) {
            std::vector<std::pair<std::string, json>> prepared;
            for (std::size_t i : writes) {
                json args = json::object();
                // Arguments without a plain JSON value are skipped here; an op that holds $prev is
                // refused later, when it is run.
                for (const auto& [name, value] : ops[i].args)
                    if (const json* v = value.as_json()) args[name] = *v;
                prepared.emplace_back(ops[i].verb, std::move(args));
            }
            host.prepare_writes(prepared);
        }
        // The host may give no group. The writes then join the reads and are dispatched one by
        // one, possibly at the same time; clearing `writes` keeps them from running twice.
        std::unique_ptr<WriteGroup> group = writes.empty() ? nullptr : host.begin_writes();
        if (!group) {
            reads.insert(reads.end(), writes.begin(), writes.end());
            writes.clear();
        }

        // Sized up front and not resized while ops run: each thread assigns only its own op's
        // element, so no lock is needed, and the results keep the order of the ops whichever ends
        // first.
        std::vector<json> entries(ops.size());
        // The closure refers to locals of this method, so the method must not return before `wait`
        // does. A worker arriving later still holds the `BatchReads` through its shared pointer,
        // but draws an index past the end and never calls the closure.
        auto read_ops = std::make_shared<BatchReads>(reads.size(), [&](std::size_t k) {
            const std::size_t i = reads[k];
            entries[i] = guarded_op(ops[i].verb, [&] { return run_batch_op(i, ops[i], conflicting[i]); });
        });
        // The reads run on as many batch workers as the host can run at once
        // and, once its writes are committed, on this thread too; each waits
        // for its turn in the host's dispatch, not for a connection.
        const std::size_t at_once = std::clamp<std::size_t>(
            host.operations_at_once().value_or(BatchWorkers::kBatchWorkerCount), 1, BatchWorkers::kBatchWorkerCount);
        // One less than the limit, because this thread joins in later. With 10 reads and a limit
        // of 4, three workers are posted; with a limit of 1 none is, and this thread runs all the
        // reads after the writes. A limit of 0 counts as 1, and 100 as 32.
        BatchWorkers::shared().post(std::min(reads.size(), at_once - 1), [read_ops] { read_ops->work(); });
        for (std::size_t i : writes)
            entries[i] = guarded_op(ops[i].verb, [&] { return run_batch_op(i, ops[i], false, group.get()); });
        // Committing before helping with the reads keeps the write transaction from staying open
        // as long as they take. Reads may already be running on workers, so a batch promises no
        // order between its reads and its writes.
        commit_group(group.get(), entries, writes, ops);
        read_ops->work();
        read_ops->wait();

        // Counted from the finished entries, so conflicts and a failed commit show up as failures.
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
            const std::string arg = "argument " + quoted_text(cut_long_text(name)) + ": ";
            // Only the first step has no previous result, as a chain stops running steps at its
            // first failure.
            if (!previous) return std::unexpected(arg + "$prev reference in non-chain context");
            const PrevRef* bare = value.as_prev();
            // A bare $prev passes on a scalar result only: a previous result of 7 makes id=$prev
            // into 7, while {"id": 7} is refused with the hint "[id]". `as_prev` gives null for a
            // value that holds $prev in some other way; that one goes to `resolve_prev_path`
            // below.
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
        // Null when no step writes, or when the host gives no group; the steps then go straight to
        // the host.
        std::unique_ptr<WriteGroup> group = writes ? host.begin_writes() : nullptr;
        std::vector<std::size_t> members;
        json entries = json::array();
        std::optional<json> previous;
        bool aborted = false;
        std::size_t succeeded = 0, aborted_count = 0;
        for (std::size_t i = 0; i < ops.size(); ++i) {
            const auto& op = ops[i];
            // Skipped steps still get an entry, so entry `i` answers op `i`; `commit_group`
            // indexes both by the same number.
            if (aborted) {
                entries.push_back(json{{"aborted", true}, {"ok", false}, {"tool", entry_tool(op.verb)}});
                ++aborted_count;
                continue;
            }
            PresentationMode m = mode_for(i, op.verb);
            auto args = substitute(op, previous);
            // A failed substitution becomes the step's entry without reaching the host, and like
            // any other failure it aborts the rest.
            json entry = guarded_op(op.verb, [&] {
                return args ? dispatch(op.verb, *args, group.get())
                            : failure(op.verb, json{{"kind", "substitution_error"}, {"message", args.error()}});
            });
            if (entry.value("ok", false) == true) {
                // Copied before `present` reshapes it: $prev paths must see the result as the verb
                // returned it, whatever presentation mode was asked for.
                previous = entry["result"];
                entry = guarded_op(op.verb, [&] { return present(std::move(entry), m); });
            }
            // Tested again because presenting may itself throw, which has just turned the entry
            // into a failure.
            if (entry.value("ok", false) != true) {
                aborted = true;
                entries.push_back(std::move(entry));
                continue;
            }
            members.push_back(i);
            entries.push_back(std::move(entry));
        }
        // Reached after an abort too: the steps that succeeded before the failing one are
        // committed, not undone.
        commit_group(group.get(), entries, members, ops);
        for (const auto& e : entries) succeeded += e.value("ok", false) == true;
        // Of three steps with the second failing, succeeded is 1, aborted 1 and failed 3 - 1 - 1 =
        // 1. Should the commit fail as well, succeeded drops to 0 and failed rises to 2.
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

// A missing mode means Agent. The names are matched exactly, case included.
std::expected<PresentationMode, std::string> parse_presentation(const std::optional<std::string>& text) {
    if (!text) return PresentationMode::Agent;
    if (*text == "agent") return PresentationMode::Agent;
    if (*text == "verbose") return PresentationMode::Verbose;
    if (*text == "human") return PresentationMode::Human;
    return std::unexpected("unknown presentation mode " + quoted_text(*text) +
                           "; valid values: \"agent\", \"verbose\", \"human\"");
}

// `mode_for` presents these verbs as Verbose whatever mode was asked for.
bool is_raw_result_verb(const std::string& verb) {
    static const char* const raw[] = {"get", "link", "query", "traverse", "neighbors", "brain.feedback"};
    return std::any_of(std::begin(raw), std::end(raw), [&](const char* r) { return verb == r; });
}

// Null arguments are read as an empty object and so end in the missing `ops` error. Null stands
// for absent in the two presentation members but is a type error for `ops`, and unknown members
// are ignored. Null items of the per-op list are kept as empty values, so that the items after
// them stay lined up with their ops.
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
    // Read once, so every result of the request is presented against the same moment. std::time
    // gives -1 when it fails, which becomes 0.
    std::int64_t clock = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::time(nullptr)));
    Executor ex{host, mode, per_op, clock};
    // Whatever is not a chain runs as a batch, so a lone op too is answered with a results array
    // and a summary.
    return request.mode == RequestMode::Chain ? ex.chain(request.ops) : ex.batch(request.ops);
}

// Strict handling throws on text that is not valid UTF-8; `request_tool_call` catches that. The
// reply fitting counts on this layout: two spaces a level put an entry of `results` four spaces
// in, so another indent would upset its sizes.
std::string print_reply(const json& reply) { return reply.dump(2, ' ', false, json::error_handler_t::strict); }

std::expected<std::string, RpcError> request_tool_call(OpHost& host, const RequestParams& params) {
    auto parsed = parse_request(params.ops);
    if (!parsed) return std::unexpected(RpcError{kInvalidParams, display_request_error(parsed.error())});
    auto mode = parse_presentation(params.presentation);
    if (!mode) return std::unexpected(RpcError{kInvalidParams, mode.error()});
    std::optional<std::vector<PresentationMode>> per_op;
    if (params.presentation_per_op) {
        per_op.emplace();
        for (const auto& entry : *params.presentation_per_op) {
            // Null leaves the op on the request's own mode. Passed to `parse_presentation` it
            // would come back as Agent and override, say, a request-wide "verbose".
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
    // By now the ops have run and their writes may be committed, so this error, unlike the
    // invalid-parameter ones above, does not mean that nothing was done.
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
    // Must agree with `decode_request_params` on names, types and where null is allowed. nlohmann
    // makes a brace list an object only when every element is a pair that starts with a string, so
    // {"string", "null"} becomes an array of types and {"ops"} the array ["ops"].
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

// Takes the entries by value so that it can sort its own copy; the caller's order is left alone.
// Each verb gives one indented line, and no entries give an empty text.
std::string verb_catalog(std::vector<CatalogEntry> entries) {
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.verb < b.verb; });
    std::string out;
    for (const auto& e : entries) out += "  " + e.verb + " \u2014 " + e.description + "\n";
    return out;
}

}  // namespace vantu::mcp
