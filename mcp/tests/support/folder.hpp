#pragma once

// Scratch folders and environments of the server tests.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

namespace vantu::mcp::testing {

// A new folder under the system's temporary folder, named
// "vantu-{label}-{process}-{random}"; the caller removes it.
inline std::filesystem::path new_test_folder(std::string_view label) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("vantu-" + std::string(label) + "-" + std::to_string(::getpid()) + "-" +
                      std::to_string(std::random_device{}()) + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    return dir;
}

// A fixture with a new scratch folder `dir_`, named for `label`, removed
// with the fixture once what the test made in it (servers included) is gone.
class FolderTest : public ::testing::Test {
protected:
    explicit FolderTest(std::string_view label) : dir_(new_test_folder(label)) {}
    ~FolderTest() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    const std::filesystem::path dir_;
};

// The environment of a server with `home` as its home folder and none of
// this process's settings of the database, configuration, packs, namespace,
// actor or models; with `hashed_model`, that model embeds with the test
// server's hashing embedder and is the one model.
inline std::map<std::string, std::optional<std::string>> server_env(
    const std::filesystem::path& home, std::optional<std::string> hashed_model = std::nullopt) {
    std::map<std::string, std::optional<std::string>> env = {{"HOME", home.string()},
                                                             {"VANTU_DB", std::nullopt},
                                                             {"VANTU_CONFIG", std::nullopt},
                                                             {"VANTU_PACKS", std::nullopt},
                                                             {"VANTU_NAMESPACE", std::nullopt},
                                                             {"VANTU_ACTOR", std::nullopt},
                                                             {"QUARVEL_MODEL_CACHE", std::nullopt}};
    env["VANTU_TEST_HASH_EMBEDDER"] = hashed_model;
    env["VANTU_EMBEDDING_MODEL"] = hashed_model;
    env["VANTU_ADDITIONAL_EMBEDDING_MODELS"] =
        hashed_model ? std::optional<std::string>("") : std::optional<std::string>();
    return env;
}

}  // namespace vantu::mcp::testing
