/*
 * Provides two packs for the server tests, made of small verbs that echo, fail or hold a
 * connection. register_test_pack hands two factories to the registry; a factory builds a TestPack
 * around the Runtime it is given, and the pack exposes a table whose entries point at the handler
 * functions. The handlers keep no state of their own. Packs and factories only view the names and
 * tables, which are static data.
 */
#include "test_pack.hpp"

#include <array>
#include <chrono>
#include <thread>

#include "vantu/db/pool.hpp"
#include "vantu/runtime/pack.hpp"
#include "vantu/runtime/registry.hpp"
#include "vantu/runtime/reply_error.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/types/uuid.hpp"

namespace vantu::mcp::testing {

namespace {

// Stores nothing: the reply is a fresh id, the namespace of the call's context and the given name,
// or "" when there is none.
VerbResult testkg_create(const Pack&, VerbCall call) {
    return nlohmann::json{{"id", format_uuid(new_uuid_v4())},
                          {"namespace", call.ctx.namespace_},
                          {"name", call.params.value("name", "")}};
}

// Serves update, get and test.inner, which differ only in category and visibility. The move is
// needed because a member of `call` would otherwise be copied into the result.
VerbResult testkg_echo(const Pack&, VerbCall call) { return std::move(call.params); }

VerbResult testkg_fail(const Pack&, VerbCall) {
    return std::unexpected(
        RuntimeError(VantuError{ErrorKind::InvalidInput, "test failure", std::nullopt, std::nullopt}));
}

// Holds one of the database's reader connections (the writer on the
// in-memory database) for `ms` milliseconds, as a slow read does.
VerbResult testkg_slow_read(const Pack&, VerbCall call) {
    // `reader` stays in scope during the sleep, and that is what holds the connection; it is given
    // back when the function returns.
    auto reader = call.runtime.storage().pool->acquire_reader();
    if (!reader) return std::unexpected(RuntimeError(std::move(reader.error())));
    // Without `ms` there is no sleep. With 250 the reply says held_ms 250: the time asked for, not
    // measured, and without any wait for the connection.
    const int ms = call.params.value("ms", 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return nlohmann::json{{"held_ms", ms}};
}

// Sleeps `ms` milliseconds as a write operation: inside the request's write
// group, which holds the writer connection meanwhile.
VerbResult testkg_slow_write(const Pack&, VerbCall call) {
    // No connection is taken here; the hold comes from the write group around the call.
    const int ms = call.params.value("ms", 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return nlohmann::json{{"held_ms", ms}};
}

// kSlowVerbs below picks its entries by index, 4 and 5, so a verb added before them or a changed
// order would alter the testslow pack.
constexpr std::array kVerbs = {
    VerbDef{"create", "Create a test record", {}, VerbCategory::Declaration, Visibility::Public, &testkg_create},
    VerbDef{"update", "Echo the arguments", {}, VerbCategory::Declaration, Visibility::Public, &testkg_echo},
    VerbDef{"get", "Echo the arguments", {}, VerbCategory::Assertive, Visibility::Public, &testkg_echo},
    VerbDef{"fail", "Always fails", {}, VerbCategory::Assertive, Visibility::Public, &testkg_fail},
    VerbDef{"test.slow_read",
            "Hold a reader for ms milliseconds",
            {},
            VerbCategory::Assertive,
            Visibility::Public,
            &testkg_slow_read},
    VerbDef{"test.slow_write",
            "Hold the writer for ms milliseconds",
            {},
            VerbCategory::Declaration,
            Visibility::Public,
            &testkg_slow_write},
    VerbDef{"test.inner", "Internal helper", {}, VerbCategory::Assertive, Visibility::Subhandler, &testkg_echo},
};

// The slow verbs alone, to be loaded beside the built-in packs.
constexpr std::array kSlowVerbs = {kVerbs[4], kVerbs[5]};

// One class for both packs; the name and the verb table passed in make the difference.
class TestPack final : public Pack {
public:
    TestPack(Runtime runtime, std::string_view name, std::span<const VerbDef> verbs)
        : runtime_(std::move(runtime)), name_(name), verbs_(verbs) {}
    std::string_view name() const override { return name_; }
    std::span<const VerbDef> verbs() const override { return verbs_; }
    const Runtime& runtime() const override { return runtime_; }

private:
    Runtime runtime_;
    std::string_view name_;
    // A view, not a copy: the table must outlive the pack, as the constexpr arrays above do.
    std::span<const VerbDef> verbs_;
};

// Each create call makes a new pack that owns its Runtime but shares the factory's name and verb
// table.
class TestFactory final : public PackFactory {
public:
    TestFactory(std::string_view name, std::span<const VerbDef> verbs) : name_(name), verbs_(verbs) {}
    std::string_view name() const override { return name_; }
    std::unique_ptr<Pack> create(Runtime runtime) const override {
        return std::make_unique<TestPack>(std::move(runtime), name_, verbs_);
    }

private:
    std::string_view name_;
    std::span<const VerbDef> verbs_;
};

}  // namespace

void register_test_pack() {
    // Static, so the factories outlive this function, and a repeated call passes the same two
    // objects again.
    static const TestFactory factory("testkg", kVerbs);
    static const TestFactory slow("testslow", kSlowVerbs);
    register_pack(factory);
    register_pack(slow);
}

}  // namespace vantu::mcp::testing
