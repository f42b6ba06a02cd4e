/*
 * Checks a requested output dimension against what the model allows, and puts a model's prefix in
 * front of texts before they are embedded.
 */
#include "vantu/embed/model.hpp"

#include <string>

namespace vantu {

// No requested dimension passes for every model. Otherwise the family is tested first, so another
// family is refused whatever the number. For Qwen3 both ends are allowed: with a native size of
// 1024, 32 and 1024 pass while 31 and 1025 fail.
std::expected<void, EmbedError> check_output_dimension(const ModelConfig& config) {
    if (!config.output_dim) return {};
    const EmbeddingModel model = config.model;
    const std::string name(model_name(model));
    if (model_family(model) != ModelFamily::Qwen3)
        return std::unexpected(
            EmbedError(EmbedError::InvalidInput{name + " does not support configurable embedding dimensions"}));
    const std::uint32_t d = *config.output_dim;
    if (d < 32)
        return std::unexpected(EmbedError(
            EmbedError::InvalidInput{"embedding output dimension " + std::to_string(d) + " is below minimum 32"}));
    const std::uint32_t native = model_dimensions(model);
    if (d > native)
        return std::unexpected(EmbedError(EmbedError::InvalidInput{"embedding output dimension " + std::to_string(d) +
                                                                   " exceeds native dimension " +
                                                                   std::to_string(native) + " for " + name}));
    return {};
}

// Returns one text per input in the same order. Without a prefix the texts are plain copies, so
// the result never refers to the caller's strings.
std::vector<std::string> apply_text_prefix(std::span<const std::string> texts, std::optional<std::string_view> prefix) {
    std::vector<std::string> out;
    out.reserve(texts.size());
    for (const std::string& text : texts) {
        if (!prefix) {
            out.push_back(text);
            continue;
        }
        std::string joined;
        joined.reserve(prefix->size() + text.size());
        joined.append(*prefix).append(text);
        out.push_back(std::move(joined));
    }
    return out;
}

}  // namespace vantu
