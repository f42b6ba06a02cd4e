// How long a small write waits while another client keeps the writer busy:
// `link` of 100 edges and a single `create` through server A, quiet and while
// 100-operation create batches run back to back through the same server
// (another client) or through server B on the same database file. The
// figures of one run stand side by side; "x_quiet" is loaded over quiet and
// "batches_per_wait" is the loaded time above quiet in batch times.

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../mcp/tests/support/mcp_session.hpp"
#include "bench_support.hpp"

namespace {

using nlohmann::json;
using vantu::mcp::testing::McpProcessOptions;
using vantu::mcp::testing::McpSession;

constexpr int kEntities = 220;
constexpr int kSamples = 25;

McpProcessOptions kg_server(const std::filesystem::path& db) {
    return McpProcessOptions{.program = VANTU_MCP_BIN, .args = {"--db", db.string(), "--pack", "kg", "--no-embed"}};
}

std::string batch_of_creates(const std::string& tag) {
    std::string ops = "[";
    for (int i = 0; i < 100; ++i) ops += fmt::format("{}create(kind=\"concept\", name=\"{}-{}\")", i ? ", " : "", tag, i);
    return ops + "]";
}

struct Figures {
    double link = 0, create = 0;
};

class FairnessRun {
public:
    FairnessRun() {
        dir_ = std::filesystem::temp_directory_path() / fmt::format("vantu-fairness-{}", std::random_device()());
        std::filesystem::create_directories(dir_);
        a_ = std::make_unique<McpSession>(kg_server(dir_ / "shared.db"));
        std::string ops = "[";
        for (int i = 0; i < kEntities; ++i) {
            if (i % 100 == 0 && i) {
                collect(a_->request(ops + "]"));
                ops = "[";
            }
            ops += fmt::format("{}create(kind=\"concept\", name=\"node {}\")", ops.size() > 1 ? ", " : "", i);
        }
        collect(a_->request(ops + "]"));
    }
    ~FairnessRun() {
        a_.reset();
        std::filesystem::remove_all(dir_);
    }

    // p50 of link (100 fresh edges each) and of a single create through A,
    // while `load` (if any) sends batches back to back.
    Figures measure(McpSession* load) {
        std::atomic<bool> stop{false};
        std::thread loader;
        if (load != nullptr) {
            loader = std::thread([&] {
                for (int n = 0; !stop; ++n) {
                    const double ms = load->timed(batch_of_creates(fmt::format("load {} {}", round_, n)));
                    batch_ms_.push_back(ms);
                }
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        std::vector<double> links, creates;
        for (int s = 0; s < kSamples; ++s) {
            links.push_back(a_->timed(link_ops()));
            creates.push_back(a_->timed(fmt::format("create(kind=\"concept\", name=\"single {} {}\")", round_, s)));
        }
        stop = true;
        if (loader.joinable()) loader.join();
        ++round_;
        return Figures{bench_support::median_of(links), bench_support::median_of(creates)};
    }

    McpSession& a() { return *a_; }
    std::unique_ptr<McpSession> second_server() { return std::make_unique<McpSession>(kg_server(dir_ / "shared.db")); }
    double batch_alone() {
        std::vector<double> v;
        for (int i = 0; i < 5; ++i) v.push_back(a_->timed(batch_of_creates(fmt::format("alone {}", i))));
        return bench_support::median_of(v);
    }
    double batch_loaded() { return bench_support::median_of(batch_ms_); }

private:
    void collect(const json& entries) {
        for (const auto& e : entries) ids_.push_back(e["result"].value("id", ""));
    }
    // 100 edges never linked before: node i to node i + 1 + offset.
    std::string link_ops() {
        const int offset = ++offset_;
        std::string links;
        for (int i = 0; i < 100; ++i) {
            const auto& from = ids_[static_cast<std::size_t>(i)];
            const auto& to = ids_[static_cast<std::size_t>((i + 1 + offset) % kEntities)];
            links += fmt::format("{}{{\"source_id\":\"{}\",\"target_id\":\"{}\",\"relation\":\"enables\"}}",
                                 i ? "," : "", from, to);
        }
        return "link(links=[" + links + "])";
    }

    std::filesystem::path dir_;
    std::unique_ptr<McpSession> a_;
    std::vector<std::string> ids_;
    std::vector<double> batch_ms_;
    int offset_ = 0;
    int round_ = 0;
};

void BM_WriteFairness(benchmark::State& state) {
    for (auto _ : state) {
        FairnessRun run;
        const double batch = run.batch_alone();
        const Figures quiet = run.measure(nullptr);
        // Another client of the same server: a second session would be a second
        // process, so the load shares A's input, as a host's agents do.
        const Figures same = run.measure(&run.a());
        auto b = run.second_server();
        const Figures other = run.measure(b.get());
        state.counters["batch_alone_ms"] = batch;
        state.counters["batch_loaded_ms"] = run.batch_loaded();
        state.counters["link_quiet_ms"] = quiet.link;
        state.counters["link_same_server_ms"] = same.link;
        state.counters["link_other_server_ms"] = other.link;
        state.counters["create_quiet_ms"] = quiet.create;
        state.counters["create_same_server_ms"] = same.create;
        state.counters["create_other_server_ms"] = other.create;
        state.counters["link_same_x_quiet"] = same.link / quiet.link;
        state.counters["link_other_x_quiet"] = other.link / quiet.link;
        state.counters["link_same_batches_per_wait"] = (same.link - quiet.link) / batch;
        state.counters["link_other_batches_per_wait"] = (other.link - quiet.link) / batch;
        state.counters["create_same_batches_per_wait"] = (same.create - quiet.create) / batch;
        state.counters["create_other_batches_per_wait"] = (other.create - quiet.create) / batch;
    }
}
BENCHMARK(BM_WriteFairness)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
