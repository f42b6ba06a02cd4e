/*
 * Lets tests describe a pack as plain data and then observe how it is called. A PackSpec goes into
 * a TestPack, which binds its own handler to the verbs, answers calls with an echo of what it
 * received and records context and runtime under a mutex. The free functions shorten the building
 * of packs and pack lists, and LogCapture collects log lines for as long as it lives.
 */
#pragma once

// Small configurable packs and helpers for the pack, registry and dispatch
// tests.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vantu/runtime/pack.hpp"
#include "vantu/runtime/registry.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/types/log.hpp"

namespace vantu::testing {

// What a test pack is made of. Spans handed out point into the pack's copy.
struct PackSpec {
    std::string name;
    // The views here and below do not own their text, which must outlive the pack; string literals
    // do.
    std::vector<std::string_view> requires_;
    std::vector<std::string_view> note_kinds;
    std::vector<std::string_view> entity_kinds;
    std::vector<VerbDef> verbs;
    std::vector<std::string_view> schema;
    std::vector<std::string_view> hook_kinds;  // kinds for which hook_for hands out a hook
    bool keep_unbound = false;                 // entries without a handler keep none
};

// Accepts everything; its use lies in debug_name(), which tells a test whose hook it was given.
class NamedHook final : public NoteKindHook {
public:
    explicit NamedHook(std::string name) : name_(std::move(name)) {}
    std::string debug_name() const override { return name_; }
    std::expected<void, RuntimeError> validate(const Runtime&, nlohmann::json&) const override { return {}; }
    std::expected<void, RuntimeError> after_create(const Runtime&, const Uuid&, const nlohmann::json&) const override {
        return {};
    }

private:
    std::string name_;
};

// A runtime without storage, for packs whose handlers never touch one.
inline const Runtime& detached_runtime() {
    // Built on first use and then shared by all callers, so its address stays the same.
    static const Runtime runtime(RuntimeConfig{}, std::make_shared<RuntimeShared>());
    return runtime;
}

// Answers every verb of its table with {"pack", "verb", "params", "namespace"};
// the verb "fail" fails. Entries without a handler get the pack's own. Records
// each call with the runtime it was handed.
class TestPack final : public Pack {
public:
    explicit TestPack(PackSpec spec, Runtime runtime = detached_runtime())
        : spec_(std::move(spec)), runtime_(std::move(runtime)) {
        for (VerbDef& def : spec_.verbs) {
            // Fills only the gaps, so a verb with its own handler keeps it. With keep_unbound the
            // null stays, for tests that need a verb without a handler.
            if (def.handler == nullptr && !spec_.keep_unbound) def.handler = &pack_handler<TestPack, &TestPack::answer>;
        }
    }

    std::string_view name() const override { return spec_.name; }
    std::span<const std::string_view> note_kinds() const override { return spec_.note_kinds; }
    std::span<const std::string_view> entity_kinds() const override { return spec_.entity_kinds; }
    std::span<const VerbDef> verbs() const override { return spec_.verbs; }
    std::span<const std::string_view> requires_() const override { return spec_.requires_; }
    std::shared_ptr<const NoteKindHook> hook_for(std::string_view kind) const override {
        for (std::string_view k : spec_.hook_kinds) {
            // Makes a new hook on each call, named after pack and kind: pack "alpha" and kind
            // "task" give "alpha:task".
            if (k == kind) return std::make_shared<NamedHook>(spec_.name + ":" + std::string(kind));
        }
        return nullptr;
    }
    SchemaPlan schema_plan() const override {
        // Without statements the plan is empty and does not even carry the pack's name.
        if (spec_.schema.empty()) return {};
        return {spec_.name, spec_.schema};
    }
    const Runtime& runtime() const override { return runtime_; }

    // Static with the pack as a parameter, as pack_handler takes it as a template argument. The
    // pack arrives as const, which is why the recording members are mutable.
    static VerbResult answer(const TestPack& self, VerbCall call) {
        {
            // The inner block releases the lock before the answer is built. Recording comes before
            // the "fail" check, so failing calls are recorded too.
            std::lock_guard lock(self.mutex_);
            self.calls_.push_back(call.ctx);
            // Keeps just the address, for comparing identity; it must not be dereferenced once the
            // caller's runtime is gone.
            self.runtimes_.push_back(&call.runtime);
        }
        if (call.verb == "fail") return std::unexpected(RuntimeError::internal("handler failed"));
        return nlohmann::json{{"pack", self.spec_.name},
                              {"verb", call.verb},
                              {"params", std::move(call.params)},
                              {"namespace", call.ctx.namespace_}};
    }

    std::vector<DispatchContext> calls() const {
        // Returns a copy made under the lock, so a test can examine it while further calls come
        // in.
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<const Runtime*> runtimes() const {
        std::lock_guard lock(mutex_);
        return runtimes_;
    }

private:
    PackSpec spec_;
    Runtime runtime_;
    mutable std::mutex mutex_;
    mutable std::vector<DispatchContext> calls_;
    mutable std::vector<const Runtime*> runtimes_;
};

inline VerbDef verb(std::string_view name, Visibility visibility = Visibility::Public,
                    std::span<const ParamDef> params = {}) {
    // Leaves the handler unset, so TestPack binds its own. Name and parameters are only views into
    // the caller's storage.
    return VerbDef{name, "a test verb", params, VerbCategory::Directive, visibility};
}

inline std::unique_ptr<Pack> pack(PackSpec spec) { return std::make_unique<TestPack>(std::move(spec)); }

// A pack with requirements and nothing else.
inline std::unique_ptr<Pack> needing(std::string name, std::vector<std::string_view> requires_ = {}) {
    return pack({.name = std::move(name), .requires_ = std::move(requires_)});
}

template <class... P>
PackList packs_of(P&&... p) {
    // Filled by push_back because the packs are unique_ptrs, and an initializer list could only
    // copy its elements. The order of the arguments is kept.
    PackList list;
    (list.push_back(std::forward<P>(p)), ...);
    return list;
}

inline std::vector<std::string_view> names_of(const VerbRegistry& registry) {
    // The views point into the packs, so the registry must outlive the result.
    std::vector<std::string_view> out;
    for (const auto& p : registry.packs()) out.push_back(p->name());
    return out;
}

// Captures log lines while alive, with the filter at `filter`.
class LogCapture {
public:
    explicit LogCapture(std::string_view filter = "info") {
        (void)set_log_filter(filter);
        // The sink holds this object's address, so the destructor has to remove it. The lock is
        // there because lines may arrive from other threads.
        set_log_sink([this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    ~LogCapture() {
        // Clears the sink and sets the filter to "warn", not to what was in force before. Captures
        // therefore must not overlap: the end of one would silence the other.
        set_log_sink(nullptr);
        (void)set_log_filter("warn");
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<std::string> containing(std::string_view text) const {
        std::vector<std::string> out;
        // Searches a copy from lines(), so the lock is not held during the search.
        for (const auto& l : lines()) {
            if (l.find(text) != std::string::npos) out.push_back(l);
        }
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace vantu::testing
