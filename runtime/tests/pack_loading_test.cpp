/*
 * Checks how pack factories turn requested names into packs and how authorization uses a runtime's
 * settings. A counting stub factory lets the first test prove that refused loads create nothing,
 * before a successful load is handed to the registry build. The second test works on the
 * process-wide registration list, so it needs that list to be empty when it starts. The last one
 * authorizes a request against a bare runtime.
 */
#include <gtest/gtest.h>

#include "test_packs.hpp"
#include "vantu/runtime/dispatch.hpp"
#include "vantu/runtime/runtime.hpp"

namespace vantu {
namespace {

using namespace vantu::testing;

// Makes test packs; counts what it created.
struct TestFactory final : public PackFactory {
    std::string_view factory_name;
    std::vector<std::string_view> reqs;
    // The interface declares create as const, so the tally must be mutable to be raised there.
    mutable int created = 0;
    TestFactory(std::string_view n, std::vector<std::string_view> r = {}) : factory_name(n), reqs(std::move(r)) {}
    std::string_view name() const override { return factory_name; }
    std::span<const std::string_view> requires_() const override { return reqs; }
    std::unique_ptr<Pack> create(Runtime) const override {
        ++created;
        return pack({.name = std::string(factory_name), .requires_ = reqs});
    }
};

Runtime bare_runtime() {
    RuntimeConfig config = RuntimeConfig::defaults();
    config.default_namespace = "local";
    return Runtime(std::move(config), std::make_shared<RuntimeShared>());
}

TEST(PackFactories, InstantiateChecksNamesThenRequirements) {
    const TestFactory kg("kg"), memory("memory", {"kg"}), gtd("gtd", {"kg", "memory"});
    const std::vector<const PackFactory*> all = {&kg, &memory, &gtd};
    using Names = std::vector<std::string>;
    auto load = [&](const Names& names, PackList& out) { return instantiate_packs(names, bare_runtime(), out, all); };

    PackList out;
    EXPECT_TRUE(load({}, out));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(load({"memory"}, out).error(), PackLoadError::missing_dependency("memory", "kg"));
    // kg is part of the request, so the first requirement of gtd that is not met is memory.
    EXPECT_EQ(load({"gtd", "kg"}, out).error(), PackLoadError::missing_dependency("gtd", "memory"));
    // memory lacks kg here as well, but names are checked for the whole request first, and foo is
    // the first unknown one.
    EXPECT_EQ(load({"memory", "foo", "bar"}, out).error(), PackLoadError::unknown_pack("foo"));
    EXPECT_EQ(load({"memory", "foo"}, out).error().to_string(), R"(UnknownPack("foo"))");
    EXPECT_EQ(load({"memory"}, out).error().to_string(), R"(MissingDependency { pack: "memory", dep: "kg" })");
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(kg.created + memory.created + gtd.created, 0);

    // Creation in request order, duplicates included; the registry reorders
    // and then refuses the duplicate.
    ASSERT_TRUE(load({"memory", "kg", "kg"}, out));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0]->name(), "memory");
    EXPECT_EQ(out[1]->name(), "kg");
    EXPECT_EQ(kg.created, 2);
    DispatchSettings settings = default_dispatch_settings();
    settings.packs = std::move(out);
    // The indices are positions in the list as requested: memory is 0, the two kg packs are 1 and
    // 2.
    EXPECT_EQ(VerbRegistry::build(std::move(settings)).error().to_string(),
              "pack 'kg' registered twice (indices 1 and 2)");
}

TEST(PackFactories, RegistrationListIsNewestFirst) {
    // Static storage keeps the factories alive after the test returns, since nothing here takes
    // them off the list again.
    static const TestFactory brain("brain"), comm("comm"), gtd("gtd", {"brain"});
    EXPECT_TRUE(registered_pack_names().empty());
    // Registering comm a second time neither adds an entry nor moves it to the front.
    for (const PackFactory* f : {&brain, &comm, &gtd, &comm}) register_pack(*f);
    EXPECT_EQ(registered_pack_names(), (std::vector<std::string_view>{"gtd", "comm", "brain"}));

    PackList out;
    // Without an explicit factory list, the names are looked up among the registered factories.
    ASSERT_TRUE(instantiate_packs({"gtd", "brain"}, bare_runtime(), out));
    EXPECT_EQ(out.size(), 2u);
    EXPECT_EQ(instantiate_packs({"kg"}, bare_runtime(), out).error(), PackLoadError::unknown_pack("kg"));
}

TEST(Authorize, UsesTheRuntimesGate) {
    auto ctx = authorize(bare_runtime(), "team");
    ASSERT_TRUE(ctx);
    // The requested namespace, team, differs from the runtime's default, local, so the two cannot
    // be confused in the result.
    EXPECT_EQ(*ctx, (DispatchContext{"team", {"anonymous", "local"}}));
}

}  // namespace
}  // namespace vantu
