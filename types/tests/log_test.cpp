#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantu/types/log.hpp"

namespace vantu {
namespace {

class Log : public ::testing::Test {
protected:
    void SetUp() override {
        set_log_sink([this](std::string_view line) { lines.emplace_back(line); });
    }
    void TearDown() override {
        set_log_sink(nullptr);
        ASSERT_TRUE(set_log_filter("warn"));
    }
    std::vector<std::string> lines;
};

TEST_F(Log, LineHasLevelTargetMessageAndFields) {
    ASSERT_TRUE(set_log_filter("info"));
    log_warn("vantu_runtime::runtime", "gate check failed", {{"verb", "kg.create"}, {"error", "no good"}, {"n", 3}});
    ASSERT_EQ(lines.size(), 1u);
    const std::string& l = lines[0];
    EXPECT_EQ(l[4], '-');
    EXPECT_EQ(l.find('\x1b'), std::string::npos);
    EXPECT_TRUE(l.ends_with(" WARN vantu_runtime::runtime: gate check failed verb=kg.create error=\"no good\" n=3\n"))
        << l;
}

TEST_F(Log, FilterDirectives) {
    struct Case {
        const char* filter;
        LogLevel level;
        const char* target;
        bool on;
    };
    const Case cases[] = {
        {"warn", LogLevel::Warn, "x", true},
        {"warn", LogLevel::Info, "x", false},
        {"error,vantu_db=debug", LogLevel::Debug, "vantu_db::pool", true},
        {"error,vantu_db=debug", LogLevel::Debug, "vantu_dbx", false},
        {"error,vantu_db=debug", LogLevel::Warn, "vantu_runtime", false},
        {"vantu_db=debug", LogLevel::Error, "other", false},
        {"trace,vantu_db=off", LogLevel::Error, "vantu_db", false},
        {"info,a=warn,a::b=trace", LogLevel::Trace, "a::b::c", true},
        {"info,a=warn,a::b=trace", LogLevel::Info, "a::c", false},
        {" DEBUG ", LogLevel::Debug, "x", true},
        {"off", LogLevel::Error, "x", false},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(set_log_filter(c.filter)) << c.filter;
        EXPECT_EQ(log_enabled(c.level, c.target), c.on) << c.filter << " " << c.target;
    }
}

TEST_F(Log, BadDirectiveKeepsOldFilter) {
    ASSERT_TRUE(set_log_filter("debug"));
    auto r = set_log_filter("info,vantu=loud");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid log directive: vantu=loud");
    EXPECT_TRUE(log_enabled(LogLevel::Debug, "x"));

    // A target is a component path; anything else is not a directive.
    for (const char* bad : {"??bad", "a:b", "::a", "a::", "a::::b", "a b=info", "=info", "a.b=warn", "x[span]"}) {
        auto refused = set_log_filter(bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error(), std::string("invalid log directive: ") + bad);
    }
    for (const char* good : {"vantu_mcp", "vantuctl::reindex=debug", "my-lib::part_2=info", " a = warn "})
        EXPECT_TRUE(set_log_filter(good)) << good;
}

}  // namespace
}  // namespace vantu
