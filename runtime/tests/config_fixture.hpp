/*
 * Isolates configuration tests from the machine they run on. SetUp saves and clears the
 * configuration variables, makes a temporary root with home and work folders, moves the process
 * into the work folder and redirects log lines into a vector. A test then writes files, sets
 * variables and searches the captured lines. TearDown undoes these steps. Environment, working
 * directory and log settings belong to the whole process, so two of these tests must not run at
 * once in threads of one process.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "vantu/types/log.hpp"

namespace vantu::testing {

// Every test runs with HOME and the working directory in fresh temporary
// folders, the configuration variables unset, and log lines captured.
class ConfigEnvTest : public ::testing::Test {
protected:
    // SetUp saves one value per name in this order and TearDown restores by the same index, so a
    // name added here is covered by both.
    static constexpr const char* kVars[] = {"HOME", "VANTU_EMBEDDING_MODEL", "VANTU_ADDITIONAL_EMBEDDING_MODELS",
                                            "VANTU_PACKS"};

    void SetUp() override {
        for (const char* var : kVars) {
            const char* value = std::getenv(var);
            // nullopt marks a variable that was unset, as opposed to one set to empty text. The
            // value is copied because the pointer from getenv may not outlive the unsetenv below.
            saved_env_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
            ::unsetenv(var);
        }
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/vantu-config-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        home_ = root_ / "home";
        work_ = root_ / "work";
        std::filesystem::create_directories(home_);
        std::filesystem::create_directories(work_);
        saved_cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(work_);
        set_env("HOME", home_.string());

        set_log_filter("debug");
        // The sink captures this, so TearDown has to replace it before the fixture is destroyed.
        set_log_sink([this](std::string_view line) { logs_.emplace_back(line); });
        set_log_repeat_interval(std::chrono::milliseconds(0));  // each case expects its own lines
    }

    void TearDown() override {
        set_log_sink({});
        set_log_repeat_interval(kLogRepeatInterval);
        set_log_filter("warn");
        // Leave the work folder before the tree that contains it is deleted.
        std::filesystem::current_path(saved_cwd_);
        std::filesystem::remove_all(root_);
        for (std::size_t i = 0; i < std::size(kVars); ++i) {
            if (saved_env_[i])
                ::setenv(kVars[i], saved_env_[i]->c_str(), 1);
            else
                ::unsetenv(kVars[i]);
        }
    }

    static void set_env(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
    static void unset_env(const char* name) { ::unsetenv(name); }

    static void write_file(const std::filesystem::path& path, const std::string& content) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary);
        out << content;
    }

    // Captured lines that contain every one of the given parts.
    std::vector<std::string> logs_with(std::initializer_list<std::string_view> parts) const {
        std::vector<std::string> found;
        for (const std::string& line : logs_) {
            // A line starts as a match and each missing part rules it out, so an empty list of
            // parts returns all captured lines.
            bool all = true;
            for (std::string_view part : parts) all = all && line.find(part) != std::string::npos;
            if (all) found.push_back(line);
        }
        return found;
    }

    std::filesystem::path root_, home_, work_;
    std::vector<std::string> logs_;

private:
    std::filesystem::path saved_cwd_;
    std::vector<std::optional<std::string>> saved_env_;
};

}  // namespace vantu::testing
