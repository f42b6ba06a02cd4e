/*
 * Finds the sqlite-vec shared library, loads it and registers its entry point with SQLite, so that
 * connections opened afterwards get the extension. The search runs at most once per process and
 * its outcome is kept. Callers read a failure through vector_extension_error, which triggers the
 * registration itself if need be.
 */
#include "vantu/db/vector_extension.hpp"

#include "vantu/db/connection.hpp"

#include <dlfcn.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

namespace vantu {

namespace {

constexpr const char* kLibraryName = "vec0.so";
constexpr const char* kInitSymbol = "sqlite3_vec_init";

struct Registration {
    std::once_flag once;
    // Empty after a successful registration, otherwise the text that names each path tried.
    std::optional<std::string> error;
};

Registration& registration() {
    // A function-local static is built on first use, so it works even when called during another
    // file's static initialisation.
    static Registration r;
    return r;
}

std::filesystem::path executable_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // If the link cannot be read the path is empty, and candidates() leaves this place out.
    return ec ? std::filesystem::path() : exe.parent_path();
}

// Places to look, in order: next to the executable, the build tree, the
// path named by VANTU_VEC_EXTENSION.
std::vector<std::string> candidates() {
    std::vector<std::string> out;
    if (auto dir = executable_dir(); !dir.empty()) out.push_back((dir / kLibraryName).string());
#ifdef VANTU_VEC_SO
    out.emplace_back(VANTU_VEC_SO);
#endif
    if (const char* env = std::getenv("VANTU_VEC_EXTENSION"); env && *env) out.emplace_back(env);
    return out;
}

// The first library that loads and has the entry point wins. Each path looked at is added to
// `tried`, with the reason in brackets if loading failed.
std::optional<std::string> do_register() {
    std::string tried;
    for (const auto& path : candidates()) {
        if (!tried.empty()) tried += ", ";
        tried += path;
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path, ec)) continue;
        // RTLD_NOW makes missing symbols fail here, where the next candidate can still be tried,
        // not at a later call.
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = dlerror();
            tried += std::string(" (") + (why ? why : "cannot be loaded") + ")";
            continue;
        }
        void* init = dlsym(handle, kInitSymbol);
        if (!init) {
            tried += std::string(" (no ") + kInitSymbol + ")";
            dlclose(handle);
            continue;
        }
        // The library stays loaded for the life of the process.
        (void)sqlite3_auto_extension(reinterpret_cast<void (*)()>(init));
        return std::nullopt;
    }
    if (tried.empty()) tried = "(no place to look)";
    return "sqlite-vec extension " + std::string(kLibraryName) + " not found; looked at: " + tried +
           " (set VANTU_VEC_EXTENSION to its path)";
}

}  // namespace

void register_vector_extension() {
    configure_sqlite_library();  // registering starts SQLite
    auto& r = registration();
    // A failure is kept too: setting VANTU_VEC_EXTENSION after the first call has no effect.
    // call_once also makes the stored error visible to other threads once it returns.
    std::call_once(r.once, [&] { r.error = do_register(); });
}

std::optional<std::string> vector_extension_error() {
    register_vector_extension();
    return registration().error;
}

}  // namespace vantu
