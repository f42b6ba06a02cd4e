#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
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

TEST_F(Log, RepeatedLinesAreLeftOutAndCounted) {
    ASSERT_TRUE(set_log_filter("debug"));
    set_log_repeat_interval(std::chrono::hours(1));
    for (int i = 0; i < 3; ++i) {
        log_warn("vantu_pack_memory::ann", "snapshot table missing", {{"table", "retrieval_snapshots"}});
        log_warn("vantu_pack_memory::ann", "snapshot table missing", {{"table", "other"}});
        log_info("vantu_pack_memory::ann", "snapshot table missing", {{"table", "retrieval_snapshots"}});
        log_debug("vantu_pack_memory::ann", "snapshot table missing", {{"table", "retrieval_snapshots"}});
    }
    // Once per level and fields for warn and info; debug every time.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[4].find("skipped_repeats"), std::string::npos) << lines[4];
    // Past the interval the line is written again, with the number left out.
    set_log_repeat_interval(std::chrono::milliseconds(0));
    log_warn("vantu_pack_memory::ann", "snapshot table missing", {{"table", "retrieval_snapshots"}});
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_TRUE(lines[6].ends_with(
        " WARN vantu_pack_memory::ann: snapshot table missing table=retrieval_snapshots skipped_repeats=2\n"))
        << lines[6];
    set_log_repeat_interval(kLogRepeatInterval);
}

// Standard error as a pipe that nobody reads: writing lines never waits;
// what does not fit is dropped, and the count is written once the pipe is
// read again, at the place of the lines it stands for.
TEST_F(Log, AnUnreadStandardErrorDropsAndCountsLines) {
    set_log_sink(nullptr);
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    (void)::fcntl(pipe_fds[1], F_SETPIPE_SZ, 4096);
    const int saved_stderr = ::dup(STDERR_FILENO);
    ASSERT_GE(saved_stderr, 0);
    ASSERT_EQ(::dup2(pipe_fds[1], STDERR_FILENO), STDERR_FILENO);
    ::close(pipe_fds[1]);

    // About 2.5 MiB of lines: more than the queue and the pipe hold.
    constexpr int kLines = 20000;
    const std::string filler(100, 'x');
    for (int i = 0; i < kLines; ++i) log_warn("vantu::test", "line", {{"n", i}, {"filler", filler}});
    EXPECT_FALSE(flush_log(std::chrono::milliseconds(50)));  // nobody reads

    std::string captured;
    std::thread reader([&] {
        char chunk[65536];
        ssize_t n;
        while ((n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0) captured.append(chunk, static_cast<std::size_t>(n));
    });
    print_stderr("own message\n");
    EXPECT_TRUE(flush_log());
    ::dup2(saved_stderr, STDERR_FILENO);  // closes the pipe's last write end
    ::close(saved_stderr);
    reader.join();
    ::close(pipe_fds[0]);

    // Every line is either written, in order, or counted by the notice that
    // takes its place.
    int next = 0, notices = 0;
    std::size_t start = 0;
    std::string last;
    while (start < captured.size()) {
        const std::size_t end = captured.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        last = captured.substr(start, end - start);
        start = end + 1;
        if (const auto at = last.find(" dropped="); at != std::string::npos) {
            EXPECT_NE(last.find(" WARN vantu::log: log lines dropped"), std::string::npos) << last;
            next += std::stoi(last.substr(at + 9));
            ++notices;
        } else if (const auto at = last.find(" n="); at != std::string::npos) {
            ASSERT_EQ(std::stoi(last.substr(at + 3)), next) << last;
            ++next;
        }
    }
    EXPECT_EQ(next, kLines);
    EXPECT_GE(notices, 1);
    EXPECT_EQ(last, "own message");  // after every line logged before it
}

}  // namespace
}  // namespace vantu
