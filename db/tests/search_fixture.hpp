// A database file in a temporary folder with its pool, the backend handle the
// stores take, and a raw connection to look at what the stores wrote.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "schema_fixture.hpp"
#include "vantu/db/pool.hpp"
#include "vantu/db/schema.hpp"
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

    std::filesystem::path dir_;
    std::string path_;
    vantu::StoreBackend backend_;
    std::unique_ptr<schema_test::RawDb> raw_;
};

}  // namespace search_test
