// A database file in a temporary folder with its pool, the backend handle the
// stores take, and a raw connection to look at what the stores wrote.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "schema_fixture.hpp"
#include "vantu/db/pool.hpp"
#include "vantu/db/schema.hpp"
#include "vantu/db/sqlite_fts_store.hpp"
#include "vantu/db/vector_extension.hpp"
#include "vantu/types/uuid.hpp"

namespace search_test {

class SearchDb : public ::testing::Test {
protected:
    void SetUp() override {
        vantu::register_vector_extension();
        dir_ = std::filesystem::temp_directory_path() / ("vantu-search-" + std::to_string(std::random_device{}()) +
                                                         "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / "test.db").string();
        vantu::PoolConfig config;
        config.path = path_;
        config.max_readers = 2;
        auto pool = vantu::Pool::open(config);
        ASSERT_TRUE(pool) << pool.error().to_string();
        backend_ = vantu::StoreBackend{*pool, true};
    }

    void TearDown() override {
        raw_.reset();
        backend_.pool.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // A raw connection on the same file (vec0 loaded).
    schema_test::RawDb& raw() {
        if (!raw_) raw_ = std::make_unique<schema_test::RawDb>(path_);
        return *raw_;
    }

    static vantu::Uuid id(int n) {
        vantu::Uuid u;
        u.bytes[15] = static_cast<std::uint8_t>(n & 0xFF);
        u.bytes[14] = static_cast<std::uint8_t>((n >> 8) & 0xFF);
        u.bytes[6] = 0x40;
        return u;
    }

    // A note's text row numbered `n` in namespace `ns`, updated at one fixed time.
    static vantu::TextDocument text_doc(int n, std::string ns, std::string body,
                                        std::optional<std::string> title = std::nullopt,
                                        std::vector<std::string> tags = {}) {
        vantu::TextDocument d;
        d.subject_id = id(n);
        d.kind = vantu::SubstrateKind::Note;
        d.title = std::move(title);
        d.body = std::move(body);
        d.tags = std::move(tags);
        d.namespace_ = std::move(ns);
        d.updated_at = vantu::TextTime(std::chrono::seconds(1700000000));
        return d;
    }

    std::filesystem::path dir_;
    std::string path_;
    vantu::StoreBackend backend_;
    std::unique_ptr<schema_test::RawDb> raw_;
};

}  // namespace search_test
