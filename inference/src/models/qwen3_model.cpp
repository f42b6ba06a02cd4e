// Loading a Qwen3 model directory: tokenizer, settings, weights with fused
// projections, RoPE tables; and reading embedding memo files.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "qwen3_internal.hpp"
#include "vantu/inference/tokenizer_loader.hpp"
#include "vantu/types/log.hpp"
#include "vantu/types/text.hpp"

namespace vantu {

namespace {

using Shape = std::vector<std::uint64_t>;

// Largest number of entries in one RoPE table (1 GiB of floats).
constexpr std::uint64_t kMaxRopeEntries = std::uint64_t{1} << 28;

// The error_code overload keeps a failed lookup from throwing. A path that exists but cannot be
// examined gives false, so load() treats it the same way as one that is absent.
bool can_examine(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    return !ec && std::filesystem::exists(status);
}

std::unexpected<InferenceError> inference_error(std::string message) {
    return std::unexpected(InferenceError{InferenceError::Inference{std::move(message)}});
}

// Shapes of one layer's tensors, by suffix.
struct LayerShapes {
    Shape q, kv, o, head, hidden, gate_up, down;
};

// Matrix shapes are {rows, columns}, where the columns are the input width. With hidden_size 1024,
// 16 heads, 8 key/value heads and head_dim 128, q is {2048, 1024}, kv is {1024, 1024} and o is
// {1024, 2048}. Both loaders take their expected shapes from here.
LayerShapes layer_shapes(const QwenConfig& c) {
    const std::uint64_t D = c.hidden_size, d = c.head_dim, I = c.intermediate_size;
    return {{c.num_attention_heads * d, D},
            {c.num_key_value_heads * d, D},
            {D, c.num_attention_heads * d},
            {d},
            {D},
            {I, D},
            {D, I}};
}

std::string layer_name(std::size_t layer, std::string_view suffix) {
    return "layers." + std::to_string(layer) + std::string(suffix);
}

// Stacks row-major matrices on top of each other by plain appending. This gives a valid matrix
// because the parts passed in have the same number of columns, hidden_size.
std::vector<float> concat_rows(std::initializer_list<std::span<const float>> parts) {
    std::size_t total = 0;
    for (const auto& p : parts) total += p.size();
    std::vector<float> out;
    out.reserve(total);
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The embedding matrix's stored shape must be [rows, D]; gives rows.
std::expected<std::uint64_t, InferenceError> embed_rows(const Shape& stored, std::uint64_t hidden) {
    if (stored.size() == 2 && stored[1] == hidden) return stored[0];
    // The row count is not fixed by the settings, so the expected shape in the error repeats the
    // stored one. A stored shape with no dimensions reports 0 rows, which avoids indexing an empty
    // vector.
    const std::uint64_t rows = stored.empty() ? 0 : stored[0];
    return std::unexpected(
        InferenceError{InferenceError::ShapeMismatch{"embed_tokens.weight", {rows, hidden}, stored}});
}

}  // namespace

namespace qwen_detail {

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path, bool utf8) {
    // Cleared so that the ferror branch below falls back to EIO instead of reporting a value left
    // by some earlier call.
    errno = 0;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return std::unexpected(std::error_code(errno, std::generic_category()));
    std::string bytes;
    char buffer[1 << 16];
    while (true) {
        const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
        bytes.append(buffer, n);
        // A short read means end of file or an error, and ferror tells them apart after the loop.
        // A file of exactly 65536 bytes fills the buffer once, then reads 0 bytes and stops.
        if (n < sizeof buffer) break;
    }
    if (std::ferror(file.get())) return std::unexpected(std::error_code(errno ? errno : EIO, std::generic_category()));
    if (utf8 && !is_valid_utf8(bytes)) return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
    return bytes;
}

}  // namespace qwen_detail

// Loads from one open file and stops at the first tensor that fails. Apart from the fused
// matrices, the result holds spans and not copies, so the file must stay alive as long as the
// weights are in use; load() stores both in the model.
std::expected<QwenWeights, InferenceError> load_qwen_weights(const SafetensorsFile& file, const QwenConfig& config) {
    QwenWeights w;
    const std::uint64_t D = config.hidden_size;
    const auto stored = file.tensor_shape("embed_tokens.weight");
    if (!stored) return std::unexpected(InferenceError{InferenceError::MissingTensor{"embed_tokens.weight"}});
    auto rows = embed_rows(*stored, D);
    if (!rows) return std::unexpected(rows.error());
    auto embed = file.load_matrix("embed_tokens.weight", *rows, D);
    if (!embed) return std::unexpected(embed.error());
    w.embed_tokens = embed->data;
    w.embed_rows = *rows;
    auto norm = file.load_vector("norm.weight", D);
    if (!norm) return std::unexpected(norm.error());
    w.norm = norm->data;

    const LayerShapes s = layer_shapes(config);
    const auto matrix = [&](std::size_t layer, std::string_view suffix, const Shape& shape) {
        return file.load_matrix(layer_name(layer, suffix), shape[0], shape[1]);
    };
    const auto vector = [&](std::size_t layer, std::string_view suffix, const Shape& shape) {
        return file.load_vector(layer_name(layer, suffix), shape[0]);
    };
    for (std::size_t i = 0; i < config.num_hidden_layers; ++i) {
        auto q = matrix(i, ".self_attn.q_proj.weight", s.q);
        if (!q) return std::unexpected(q.error());
        auto k = matrix(i, ".self_attn.k_proj.weight", s.kv);
        if (!k) return std::unexpected(k.error());
        auto v = matrix(i, ".self_attn.v_proj.weight", s.kv);
        if (!v) return std::unexpected(v.error());
        auto gate = matrix(i, ".mlp.gate_proj.weight", s.gate_up);
        if (!gate) return std::unexpected(gate.error());
        auto up = matrix(i, ".mlp.up_proj.weight", s.gate_up);
        if (!up) return std::unexpected(up.error());
        auto o = matrix(i, ".self_attn.o_proj.weight", s.o);
        if (!o) return std::unexpected(o.error());
        auto q_norm = vector(i, ".self_attn.q_norm.weight", s.head);
        if (!q_norm) return std::unexpected(q_norm.error());
        auto k_norm = vector(i, ".self_attn.k_norm.weight", s.head);
        if (!k_norm) return std::unexpected(k_norm.error());
        auto in_norm = vector(i, ".input_layernorm.weight", s.hidden);
        if (!in_norm) return std::unexpected(in_norm.error());
        auto down = matrix(i, ".mlp.down_proj.weight", s.down);
        if (!down) return std::unexpected(down.error());
        auto post_norm = vector(i, ".post_attention_layernorm.weight", s.hidden);
        if (!post_norm) return std::unexpected(post_norm.error());
        // The initialisers follow the field order of QwenLayerWeights, so a change there must be
        // matched here and in the sharded loader. Query, key and value rows are stacked in that
        // order, as are gate and up, so that one product with the same input yields the parts
        // together.
        w.layers.push_back({concat_rows({q->data, k->data, v->data}), o->data, q_norm->data, k_norm->data,
                            in_norm->data, concat_rows({gate->data, up->data}), down->data, post_norm->data});
    }
    return w;
}

// Gives the same weights as load_qwen_weights, but each tensor ends up in memory owned by the
// result. No shape is passed when a tensor is read, so shapes are compared afterwards.
std::expected<QwenWeights, InferenceError> load_qwen_weights_sharded(ShardedSafetensors& checkpoint,
                                                                     const QwenConfig& config) {
    QwenWeights w;
    const std::uint64_t D = config.hidden_size;
    // Stores a tensor in w.owned and returns a span over its elements. The span stays good when
    // w.owned grows or w is moved, because moving a vector hands over its heap buffer without
    // relocating the elements.
    const auto keep = [&](std::vector<float> values) {
        w.owned.push_back(std::move(values));
        return std::span<const float>(w.owned.back());
    };

    auto embed = checkpoint.sharded_tensor_float("embed_tokens.weight");
    if (!embed) return std::unexpected(std::move(embed.error()));
    auto rows = embed_rows(embed->shape, D);
    if (!rows) return std::unexpected(rows.error());
    w.embed_tokens = keep(std::move(embed->data));
    w.embed_rows = *rows;

    std::vector<float> norm;
    const LayerShapes s = layer_shapes(config);
    const Shape norm_shape{D};
    // The positions matter: the loop below stores tensor t in got[t], and the push_back picks them
    // out by index. Reordering or adding a row means changing those indices and both counts of 11.
    const std::pair<std::string_view, const Shape*> order[11] = {{".self_attn.q_proj.weight", &s.q},
                                                                 {".self_attn.k_proj.weight", &s.kv},
                                                                 {".self_attn.v_proj.weight", &s.kv},
                                                                 {".self_attn.o_proj.weight", &s.o},
                                                                 {".self_attn.q_norm.weight", &s.head},
                                                                 {".self_attn.k_norm.weight", &s.head},
                                                                 {".input_layernorm.weight", &s.hidden},
                                                                 {".mlp.gate_proj.weight", &s.gate_up},
                                                                 {".mlp.up_proj.weight", &s.gate_up},
                                                                 {".mlp.down_proj.weight", &s.down},
                                                                 {".post_attention_layernorm.weight", &s.hidden}};
    // Requires the stored shape to match exactly, including the number of dimensions. The output
    // vector is assigned only after that check, so a failure leaves it as it was.
    const auto fetch = [&](const std::string& name, const Shape& expected,
                           std::vector<float>& out) -> std::expected<void, InferenceError> {
        auto tensor = checkpoint.sharded_tensor_float(name);
        if (!tensor) return std::unexpected(std::move(tensor.error()));
        if (tensor->shape != expected) {
            return std::unexpected(InferenceError{InferenceError::ShapeMismatch{name, expected, tensor->shape}});
        }
        out = std::move(tensor->data);
        return {};
    };
    if (auto r = fetch("norm.weight", norm_shape, norm); !r) return std::unexpected(r.error());
    w.norm = keep(std::move(norm));

    for (std::size_t i = 0; i < config.num_hidden_layers; ++i) {
        // Fresh for each layer. The five tensors that get fused are freed at the end of the
        // iteration, so their separate copies do not pile up across layers.
        std::vector<float> got[11];
        for (std::size_t t = 0; t < 11; ++t) {
            if (auto r = fetch(layer_name(i, order[t].first), *order[t].second, got[t]); !r) {
                return std::unexpected(r.error());
            }
        }
        w.layers.push_back({concat_rows({got[0], got[1], got[2]}), keep(std::move(got[3])), keep(std::move(got[4])),
                            keep(std::move(got[5])), keep(std::move(got[6])), concat_rows({got[7], got[8]}),
                            keep(std::move(got[9])), keep(std::move(got[10]))});
    }
    return w;
}

// Returns its reason as an error on each call, which load() logs at debug level before going on
// with the CPU.
std::expected<void, std::string> create_gpu_forward() {
    return std::unexpected(std::string("Metal GPU not available (requires macOS + metal-gpu feature)"));
}

// Moving or destroying a model may delete a Shared, which needs the full definition from
// qwen3_internal.hpp, so these are defaulted here. A moved-from model has given its Shared away,
// and the memo methods must not be called on it.
QwenModel::QwenModel(QwenModel&&) noexcept = default;
QwenModel& QwenModel::operator=(QwenModel&&) noexcept = default;
QwenModel::~QwenModel() = default;

// Works in stages: tokenizer, settings, weights, packed matrices, then the RoPE tables. Each
// failure returns at once and drops the partly filled model, so a caller gets either a complete
// model or an error.
std::expected<QwenModel, InferenceError> QwenModel::load(const std::filesystem::path& dir) {
    auto tokenizer = load_tokenizer(dir);
    if (!tokenizer) return std::unexpected(std::move(tokenizer.error()));
    const ModelInferenceConfig inference = read_inference_config(dir);

    QwenConfig config;
    const auto config_path = dir / "config.json";
    if (!can_examine(config_path)) {
        // A path with a trailing slash has an empty filename. For "models/qwen3-0.6b/"
        // parent_path() strips the slash, and the name tested is "qwen3-0.6b".
        std::filesystem::path last = dir.has_filename() ? dir : dir.parent_path();
        const std::string name = last.filename().string();
        const bool named_0_6b = name != ".." && is_valid_utf8(name) &&
                                (name.find("0.6b") != std::string::npos || name.find("0_6b") != std::string::npos);
        if (!named_0_6b) {
            return inference_error("config.json not found in " + dir.string() + " \u2014 required for non-0.6B models");
        }
        // The directory name merely selects these settings. The tensors are still checked against
        // the shapes derived from them, so weights of another size fail to load.
        config = QwenConfig::builtin_0_6b();
    } else {
        auto text = qwen_detail::read_file(config_path, true);
        if (!text) return std::unexpected(InferenceError{InferenceError::Io{text.error()}});
        auto parsed = parse_qwen_config(*text);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        config = *parsed;
    }

    QwenModel model;
    const auto single = dir / "model.safetensors";
    const auto index = dir / kSafetensorsIndexFile;
    // When both the single file and an index are present, the single file wins and the index is
    // not read.
    if (can_examine(single)) {
        auto file = parse_safetensors(single);
        if (!file) return std::unexpected(std::move(file.error()));
        // Moved into the model before the weights are read, because the spans in weights_ need a
        // file object that lives as long as the model does.
        model.weights_file_ = std::make_unique<SafetensorsFile>(std::move(*file));
        auto weights = load_qwen_weights(*model.weights_file_, config);
        if (!weights) return std::unexpected(std::move(weights.error()));
        model.weights_ = std::move(*weights);
    } else if (can_examine(index)) {
        log_info(qwen_detail::kLogTarget, "Loading sharded safetensors checkpoint", {{"index", index.string()}});
        auto checkpoint = open_sharded_safetensors(index);
        if (!checkpoint) return std::unexpected(std::move(checkpoint.error()));
        // The weights are copied out, so the checkpoint's maps can go once loaded.
        auto weights = load_qwen_weights_sharded(*checkpoint, config);
        if (!weights) return std::unexpected(std::move(weights.error()));
        model.weights_ = std::move(*weights);
    } else {
        return std::unexpected(InferenceError{InferenceError::ModelNotFound{
            "missing model.safetensors or model.safetensors.index.json in " + dir.string()}});
    }
    {
        const std::size_t D = config.hidden_size, I = config.intermediate_size;
        const std::size_t Hd = config.num_attention_heads * config.head_dim;
        // Rows of the fused query, key and value matrix. With 16 heads, 8 key/value heads and
        // head_dim 128, Hd is 2048 and W is 2048 + 2 * 8 * 128 = 4096.
        const std::size_t W = Hd + 2 * config.num_key_value_heads * config.head_dim;
        for (QwenLayerWeights& l : model.weights_.layers) {
            l.qkv_packed = kernels::PackedMatrix::from_rows(l.qkv, W, D, D);
            l.o_proj_packed = kernels::PackedMatrix::from_rows(l.o_proj, D, Hd, Hd);
            l.gate_up_packed = kernels::PackedMatrix::from_rows(l.gate_up, 2 * I, D, D);
            l.down_proj_packed = kernels::PackedMatrix::from_rows(l.down_proj, D, I, I);
        }
    }

    const char* no_gpu = std::getenv("QUARVEL_NO_GPU");
    // What counts is that the variable is set, not its value: QUARVEL_NO_GPU=0 also takes this
    // branch. A value that is not valid UTF-8 is handled as if the variable were unset.
    if (no_gpu && is_valid_utf8(no_gpu)) {
        log_info(qwen_detail::kLogTarget, "Metal GPU disabled by QUARVEL_NO_GPU env var");
    } else if (auto gpu = create_gpu_forward(); !gpu) {
        log_debug(qwen_detail::kLogTarget, "Metal GPU not available, using CPU: " + gpu.error());
    }

    const std::uint64_t positions = std::min(inference.rope_table_max_seq_len, config.max_position_embeddings);
    const std::uint64_t half_dim = config.head_dim / 2;
    // Dividing the limit avoids the overflow that positions * half_dim could have, and the zero
    // test guards the division. With head_dim 128, half_dim is 64 and up to 4194304 positions
    // pass. The check has to come before rope_tables, which is given these sizes.
    if (half_dim != 0 && positions > kMaxRopeEntries / half_dim) {
        return inference_error("RoPE tables of " + std::to_string(positions) + " positions and " +
                               std::to_string(half_dim) + " frequencies are too large");
    }
    model.rope_ = rope_tables(config.head_dim, positions, config.rope_theta);
    model.config_ = config;
    model.inference_ = inference;
    model.tokenizer_ = std::move(*tokenizer);
    model.shared_ = std::make_unique<Shared>();
    return model;
}

// A requested output dimension can shorten the embedding but not lengthen it. With hidden_size
// 1024, a request for 256 gives 256, while 2048 or no request gives 1024.
std::size_t QwenModel::embedding_length() const {
    const std::size_t hidden = config_.hidden_size;
    return output_dimension_ && *output_dimension_ < hidden ? static_cast<std::size_t>(*output_dimension_) : hidden;
}

std::optional<std::vector<float>> QwenModel::memo_get(std::uint64_t key) const {
    std::lock_guard lock(shared_->memo_lock);
    const auto it = shared_->memo.find(key);
    if (it == shared_->memo.end()) return std::nullopt;
    // Returns a copy made under the lock, because another thread may clear the memo or replace
    // this entry as soon as the lock is released.
    return it->second;
}

void QwenModel::memo_insert(std::uint64_t key, std::vector<float> embedding) const {
    std::lock_guard lock(shared_->memo_lock);
    // A full memo is emptied as a whole instead of evicting single entries, so no usage order has
    // to be tracked. The test comes before the insert, so it also clears when the key is already
    // present.
    if (shared_->memo.size() >= kMemoCapacity) shared_->memo.clear();
    shared_->memo.insert_or_assign(key, std::move(embedding));
}

// Handed out without taking memo_lock, which guards just the memo. The reference points into
// Shared and must not outlive it.
kernels::WorkBufferPool& QwenModel::work_buffers() const { return shared_->work_buffers; }

std::size_t QwenModel::memo_size() const {
    std::lock_guard lock(shared_->memo_lock);
    return shared_->memo.size();
}

// A 64-bit FNV-1a hash over the four bytes of each id, low byte first: id 0x0102 feeds 02, 01, 00,
// 00. Shifting, instead of reading memory, makes the key independent of the machine's byte order.
// The order of the ids affects the result.
std::uint64_t memo_key(std::span<const std::uint32_t> ids) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const std::uint32_t id : ids) {
        for (int shift = 0; shift < 32; shift += 8) {
            hash ^= (id >> shift) & 0xFF;
            hash *= 0x100000001b3ull;
        }
    }
    return hash;
}

// Reads records laid end to end: an 8-byte key, a 4-byte count n, both little-endian, then n
// floats of 4 bytes. With n = 1024 a record takes 12 + 4096 = 4108 bytes. A file that does not
// exist counts as an empty memo and gives 0; other read errors are reported.
std::expected<std::uint64_t, InferenceError> load_memo_file(const QwenModel& model, const std::filesystem::path& path) {
    auto bytes = qwen_detail::read_file(path, false);
    if (!bytes) {
        if (bytes.error() == std::errc::no_such_file_or_directory) return 0;
        return inference_error("cache load: " + bytes.error().message());
    }
    const auto read_le = [&](std::size_t at, int width) {
        std::uint64_t v = 0;
        // The cast to unsigned char stops bytes of 0x80 and above from being sign-extended over
        // the higher bits. Callers must make sure that width bytes are present at this position.
        for (int i = 0; i < width; ++i) v |= std::uint64_t{static_cast<unsigned char>((*bytes)[at + i])} << (8 * i);
        return v;
    };
    const std::size_t expected_len = model.embedding_length();
    std::uint64_t count = 0;
    std::uint64_t skipped = 0;
    // Held for the whole loop, so other threads see the memo either before or after the load and
    // not halfway. It is released before the warning is logged.
    std::unique_lock lock(model.shared_->memo_lock);
    std::size_t at = 0;
    while (bytes->size() - at >= 12) {
        const std::uint64_t key = read_le(at, 8);
        const std::uint64_t n = read_le(at + 8, 4);
        const std::size_t rest = bytes->size() - at - 12;
        // A record cut off by the end of the file ends the load, and the records before it are
        // kept. n comes from 4 bytes, so n * 4 cannot overflow 64 bits.
        if (n * 4 > rest) break;
        const char* values = bytes->data() + at + 12;
        // Moves past the record before the length test, so that the continue below goes on with
        // the next one.
        at += 12 + n * 4;
        // An entry of another length is not an embedding of this model.
        if (n != expected_len) {
            ++skipped;
            continue;
        }
        std::vector<float> embedding(n);
        // Copies the bytes because the buffer is a char array and may not be read through a float
        // pointer. Unlike the key and count, the values are taken in the machine's own byte order.
        std::memcpy(embedding.data(), values, n * 4);
        model.shared_->memo.insert_or_assign(key, std::move(embedding));
        // Counts accepted records, not distinct keys: a key that occurs twice adds 2, and the
        // later record replaces the earlier one.
        ++count;
    }
    lock.unlock();
    if (skipped != 0) {
        log_warn(qwen_detail::kLogTarget, "skipped embedding memo records of another length",
                 {{"path", path.string()}, {"skipped", skipped}, {"expected", expected_len}});
    }
    return count;
}

}  // namespace vantu
