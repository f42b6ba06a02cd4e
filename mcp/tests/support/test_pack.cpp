#include "test_pack.hpp"

#include <array>

#include "vantu/runtime/pack.hpp"
#include "vantu/runtime/registry.hpp"
#include "vantu/runtime/reply_error.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/types/uuid.hpp"

namespace vantu::mcp::testing {

namespace {

constexpr std::array kVerbs = {
    VerbDef{"create", "Create a test record", {}, VerbCategory::Declaration, Visibility::Public},
    VerbDef{"update", "Echo the arguments", {}, VerbCategory::Declaration, Visibility::Public},
    VerbDef{"get", "Echo the arguments", {}, VerbCategory::Assertive, Visibility::Public},
    VerbDef{"fail", "Always fails", {}, VerbCategory::Assertive, Visibility::Public},
    VerbDef{"test.inner", "Internal helper", {}, VerbCategory::Assertive, Visibility::Subhandler},
};

class TestPack final : public Pack {
public:
    std::string_view name() const override { return "testkg"; }
    std::span<const VerbDef> verbs() const override { return kVerbs; }
    std::expected<nlohmann::json, RuntimeError> dispatch(std::string_view verb, nlohmann::json params,
                                                         const VerbRegistry&, const DispatchContext& ctx) const override {
        if (verb == "create")
            return nlohmann::json{{"id", format_uuid(new_uuid_v4())}, {"namespace", ctx.namespace_},
                                  {"name", params.value("name", "")}};
        if (verb == "update" || verb == "get" || verb == "test.inner") return params;
        if (verb == "fail")
            return std::unexpected(RuntimeError(VantuError{ErrorKind::InvalidInput, "test failure", std::nullopt, std::nullopt}));
        return std::unexpected(unhandled_verb(name(), verb));
    }
};

class TestFactory final : public PackFactory {
public:
    std::string_view name() const override { return "testkg"; }
    std::unique_ptr<Pack> create(Runtime) const override { return std::make_unique<TestPack>(); }
};

}  // namespace

void register_test_pack() {
    static const TestFactory factory;
    register_pack(factory);
}

}  // namespace vantu::mcp::testing
