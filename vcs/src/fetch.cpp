/*
 * Fetches the graph files of another git repository into a local cache directory for that remote.
 * fetch_remote checks its options, clones into a temporary staging directory, reads and validates
 * the two NDJSON files there, hashes them and compares the hash with an optional pin. The cache is
 * not touched until those steps have succeeded. Git runs as a child process with its output
 * captured, and the staging clone is removed on each way out of the function.
 */
#include "vantu/vcs/fetch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include <nlohmann/json.hpp>

#include "vantu/types/text.hpp"
#include "vantu/types/try.hpp"
#include "vantu/vcs/hash.hpp"
#include "vantu/vcs/ndjson.hpp"

extern char** environ;

namespace vantu::vcs {

namespace fs = std::filesystem;

namespace {

// Takes the errno as an argument, so callers must save it before another call can overwrite it.
Failure fetch_errno(int err) { return Failure(std::error_code(err, std::generic_category()).message()); }

// Strips whitespace at both ends of git's output, such as the newline after a commit id. Text of
// nothing but whitespace gives an empty string.
std::string fetch_trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string_view::npos) return "";
    const auto last = text.find_last_not_of(" \t\r\n\v\f");
    std::string out(text.substr(first, last - first + 1));
    if (is_valid_utf8(out)) return out;
    // Invalid sequences become U+FFFD.
    std::string fixed;
    // pos is moved on by decode_utf8, which is what ends the loop.
    std::size_t pos = 0;
    while (pos < out.size()) append_utf8(fixed, decode_utf8(out, pos));
    return fixed;
}

// Variables that would point git at another repository than the one named.
bool fetch_git_location_variable(std::string_view entry) {
    // The names include the equals sign so that a longer name with the same start doesn't match:
    // GIT_DIR= leaves GIT_DIRECTION=x alone. The numbered config variables below have no fixed
    // name and are matched by prefix.
    for (std::string_view name :
         {"GIT_DIR=", "GIT_WORK_TREE=", "GIT_INDEX_FILE=", "GIT_OBJECT_DIRECTORY=", "GIT_ALTERNATE_OBJECT_DIRECTORIES=",
          "GIT_COMMON_DIR=", "GIT_NAMESPACE=", "GIT_PREFIX=", "GIT_CONFIG=", "GIT_CONFIG_PARAMETERS=",
          "GIT_CONFIG_COUNT=", "GIT_TERMINAL_PROMPT=", "GIT_QUARANTINE_PATH=", "GIT_SHALLOW_FILE="})
        if (entry.starts_with(name)) return true;
    return entry.starts_with("GIT_CONFIG_KEY_") || entry.starts_with("GIT_CONFIG_VALUE_");
}

// Result of a git process that ran to its end. Status is the exit code, or 128 plus the signal
// number if a signal ended it.
struct GitRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs git with `args` in `dir`, no standard input, both outputs captured;
// an errno when it cannot be started or waited for.
std::expected<GitRun, int> fetch_spawn_git(const fs::path& dir, const std::vector<std::string>& args) {
    // The argument and environment arrays are built before the fork, so the child needs no memory
    // allocation. In a program with threads, allocating there could hang on a lock that another
    // thread held.
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e)
        if (!fetch_git_location_variable(*e)) env_text.emplace_back(*e);
    // The inherited setting was filtered out above, so this is the one git sees. Git then fails
    // instead of waiting for a password.
    env_text.emplace_back("GIT_TERMINAL_PROMPT=0");
    // The pointers refer into env_text, which must not grow from here on: a reallocation would
    // leave them dangling. The same goes for argv and words. Both arrays end in a null pointer, as
    // execvpe requires.
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    // With core.symlinks=false git checks out a symbolic link as a plain file that holds the
    // link's target.
    std::vector<std::string> words{"git", "-c", "core.symlinks=false"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(errno);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        const int err = errno;
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return std::unexpected(err);
    }
    // The third pipe tells a git that could not be started from a git that failed. A successful
    // exec closes the write end, so the parent reads end of file; a failed chdir or exec sends its
    // errno through it.
    int status_pipe[2];
    if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
        const int err = errno;
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
        return std::unexpected(err);
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        // dup2 makes copies without the close-on-exec flag, so descriptors 0, 1 and 2 survive the
        // exec while the pipe ends themselves are closed by it.
        const int null_fd = ::open("/dev/null", O_RDONLY);
        ::dup2(null_fd, 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        int err = 0;
        if (::chdir(dir.c_str()) != 0) err = errno;
        if (err == 0) {
            ::execvpe("git", argv.data(), envp.data());
            err = errno;
        }
        (void)!::write(status_pipe[1], &err, sizeof err);
        ::_exit(127);
    }
    // Saved at once, since the close calls below may change errno.
    const int fork_err = errno;
    // The parent must drop its write ends, or the reads below would never see end of file.
    for (int fd : {out_pipe[1], err_pipe[1], status_pipe[1]}) ::close(fd);
    if (pid < 0) {
        for (int fd : {out_pipe[0], err_pipe[0], status_pipe[0]}) ::close(fd);
        return std::unexpected(fork_err);
    }
    GitRun run;
    // Both outputs are read side by side. Reading one to its end first could deadlock: git would
    // block on the other pipe once that was full, and never finish the first.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open_count = 2;
    char buffer[4096];
    while (open_count > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, a hang-up included, as data may still be waiting and end
            // of file shows up as a read of 0.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                // poll skips entries with a negative descriptor, so the finished stream no longer
                // wakes the loop.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    // Closes what is still open when poll itself failed and the loop was left early.
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    int child_err = 0;
    // A full int means that the child never became git. End of file gives 0 bytes and therefore
    // false.
    const bool exec_failed = ::read(status_pipe[0], &child_err, sizeof child_err) == sizeof child_err;
    ::close(status_pipe[0]);
    int raw = 0;
    // The child is reaped before exec_failed is acted on, so a failed start leaves no zombie. An
    // interrupted wait is repeated.
    while (::waitpid(pid, &raw, 0) < 0)
        if (errno != EINTR) return std::unexpected(errno);
    if (exec_failed) return std::unexpected(child_err);
    // A git killed by signal 9 gives 128 + 9 = 137, so death by a signal never looks like success.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
    return run;
}

// For messages only: arguments are joined by spaces without quoting, so the result is not a
// command line to run.
std::string fetch_join(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
    return out;
}

// For steps whose output doesn't matter. A failed start and a non-zero exit both become a Failure,
// the latter with git's error output in it.
std::expected<void, Failure> fetch_run_git(const fs::path& dir, const std::vector<std::string>& args) {
    auto run = fetch_spawn_git(dir, args);
    if (!run) return std::unexpected(fetch_errno(run.error()).context("running git " + fetch_join(args)));
    if (run->status != 0) {
        return std::unexpected(Failure("git " + fetch_join(args) + " failed: " + fetch_trim(run->err)));
    }
    return {};
}

// The clone directory, removed when the fetch ends.
struct FetchCloneDir {
    // The destructor deletes this whole tree. Don't copy the object, because the first copy to go
    // would remove the directory under the other.
    fs::path path;
    ~FetchCloneDir() {
        if (path.empty()) return;
        // The error_code overload reports a failed removal here instead of throwing out of a
        // destructor; the error is dropped.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// A staged graph file: absent is fine, anything but a regular file is refused.
std::expected<void, Failure> fetch_check_staged(const fs::path& path) {
    // Goes from the outer directory inward, so a link in place of a directory is refused before
    // anything is looked up through it.
    for (const fs::path& p : {path.parent_path().parent_path(), path.parent_path(), path}) {
        struct stat st {};
        // lstat describes the link itself where stat would follow it, so a link fails the type
        // tests below.
        if (::lstat(p.c_str(), &st) != 0) return {};
        const bool wanted = p == path ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode);
        if (!wanted) {
            return std::unexpected(Failure(p.string() + " is not a regular " + (p == path ? "file" : "directory") +
                                           " (symbolic links are refused)")
                                       .context("reading staged " + path.string()));
        }
    }
    return {};
}

}  // namespace

// The name becomes a directory name in the cache path, so it must stay one path component: no
// slash, not empty, neither . nor .. as a whole. Names such as a..b are allowed.
bool validate_remote_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Options are checked before anything is created on disk, and those early errors lack the "fetch
// remote" context that fail adds later.
std::expected<RemoteSyncReport, Failure> fetch_remote(const FetchOptions& o) {
    if (!validate_remote_name(o.remote)) {
        return std::unexpected(
            Failure("invalid remote name " + quoted_text(o.remote) + ": must be [A-Za-z0-9._-]+ and not . or .."));
    }
    // Parsed even when repin is set, so a malformed pin is an error in either case. The stored
    // form has lower-case digits, which lets the plain string comparison below accept a pin given
    // in upper case.
    std::optional<std::string> pin;
    if (o.pin) {
        if (!o.pin->starts_with("sha256:")) {
            VcsError e{VcsError::Kind::InvalidSnapshotId, "missing sha256: prefix in " + quoted_text(*o.pin)};
            return std::unexpected(Failure(e.to_string()).context("invalid --pin"));
        }
        auto parsed = content_hash_from_hex(std::string_view(*o.pin).substr(7));
        if (!parsed) return std::unexpected(Failure(parsed.error().to_string()).context("invalid --pin"));
        pin = parsed->text;
    }
    // Git could take a leading dash for an option. The clone command also puts -- before the URL.
    if (o.url.starts_with("-")) {
        return std::unexpected(Failure("invalid --url " + quoted_text(o.url) + ": a URL must not start with \"-\""));
    }
    const std::string wrap = "fetch remote " + quoted_text(o.remote);
    auto fail = [&](Failure f) { return std::unexpected(std::move(f).context(wrap)); };

    const fs::path staging = o.repo / ".vantu" / "state" / "remote-staging";
    std::error_code ec;
    fs::create_directories(staging, ec);
    if (ec) return fail(Failure(ec.message()).context("creating staging dir " + staging.string()));
    // mkdtemp replaces the six X characters in place, so pattern holds the real directory name
    // afterwards.
    std::string pattern = (staging / "clone-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return fail(fetch_errno(errno).context("creating staging temp dir"));
    FetchCloneDir clone{fs::absolute(pattern, ec)};
    if (ec) {
        // On an error absolute returns an empty path, which the destructor skips. Putting the name
        // back gets the new directory removed.
        clone.path = pattern;
        return fail(Failure(ec.message()).context("creating staging temp dir"));
    }

    // Depth 1 leaves out history, the blob filter holds back file contents until they are needed,
    // and no-checkout keeps files from being written before the sparse set is in place. The ref is
    // joined to --branch= as one word, so a leading dash in it can't start a new option.
    auto cloned = fetch_spawn_git(".", {"clone", "-c", "core.symlinks=false", "--depth=1", "--filter=blob:none",
                                        "--no-checkout", "--branch=" + o.git_ref, "--", o.url, clone.path.string()});
    if (!cloned) return fail(fetch_errno(cloned.error()).context("running git clone"));
    if (cloned->status != 0) {
        return fail(Failure("git clone failed for remote " + quoted_text(o.remote) + ": " + fetch_trim(cloned->err)));
    }
    auto head = fetch_spawn_git(clone.path, {"rev-parse", "HEAD"});
    if (!head) return fail(fetch_errno(head.error()).context("running git rev-parse HEAD"));
    const std::string commit_sha = fetch_trim(head->out);
    if (auto r = fetch_run_git(clone.path, {"sparse-checkout", "init", "--cone"}); !r) {
        return fail(std::move(r.error()).context("git sparse-checkout init"));
    }
    if (auto r = fetch_run_git(clone.path,
                               {"sparse-checkout", "set", ".vantu/kg/entities.ndjson", ".vantu/kg/edges.ndjson"});
        !r) {
        return fail(std::move(r.error()).context("git sparse-checkout set"));
    }
    if (auto r = fetch_run_git(clone.path, {"checkout"}); !r) return fail(std::move(r.error()).context("git checkout"));

    const fs::path staged_entities = entities_file(clone.path);
    const fs::path staged_edges = edges_file(clone.path);
    // Must come before the readers below, which open the files by path.
    for (const auto& p : {staged_entities, staged_edges})
        if (auto ok = fetch_check_staged(p); !ok) return fail(std::move(ok.error()));
    auto entities = read_entities_ndjson(staged_entities);
    if (!entities) return fail(std::move(entities.error()).context("reading staged " + staged_entities.string()));
    auto edges = read_edges_ndjson(staged_edges);
    if (!edges) return fail(std::move(edges.error()).context("reading staged " + staged_edges.string()));
    // Both the validation and the hash work on this archive, so a record that can't be converted
    // ends the fetch with the cache unchanged.
    auto archive = ndjson_to_archive(o.namespace_, *entities, *edges);
    if (!archive) {
        return fail(std::move(archive.error()).context("validating archive for remote " + quoted_text(o.remote)));
    }
    auto hash = content_hash(*archive);
    if (!hash) {
        return fail(Failure("hashing archive for remote " + quoted_text(o.remote) + ": " + hash.error().to_string()));
    }
    // With repin a different hash is accepted and returned in the report. Without a pin nothing is
    // compared.
    if (pin && !o.repin && hash->text != *pin) {
        VcsError e{VcsError::Kind::HashMismatch, *pin, hash->text};
        return fail(Failure(e.to_string())
                        .context("remote " + quoted_text(o.remote) +
                                 ": hash mismatch \xE2\x80\x94 use `--repin` to accept the new content after "
                                 "independently verifying it (actual hash: " +
                                 hash->text + ")"));
    }

    const fs::path cache = o.repo / ".vantu" / "kg" / "remotes" / o.remote;
    fs::create_directories(cache, ec);
    if (ec) return fail(Failure(ec.message()).context("creating cache dir " + cache.string()));
    // create_directories is content with a link that leads to a directory, so the last component
    // is looked at again with lstat and a link is refused.
    struct stat st {};
    if (::lstat(cache.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return fail(
            Failure("not a directory (symbolic links are refused)").context("creating cache dir " + cache.string()));
    }
    // The files are written anew from the parsed records, not copied from the clone.
    if (auto w = replace_file(cache / "entities.ndjson", entities_ndjson_text(*entities)); !w) {
        return fail(std::move(w.error()).context("writing staged entities.ndjson"));
    }
    if (auto w = replace_file(cache / "edges.ndjson", edges_ndjson_text(*edges)); !w) {
        return fail(std::move(w.error()).context("writing staged edges.ndjson"));
    }
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // Split below into whole seconds and the rest: 1'500'000'000 gives 1 second and 500'000'000
    // nanoseconds.
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    // ordered_json keeps the keys in the order they are set here, where plain json would sort
    // them.
    nlohmann::ordered_json meta;
    meta["fetched_at"] =
        vantu::format_rfc3339(nanos / 1'000'000'000, static_cast<std::uint32_t>(nanos % 1'000'000'000), "+00:00");
    meta["git_ref"] = o.git_ref;
    meta["commit_sha"] = commit_sha;
    meta["content_hash"] = hash->text;
    // Written after the two data files: if either of those fails, the function has returned and
    // the previous meta.json is still there.
    const fs::path meta_path = cache / "meta.json";
    // The replace handler turns invalid UTF-8, which git_ref could contain, into U+FFFD; the
    // default handler would throw.
    const std::string meta_text = meta.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    if (auto w = replace_file(meta_path, meta_text); !w) {
        return fail(std::move(w.error()).context("writing meta.json"));
    }
    return RemoteSyncReport{entities->size(), edges->size(), cache.string(), meta_path.string(), hash->text, o.repin};
}

}  // namespace vantu::vcs
