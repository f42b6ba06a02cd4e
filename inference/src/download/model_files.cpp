/*
 * Turns a supported model name into a cache directory holding its weights and tokenizer file,
 * fetching what is absent and comparing it with a built-in digest table. load_bert_model runs the
 * whole path: cache root, model files, then the model read from that directory. The public
 * functions pass default_hub_access() on to their namesakes in the hub namespace, which take the
 * address and digests from that argument alone. The canonical name links the model table, the
 * choice of tokenizer file, the digest table and the directory, so these have to agree.
 */
#include "vantu/inference/model_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "download/hub.hpp"
#include "download/sha256.hpp"
#include "vantu/types/log.hpp"
#include "vantu/types/text.hpp"

namespace vantu {
namespace {

constexpr std::string_view kDownloadLogTarget = "vantu_inference::download";
constexpr std::string_view kHubBaseUrl = "https://huggingface.co";
constexpr std::string_view kWeightsFile = "model.safetensors";
constexpr std::size_t kHashBlockBytes = 64 * 1024;

struct BertFamilyModel {
    std::string_view name;  // canonical name, also the directory name
    std::string_view id;    // repository on the hub, in its own letter case
};

// Each name here needs an entry of the same spelling in expected_checksums; without one, a model
// that is not yet cached is refused.
constexpr std::array<BertFamilyModel, 7> kBertFamily = {{
    {"bge-small-en-v1.5", "BAAI/bge-small-en-v1.5"},
    {"bge-base-en-v1.5", "BAAI/bge-base-en-v1.5"},
    {"bge-large-en-v1.5", "BAAI/bge-large-en-v1.5"},
    {"multilingual-e5-small", "intfloat/multilingual-e5-small"},
    {"multilingual-e5-base", "intfloat/multilingual-e5-base"},
    {"all-minilm-l6-v2", "sentence-transformers/all-MiniLM-L6-v2"},
    {"paraphrase-multilingual-minilm-l12-v2", "sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2"},
}};

// Accepts the canonical name or the hub id, letter case included. The pointer refers to the
// constant table and stays valid.
const BertFamilyModel* find_bert_family(std::string_view name) {
    for (const auto& model : kBertFamily)
        if (model.name == name || model.id == name) return &model;
    return nullptr;
}

std::string_view tokenizer_file_of(std::string_view canonical_name) {
    // "multilingual-e5-small" matches both tests and "paraphrase-multilingual-minilm-l12-v2" the
    // second, so they use tokenizer.json; "all-minilm-l6-v2" matches neither and uses vocab.txt.
    const bool json = canonical_name.find("e5-") != std::string_view::npos ||
                      canonical_name.find("multilingual") != std::string_view::npos;
    return json ? "tokenizer.json" : "vocab.txt";
}

std::string file_url(std::string_view base, const BertFamilyModel& model, std::string_view file) {
    std::string url(base);
    // The base must not end in a slash of its own, which is why model_hub_url strips them.
    url += '/';
    url += model.id;
    url += "/resolve/main/";
    url += file;
    return url;
}

bool file_exists(const std::filesystem::path& path) {
    std::error_code ec;
    // With an error code the call does not throw; a path that cannot be examined counts as absent.
    return std::filesystem::exists(path, ec);
}

InferenceError io_error(int err) { return InferenceError::Io{std::error_code(err, std::generic_category())}; }

std::expected<std::string, InferenceError> file_sha256(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(io_error(errno));
    hub::Sha256 digest;
    // The file is hashed block by block, so memory use stays at 64 KiB however large the weights
    // are.
    std::vector<char> block(kHashBlockBytes);
    for (;;) {
        const ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close may overwrite errno.
            const int err = errno;
            ::close(fd);
            return std::unexpected(io_error(err));
        }
        if (n == 0) break;
        digest.update(block.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return digest.hex_digest();
}

}  // namespace

std::optional<std::string> unicode_env_var(const char* name) {
    const char* value = std::getenv(name);
    // An unset variable and one that is not valid UTF-8 look the same to the caller, so
    // model_cache_dir moves on to its next choice for both.
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

// QUARVEL_MODEL_CACHE is used as it stands and wins over HOME; a HOME of "/home/u" gives
// "/home/u/.quarvel/models". Nothing is created here; ensure_model_files does that.
std::expected<std::filesystem::path, InferenceError> model_cache_dir() {
    if (auto cache = unicode_env_var("QUARVEL_MODEL_CACHE")) return std::filesystem::path(*cache);
    if (auto home = unicode_env_var("HOME")) return std::filesystem::path(*home) / ".quarvel" / "models";
    return std::unexpected(
        InferenceError::ModelNotFound{"unable to determine cache directory; HOME and QUARVEL_MODEL_CACHE are unset"});
}

std::optional<ModelChecksums> expected_checksums(std::string_view canonical_name) {
    // SHA-256 of the files the hub serves under each model id. The four models
    // that read "vocab.txt" share one file (the uncased BERT vocabulary).
    static constexpr std::string_view kUncasedVocab =
        "07eced375cec144d27c900241f3e339478dec958f92fddbc551f295c992038a3";
    struct Entry {
        std::string_view name;
        ModelChecksums sums;
    };
    static constexpr std::array<Entry, 7> kTable{{
        {"bge-small-en-v1.5", {"3c9f31665447c8911517620762200d2245a2518d6e7208acc78cd9db317e21ad", kUncasedVocab}},
        {"bge-base-en-v1.5", {"c7c1988aae201f80cf91a5dbbd5866409503b89dcaba877ca6dba7dd0a5167d7", kUncasedVocab}},
        {"bge-large-en-v1.5", {"45e1954914e29bd74080e6c1510165274ff5279421c89f76c418878732f64ae7", kUncasedVocab}},
        {"multilingual-e5-small",
         {"1a55775f53449dac10a2bcbc312469fac40b96d53198c407081a831f81c98477",
          "0b44a9d7b51c3c62626640cda0e2c2f70fdacdc25bbbd68038369d14ebdf4c39"}},
        {"multilingual-e5-base",
         {"a18a44fad1d0b46ded15928144138cff1135d5cc8233bdd90be5f18822de09a7",
          "62c24cdc13d4c9952d63718d6c9fa4c287974249e16b7ade6d5a85e7bbb75626"}},
        {"all-minilm-l6-v2", {"53aa51172d142c89d9012cce15ae4d6cc0ca6895895114379cacb4fab128d9db", kUncasedVocab}},
        {"paraphrase-multilingual-minilm-l12-v2",
         {"eaa086f0ffee582aeb45b36e34cdd1fe2d6de2bef61f8a559a1bbc9bd955917b",
          "2c3387be76557bd40970cec13153b3bbf80407865484b209e655e5e4729076b8"}},
    }};
    // Only canonical names match, not hub ids; callers resolve the name through find_bert_family
    // first.
    for (const auto& entry : kTable)
        if (entry.name == canonical_name) return entry.sums;
    return std::nullopt;
}

std::string model_hub_url() {
    if (auto url = unicode_env_var("QUARVEL_MODEL_HUB"); url && !url->empty()) {
        while (url->size() > 1 && url->back() == '/') url->pop_back();
        return *url;
    }
    return std::string(kHubBaseUrl);
}

// A file that does not match is deleted, so that the next ensure_model_files call finds it absent
// and fetches it again. A file that cannot be read is left alone and reported as Io.
std::expected<void, InferenceError> verify_file_sha256(const std::filesystem::path& path, std::string_view expected) {
    auto got = file_sha256(path);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == expected) return {};
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return std::unexpected(InferenceError::ChecksumMismatch{path.string(), std::string(expected), std::move(*got)});
}

std::expected<void, InferenceError> download_file(std::string_view url, const std::filesystem::path& destination) {
    // No digest is passed, so the body takes its final name as soon as it is complete;
    // verify_file_sha256 is the separate check.
    return hub::fetch_file(hub::default_hub_access(), url, destination);
}

std::expected<std::filesystem::path, InferenceError> ensure_model_files(std::string_view name,
                                                                        const std::filesystem::path& root) {
    return hub::ensure_model_files(hub::default_hub_access(), name, root);
}

std::expected<BertModel, InferenceError> load_bert_model(std::string_view name) {
    auto root = model_cache_dir();
    if (!root) return std::unexpected(std::move(root.error()));
    auto dir = ensure_model_files(name, *root);
    if (!dir) return std::unexpected(std::move(dir.error()));
    return BertModel::from_dir(*dir);
}

namespace hub {

// Built anew on each call, so a change of QUARVEL_MODEL_HUB takes effect at the next one.
HubAccess default_hub_access() { return HubAccess{model_hub_url(), std::nullopt, expected_checksums}; }

std::expected<std::filesystem::path, InferenceError> ensure_model_files(const HubAccess& access, std::string_view name,
                                                                        const std::filesystem::path& root) {
    // From here on the table's name is used instead of the caller's, so "BAAI/bge-small-en-v1.5"
    // and "bge-small-en-v1.5" share one directory.
    const BertFamilyModel* model = find_bert_family(name);
    if (model == nullptr) return std::unexpected(InferenceError::UnsupportedModel{std::string(name)});
    const std::filesystem::path dir = root / model->name;
    const std::string_view tokenizer_file = tokenizer_file_of(model->name);
    const auto weights = dir / kWeightsFile;
    const auto tokenizer = dir / tokenizer_file;

    // This return needs neither the network nor a digest entry, so a filled cache also works
    // offline.
    if (file_exists(weights) && (file_exists(dir / "vocab.txt") || file_exists(dir / "tokenizer.json"))) {
        log_debug(kDownloadLogTarget, "model files already cached", {{"path", dir.string()}});
        return dir;
    }

    // Nothing is fetched (or created) that could not be checked afterwards.
    const auto sums = access.checksums ? access.checksums(model->name) : std::nullopt;
    // An access without a checksums function ends here too, before the directory is made.
    if (!sums)
        return std::unexpected(InferenceError::Download{
            "No checksum available for model '" + std::string(model->name) +
            "' model.safetensors. Cannot verify integrity. Add the SHA-256 hash to expected_checksums()."});

    std::error_code ec;
    // A directory that already exists is not an error, so a partly filled cache passes through.
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(InferenceError::Io{ec});

    // Fetched files are checked before they take their final name; files that
    // were already present are checked afterwards.
    const bool fetch_weights = !file_exists(weights);
    // Both flags are taken before any download, because afterwards both files exist and could no
    // longer be told apart from those already present.
    const bool fetch_tokenizer = !file_exists(tokenizer);
    // If the weights arrive and the tokenizer then fails, the weights stay. The next call fetches
    // only the tokenizer and hashes the weights from disk.
    if (fetch_weights) {
        const std::string url = file_url(access.base_url, *model, kWeightsFile);
        log_info(kDownloadLogTarget, "downloading model.safetensors", {{"url", url}});
        if (auto done = fetch_file(access, url, weights, sums->weights); !done) return std::unexpected(done.error());
    }
    if (fetch_tokenizer) {
        const std::string url = file_url(access.base_url, *model, tokenizer_file);
        log_info(kDownloadLogTarget, "downloading " + std::string(tokenizer_file), {{"url", url}});
        if (auto done = fetch_file(access, url, tokenizer, sums->tokenizer); !done)
            return std::unexpected(done.error());
    }
    if (!fetch_weights)
        if (auto ok = verify_file_sha256(weights, sums->weights); !ok) return std::unexpected(ok.error());
    if (!fetch_tokenizer)
        if (auto ok = verify_file_sha256(tokenizer, sums->tokenizer); !ok) return std::unexpected(ok.error());
    return dir;
}

}  // namespace hub
}  // namespace vantu
