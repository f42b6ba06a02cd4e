/*
 * Turns a FusionError into text that names the custom strategy which could not run.
 */
#include "vantu/fusion/error.hpp"

namespace vantu {

std::string FusionError::to_string() const {
    switch (kind) {
        case Kind::CustomRequiresRuntime:
            return "custom strategy '" + name + "' requires runtime FusionRegistry dispatch";
    }
    return {};
}

}  // namespace vantu
