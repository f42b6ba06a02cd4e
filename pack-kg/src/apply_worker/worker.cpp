#include "vantu/pack_kg/apply_worker.hpp"

namespace vantu::kg {

ProposalApplyWorker::ProposalApplyWorker(Runtime runtime) : runtime_(runtime), projection_(std::move(runtime)) {}

std::expected<void, RuntimeError> ProposalApplyWorker::apply(std::string_view, const Runtime&, const Uuid&,
                                                             std::optional<std::uint64_t>) const {
    return std::unexpected(RuntimeError::invalid_input("applying proposals is not available in this build"));
}

}  // namespace vantu::kg
