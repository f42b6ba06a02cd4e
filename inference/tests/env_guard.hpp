// Sets or unsets environment variables for one test and puts them back.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace vantu::test_env {

class EnvGuard {
public:
    EnvGuard() = default;
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

    void set(const char* name, const char* value) {
        // Only the first call for a name records its value, so setting it twice in one test still
        // restores what was there before the guard; nullopt records that it was unset.
        if (!saved_.count(name)) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        // A null value unsets the variable, while an empty string leaves it set but empty.
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~EnvGuard() {
        for (const auto& [name, old] : saved_) {
            if (old)
                ::setenv(name.c_str(), old->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace vantu::test_env
