#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vantu/inference/bert.hpp"
#include "vantu/inference/error.hpp"

// The local model cache of BERT-family models: one directory per model under
// the cache root, named by the model's canonical name and holding
// "model.safetensors" and its tokenizer file ("vocab.txt" or
// "tokenizer.json"). Missing files are fetched from the model hub over HTTPS
// and checked against built-in SHA-256 digests before they are used.
namespace vantu {

// The value of an environment variable when it is set and valid UTF-8; a
// variable that is not valid UTF-8 counts as unset.
std::optional<std::string> unicode_env_var(const char* name);

// `QUARVEL_MODEL_CACHE` as it stands, else `HOME`/.quarvel/models, else
// ModelNotFound.
std::expected<std::filesystem::path, InferenceError> model_cache_dir();

// Expected SHA-256 digests (64 lower-case hexadecimal digits) of a model's two
// files.
struct ModelChecksums {
    std::string_view weights;    // model.safetensors
    std::string_view tokenizer;  // vocab.txt or tokenizer.json
};

// The built-in digests of a BERT-family model, by canonical name; nothing
// for a model whose digests are not known.
std::optional<ModelChecksums> expected_checksums(std::string_view canonical_name);

// The hub's base address: `QUARVEL_MODEL_HUB` when set, non-empty and valid
// UTF-8 (trailing "/" dropped), else the public hub. Only HTTPS addresses are
// ever fetched; any other scheme fails the download.
std::string model_hub_url();

// Makes sure the model's directory under `root` holds its weights and its
// tokenizer file and returns the directory. `name` is a canonical name or a
// model id exactly as the hub writes it ("BAAI/bge-small-en-v1.5"). A
// directory that already holds both files is used as it is.
std::expected<std::filesystem::path, InferenceError> ensure_model_files(std::string_view name,
                                                                        const std::filesystem::path& root);

// HTTPS GET of `url` into `destination`, through "<destination stem>.part"
// renamed into place when the body is complete. Nothing is written when the
// request fails before the body.
std::expected<void, InferenceError> download_file(std::string_view url, const std::filesystem::path& destination);

// Compares the file's SHA-256 with `expected` (lower-case hex, byte for byte);
// a file that differs is removed.
std::expected<void, InferenceError> verify_file_sha256(const std::filesystem::path& path, std::string_view expected);

// The cache root, the model's files, then the encoder built from them.
std::expected<BertModel, InferenceError> load_bert_model(std::string_view name);

}  // namespace vantu
