/*
 * Builds a BertModel from a model directory and refuses one whose configuration and weights
 * disagree. BertModel::from_dir loads the tokenizer, parses the weights file, then reads the
 * configuration from config.json or, without one, infers it from the tensors. Plain value checks
 * run before the weights are loaded, and size comparisons with the tensors run after. Each step
 * hands its InferenceError straight back, so a model is constructed only once every check has
 * passed.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <string>
#include <system_error>
#include <utility>

#include "vantu/inference/bert.hpp"
#include "vantu/inference/tokenizer_loader.hpp"
#include "vantu/types/log.hpp"
#include "vantu/types/text.hpp"

namespace vantu {

namespace {

constexpr std::string_view kBertLogTarget = "quarvel_inference::model::bert";
// Its row count is what check_against_tensors holds intermediate_size to; the same tensor of later
// layers isn't compared there.
constexpr std::string_view kIntermediateTensor = "encoder.layer.0.intermediate.dense.weight";
constexpr std::size_t kTensorsPerLayer = 16;

InferenceError bert_model_error(std::string message) { return InferenceError::Inference{std::move(message)}; }

// A path whose metadata can't be read counts as absent.
bool present(const std::filesystem::path& path) {
    std::error_code ec;
    // The left side of && runs first, so ec is already set when it is read. status follows
    // symbolic links, so a dangling link counts as absent too.
    return std::filesystem::exists(std::filesystem::status(path, ec)) && !ec;
}

std::expected<std::string, InferenceError> read_whole_file(const std::filesystem::path& path) {
    const auto failure = [](int code) {
        return std::unexpected(InferenceError{InferenceError::Io{std::error_code(code, std::system_category())}});
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failure(errno);
    std::string text;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal can interrupt a read before any data arrives; that is no failure, so the same
        // read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close may overwrite errno, so the code of the failed read is saved first.
            const int code = errno;
            ::close(fd);
            return failure(code);
        }
        // A read of 0 bytes is the end of the file; shorter reads than the buffer are normal and
        // just go round again.
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// What the forward pass divides by and indexes with, checked before use.
std::expected<void, InferenceError> check_config(const BertConfig& c) {
    if (c.hidden_size == 0) return std::unexpected(bert_model_error("hidden_size must be greater than 0"));
    // Must come before the remainder below, which would otherwise divide by zero.
    if (c.num_attention_heads == 0)
        return std::unexpected(bert_model_error("num_attention_heads must be greater than 0"));
    // Each head gets an equal slice of the hidden state: 384 with 12 heads gives 32 values per
    // head, while 384 with 10 heads leaves 4 over and is refused.
    if (c.hidden_size % c.num_attention_heads != 0) {
        return std::unexpected(bert_model_error("num_attention_heads " + std::to_string(c.num_attention_heads) +
                                                " does not divide hidden_size " + std::to_string(c.hidden_size)));
    }
    // NaN needs the isfinite test, because the comparison with 0 is false for it. Zero itself is
    // accepted.
    if (!std::isfinite(c.layer_norm_eps) || c.layer_norm_eps < 0.0f) {
        return std::unexpected(bert_model_error("layer_norm_eps must be a finite number of at least 0, got " +
                                                format_float(static_cast<double>(c.layer_norm_eps))));
    }
    return {};
}

// The sizes the forward pass takes from the configuration must be those of
// the tensors it reads.
std::expected<void, InferenceError> check_against_tensors(const BertConfig& c, const SafetensorsFile& file,
                                                          const BertWeights& w) {
    const std::uint64_t intermediate_rows = file.tensor_shape(kIntermediateTensor)->at(0);
    if (c.intermediate_size != intermediate_rows) {
        return std::unexpected(bert_model_error("intermediate_size " + std::to_string(c.intermediate_size) +
                                                " does not match the " + std::to_string(intermediate_rows) +
                                                " rows of " + std::string(kIntermediateTensor)));
    }
    if (c.max_position_embeddings != w.position_embeddings.rows) {
        return std::unexpected(bert_model_error("max_position_embeddings " + std::to_string(c.max_position_embeddings) +
                                                " does not match the " + std::to_string(w.position_embeddings.rows) +
                                                " rows of embeddings.position_embeddings.weight"));
    }
    return {};
}

// load_bert_weights for the configured layer count. A count that the file
// can't hold (each layer has 16 tensors of its own) is loaded only as far as
// the first layer that must lack a tensor, which gives the same error without
// setting aside room for every layer asked for.
std::expected<BertWeights, InferenceError> load_weights(const SafetensorsFile& file, const BertConfig& c) {
    // One layer more than the tensors could fill. With 100 tensors this is 100 / 16 + 1 = 7, and 7
    // layers would need 112, so a configured count of 5000 is cut to 7 and still fails.
    const std::uint64_t most = file.tensor_count() / kTensorsPerLayer + 1;
    if (c.num_hidden_layers <= most) {
        return load_bert_weights(file, static_cast<std::size_t>(c.num_hidden_layers),
                                 static_cast<std::size_t>(c.hidden_size));
    }
    auto partial = load_bert_weights(file, static_cast<std::size_t>(most), static_cast<std::size_t>(c.hidden_size));
    if (partial) fatal_invariant("a weights file held more encoder layers than it has tensors for");
    return std::unexpected(std::move(partial.error()));
}

}  // namespace

BertModel::BertModel(BertConfig config, std::shared_ptr<Tokenizer> tokenizer, SafetensorsFile file, BertWeights weights)
    : config_(config), tokenizer_(std::move(tokenizer)), file_(std::move(file)), weights_(std::move(weights)) {}

// The order of the steps decides which error a directory with several problems reports: tokenizer
// first, then weights file, configuration and tensor sizes.
std::expected<BertModel, InferenceError> BertModel::from_dir(const std::filesystem::path& dir) {
    auto tokenizer = load_tokenizer(dir);
    if (!tokenizer) return std::unexpected(std::move(tokenizer.error()));

    const auto weights_path = dir / "model.safetensors";
    if (!present(weights_path)) {
        // An index file without the single weights file marks a sharded model, which gets its own
        // error instead of being reported as missing.
        const auto index_path = dir / kSafetensorsIndexFile;
        if (present(index_path)) {
            return std::unexpected(
                InferenceError::UnsupportedModel{"sharded safetensors are not supported yet: " + index_path.string()});
        }
        return std::unexpected(InferenceError::ModelNotFound{"missing model.safetensors in " + dir.string()});
    }
    auto file = parse_safetensors(weights_path);
    if (!file) return std::unexpected(std::move(file.error()));

    std::expected<BertConfig, InferenceError> config = std::unexpected(bert_model_error(""));
    const auto config_path = dir / "config.json";
    // Inference from the tensors is only for an absent config.json. One that is present but can't
    // be read or parsed ends the load with its error.
    if (present(config_path)) {
        auto text = read_whole_file(config_path);
        if (!text) return std::unexpected(std::move(text.error()));
        config = parse_bert_config(*text);
    } else {
        config = infer_bert_config(*file);
    }
    if (!config) return std::unexpected(std::move(config.error()));
    // Has to precede load_weights, which takes hidden_size and the layer count from this
    // configuration.
    if (auto ok = check_config(*config); !ok) return std::unexpected(std::move(ok.error()));

    const std::uint64_t tokenizer_vocab = (*tokenizer)->vocab_size();
    // A difference in vocabulary size is only logged, and the load goes on.
    if (tokenizer_vocab != config->vocab_size) {
        log_warn(kBertLogTarget, "tokenizer and model vocab sizes differ",
                 {{"tokenizer_vocab_size", tokenizer_vocab}, {"model_vocab_size", config->vocab_size}});
    }

    auto weights = load_weights(*file, *config);
    if (!weights) return std::unexpected(std::move(weights.error()));
    // Can only run now, since the position row count comes from the loaded weights.
    if (auto ok = check_against_tensors(*config, *file, *weights); !ok) return std::unexpected(std::move(ok.error()));

    return BertModel(*config, std::move(*tokenizer), std::move(*file), std::move(*weights));
}

}  // namespace vantu
