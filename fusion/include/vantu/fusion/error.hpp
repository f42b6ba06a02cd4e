#pragma once

#include <string>

namespace vantu {

// Error of the fusion of ranked lists.
struct FusionError {
    enum class Kind { CustomRequiresRuntime };

    Kind kind = Kind::CustomRequiresRuntime;
    std::string name;  // the custom strategy's name

    static FusionError custom_requires_runtime(std::string name) {
        return {Kind::CustomRequiresRuntime, std::move(name)};
    }

    std::string to_string() const;

    bool operator==(const FusionError&) const = default;
};

}  // namespace vantu
