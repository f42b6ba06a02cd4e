// Runs the real vantuctl binary as a child process: HOME set to a temporary
// folder (nothing reaches a real home), chosen variables set or removed, and
// standard output and error captured.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// A Ctl keeps one home folder for as long as it lives, so later runs in a test see the files that
// earlier ones left. Each run collects its two output files in a separate scratch folder that is
// gone when run returns. The environment is put together in the parent; after the fork the child
// redirects its streams and starts the binary, while the parent waits and reads the files into an
// Outcome.
extern char** environ;

namespace vantu::ctl_test {

namespace fs = std::filesystem;

// Owns a folder with a unique name and removes it with all its contents at the end. Copying is
// ruled out because two owners would remove the same folder.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the six X characters in place, so it needs a writable string.
        std::string pattern = (fs::temp_directory_path() / "vantuctl_test_XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

// A file that cannot be opened reads as empty text.
inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// The names in a folder, sorted.
inline std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

using EnvChanges = std::map<std::string, std::optional<std::string>>;  // nullopt removes

struct RunOptions {
    EnvChanges env;
    fs::path cwd;                // empty: the test's own
    bool closed_stdout = false;  // standard output is a pipe whose reader has gone
};

class Ctl {
public:
    Ctl() : home_(std::make_unique<TempDir>()) {}

    const fs::path& home() const { return home_->path(); }

    Outcome run(const std::vector<std::string>& args, const RunOptions& options = {}) const {
        TempDir io;
        const fs::path out_path = io / "out";
        const fs::path err_path = io / "err";

        EnvChanges env = {{"HOME", home().string()},
                          {"VANTU_LOG", std::nullopt},
                          {"VANTU_EMBEDDING_MODEL", std::nullopt},
                          {"VANTU_ADDITIONAL_EMBEDDING_MODELS", std::nullopt},
                          {"VANTU_PACKS", std::nullopt},
                          {"QUARVEL_MODEL_CACHE", (home() / "no-model-cache").string()}};
        // Applied last, so a test can override any default, even HOME.
        for (const auto& [k, v] : options.env) env[k] = v;
        std::vector<std::string> env_text;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string entry(*e);
            std::string key = entry.substr(0, entry.find('='));
            // Inherited entries that env names are dropped, and those with a value are added
            // below. A nullopt thus leaves the variable unset, and no name is passed twice.
            if (!env.contains(key)) env_text.push_back(entry);
        }
        for (const auto& [k, v] : env)
            if (v) env_text.push_back(k + "=" + *v);

        int pipe_fds[2] = {-1, -1};
        if (options.closed_stdout && ::pipe(pipe_fds) != 0) return {};
        const pid_t pid = ::fork();
        if (pid == 0) {
            int out_fd =
                options.closed_stdout ? pipe_fds[1] : ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (options.closed_stdout) ::close(pipe_fds[0]);
            int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int in_fd = ::open("/dev/null", O_RDONLY);
            ::dup2(in_fd, 0);
            ::dup2(out_fd, 1);
            ::dup2(err_fd, 2);
            // Leaves through _exit, so the forked copy does not flush the test program's buffers
            // or run its exit handlers.
            if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
            std::vector<char*> argv{const_cast<char*>(VANTUCTL_BIN)};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            std::vector<char*> envp;
            for (auto& e : env_text) envp.push_back(e.data());
            envp.push_back(nullptr);
            ::execve(VANTUCTL_BIN, argv.data(), envp.data());
            ::_exit(127);
        }
        // The child closed its own read end, so once this one is closed no reader remains.
        if (options.closed_stdout) {
            ::close(pipe_fds[0]);
            ::close(pipe_fds[1]);
        }
        int raw = 0;
        ::waitpid(pid, &raw, 0);
        // With closed_stdout no output file is made, so out is empty.
        return Outcome{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(out_path), read_file(err_path)};
    }

private:
    // TempDir can be neither copied nor moved; holding it by pointer lets a Ctl be moved.
    std::unique_ptr<TempDir> home_;
};

}  // namespace vantu::ctl_test
