// `backend list` and `backend info NAME`: the database backends the program
// knows, which is the one default backend "main".

#include <map>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "vantu/runtime/runtime.hpp"

namespace vantu::ctl {

namespace {

struct BackendHandle {
    std::string name;
    std::shared_ptr<Runtime> runtime;  // held open while the command reports
};

// Named runtimes by name in byte order; the first registered is primary.
class BackendRegistry {
public:
    // A name already taken returns false and leaves the first handle untouched; the runtime passed
    // in is not stored.
    bool add(const std::string& name, std::shared_ptr<Runtime> runtime) {
        if (backends_.contains(name)) return false;
        backends_.emplace(name, BackendHandle{name, std::move(runtime)});
        if (primary_.empty()) primary_ = name;
        return true;
    }
    // The pointer refers into the map. Map entries stay in place while others are added, so it
    // holds as long as the registry itself does.
    const BackendHandle* get(const std::string& name) const {
        auto it = backends_.find(name);
        return it == backends_.end() ? nullptr : &it->second;
    }
    const BackendHandle* primary() const { return primary_.empty() ? nullptr : get(primary_); }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& [name, handle] : backends_) out.push_back(name);
        return out;
    }
    bool is_primary(const std::string& name) const {
        const BackendHandle* p = primary();
        return p != nullptr && p->name == name;
    }

private:
    std::map<std::string, BackendHandle> backends_;
    std::string primary_;
};

}  // namespace

CtlResult run_backend(const BackendCommand& command) {
    RuntimeConfig config = RuntimeConfig::defaults();
    // The name and the path text are copied out now because config is moved into bootstrap_store
    // below and must not be read afterwards.
    const std::string backend_name = config.backend;
    const std::string path_text = config.db_path ? config.db_path->string() : std::string(":memory:");
    auto runtime = bootstrap_store(std::move(config));
    if (!runtime) return std::unexpected(CtlError::from(runtime.error()));
    BackendRegistry registry;
    // The registry is still empty here, so add cannot meet a duplicate and its result is not
    // looked at. The store is opened before the command is examined, so a store that fails to open
    // ends both `list` and `info` with that error.
    registry.add(backend_name, std::make_shared<Runtime>(std::move(*runtime)));

    if (const auto* list = std::get_if<BackendCommand::List>(&command.command)) {
        const auto names = registry.names();
        if (list->human) {
            std::string out = "Registered backends (" + std::to_string(names.size()) + "):\n";
            for (const auto& name : names) out += "  " + name + (registry.is_primary(name) ? " [primary]" : "") + "\n";
            return print_out(out);
        }
        // ordered_json prints keys in the order they are assigned. With the single backend "main"
        // the line is {"backends":["main"],"count":1,"primary":"main"}.
        nlohmann::ordered_json report;
        report["backends"] = names;
        report["count"] = names.size();
        const BackendHandle* primary = registry.primary();
        report["primary"] = primary ? nlohmann::ordered_json(primary->name) : nlohmann::ordered_json(nullptr);
        return print_out(report.dump() + "\n");
    }

    // List has returned by now, so Info is the alternative expected here; std::get throws if the
    // variant holds something else.
    const auto& info = std::get<BackendCommand::Info>(command.command);
    const BackendHandle* handle = registry.get(info.name);
    // An unknown name ends in an error rather than an empty report, and handle may be dereferenced
    // below only because of this check.
    if (handle == nullptr) return std::unexpected(CtlError("backend " + info.name + " is not registered"));
    const bool primary = registry.is_primary(handle->name);
    if (info.human) {
        return print_out("backend: " + handle->name + "\n  primary: " + (primary ? "true" : "false") +
                         "\n  path:    " + path_text + "\n");
    }
    nlohmann::ordered_json report;
    report["name"] = handle->name;
    report["path"] = path_text;
    report["primary"] = primary;
    return print_out(report.dump() + "\n");
}

}  // namespace vantu::ctl
