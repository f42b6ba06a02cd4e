// Unigram tokenizer: construction, text preparation and the best-scoring
// segmentation search.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>

#include "unigram_tokenizer_data.hpp"
#include "vantu/inference/unigram_tokenizer.hpp"
#include "vantu/inference/tokenizer_files.hpp"
#include "vantu/types/log.hpp"
#include "vantu/types/text.hpp"

namespace vantu {

namespace {

constexpr std::string_view kMarker = "\xE2\x96\x81";  // U+2581
constexpr std::string_view kUnigramLogTarget = "quarvel_inference::tokenizer::sentencepiece";
constexpr std::size_t kUnigramDefaultMaxSeqLen = 4096;

int unigram_hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The byte a piece "<0xHH>" names, if it names one.
std::optional<unsigned char> byte_piece_value(std::string_view text) {
    if (text.size() != 6 || !text.starts_with("<0x") || text.back() != '>') return std::nullopt;
    const int high = unigram_hex_value(text[3]);
    const int low = unigram_hex_value(text[4]);
    if (high < 0 || low < 0) return std::nullopt;
    return static_cast<unsigned char>(high * 16 + low);
}

// Byte length of the UTF-8 character that starts with `lead`; the prepared
// text is always well formed.
std::size_t char_length(unsigned char lead) {
    if (lead < 0xC0) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

// Builds the byte trie in compact form: the children of each node are a
// sorted run of the shared edge list.
class UnigramTrieBuilder {
public:
    UnigramTrieBuilder() : ends_(1, kNoPiece) {}

    void insert(std::string_view text, std::uint32_t id) {
        std::uint32_t node = 0;
        for (const char c : text) {
            const std::uint64_t key = (static_cast<std::uint64_t>(node) << 8) | static_cast<unsigned char>(c);
            auto [it, inserted] = children_.try_emplace(key, static_cast<std::uint32_t>(ends_.size()));
            if (inserted) ends_.push_back(kNoPiece);
            node = it->second;
        }
        ends_[node] = id;
    }

    void build(std::vector<SentencePieceTokenizer::Data::TrieNode>& nodes,
               std::vector<SentencePieceTokenizer::Data::TrieEdge>& edges) {
        std::vector<std::pair<std::uint64_t, std::uint32_t>> sorted(children_.begin(), children_.end());
        std::sort(sorted.begin(), sorted.end());
        nodes.assign(ends_.size(), {});
        edges.clear();
        edges.reserve(sorted.size());
        for (std::size_t n = 0; n < ends_.size(); ++n) nodes[n].piece = ends_[n];
        for (const auto& [key, child] : sorted) {
            const auto parent = static_cast<std::uint32_t>(key >> 8);
            if (nodes[parent].edge_count == 0) nodes[parent].first_edge = static_cast<std::uint32_t>(edges.size());
            ++nodes[parent].edge_count;
            edges.push_back({static_cast<unsigned char>(key & 0xFF), child});
        }
    }

    static constexpr std::uint32_t kNoPiece = SentencePieceTokenizer::Data::kNoPiece;

private:
    std::unordered_map<std::uint64_t, std::uint32_t> children_;
    TokenIds ends_;
};

// One position of the segmentation search.
struct Slot {
    float score = -std::numeric_limits<float>::infinity();
    bool has_edge = false;
    std::uint8_t count = 0;
    std::size_t start = 0;
    std::array<std::uint32_t, 4> ids{};
};

void offer(Slot& slot, float total, std::size_t start, const std::uint32_t* ids, std::size_t count) {
    if (!(total > slot.score)) return;
    slot.score = total;
    slot.has_edge = true;
    slot.start = start;
    slot.count = static_cast<std::uint8_t>(count);
    std::copy(ids, ids + count, slot.ids.begin());
}

}  // namespace

std::string prepare_sentencepiece_text(std::string_view text, bool add_dummy_prefix, bool remove_extra_whitespaces,
                                       bool escape_whitespaces) {
    std::string out;
    out.reserve(text.size() + kMarker.size() * 2);
    bool after_marker = add_dummy_prefix;
    if (add_dummy_prefix) out += kMarker;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t begin = i;
        const char32_t c = decode_utf8(text, i);
        if (is_unicode_whitespace(c)) {
            if (remove_extra_whitespaces && after_marker) continue;
            if (escape_whitespaces)
                out += kMarker;
            else
                out += ' ';
            after_marker = true;
            continue;
        }
        // Malformed input reads as U+FFFD, one per byte.
        if (c == 0xFFFD)
            append_utf8(out, c);
        else
            out.append(text.substr(begin, i - begin));
        after_marker = false;
    }
    if (after_marker) {
        if (escape_whitespaces) {
            while (out.ends_with(kMarker)) out.resize(out.size() - kMarker.size());
        } else {
            while (out.ends_with(' ')) out.pop_back();
        }
    }
    return out;
}

SentencePieceTokenizer::SentencePieceTokenizer(std::shared_ptr<const Data> data, std::size_t max_seq_len)
    : data_(std::move(data)), max_seq_len_(max_seq_len), cache_(WordCache::kDefaultCapacity) {}

SentencePieceTokenizer::~SentencePieceTokenizer() = default;

std::size_t SentencePieceTokenizer::vocab_size() const { return data_->pieces.size(); }
std::uint32_t SentencePieceTokenizer::unk_id() const { return data_->unk_id; }
std::uint32_t SentencePieceTokenizer::pad_id() const { return data_->pad_id; }
std::optional<std::uint32_t> SentencePieceTokenizer::bos_id() const { return data_->bos_id; }
std::optional<std::uint32_t> SentencePieceTokenizer::eos_id() const { return data_->eos_id; }
bool SentencePieceTokenizer::add_bos() const { return data_->add_bos; }
bool SentencePieceTokenizer::add_eos() const { return data_->add_eos; }

SentencePieceTokenizerPtr SentencePieceTokenizer::with_max_seq_len(std::size_t max_seq_len) const {
    return std::make_shared<SentencePieceTokenizer>(data_, max_seq_len);
}

TokenIds SentencePieceTokenizer::segment(std::string_view prepared) const {
    const Data& d = *data_;
    const std::size_t n = prepared.size();
    const auto* bytes = reinterpret_cast<const unsigned char*>(prepared.data());
    std::vector<Slot> slots(n + 1);
    slots[0].score = 0.0f;

    for (std::size_t p = 0; p < n;) {
        const std::size_t width = char_length(bytes[p]);
        const std::size_t char_end = std::min(n, p + width);
        const float base = slots[p].score;
        if (std::isfinite(base)) {
            bool single_piece = false;
            std::uint32_t node = 0;
            for (std::size_t q = p; q < n; ++q) {
                node = d.child(node, bytes[q]);
                if (node == Data::kNoNode) break;
                const std::uint32_t id = d.nodes[node].piece;
                if (id == Data::kNoPiece) continue;
                if (q + 1 == char_end) single_piece = true;
                offer(slots[q + 1], base + d.pieces[id].score, p, &id, 1);
            }
            if (!single_piece) {
                std::array<std::uint32_t, 4> ids{};
                bool covered = true;
                float total = base;
                for (std::size_t k = 0; k < char_end - p; ++k) {
                    const auto& entry = d.byte_ids[bytes[p + k]];
                    if (!entry) {
                        covered = false;
                        break;
                    }
                    ids[k] = *entry;
                    total += d.pieces[*entry].score;
                }
                if (covered) {
                    offer(slots[char_end], total, p, ids.data(), char_end - p);
                } else {
                    offer(slots[char_end], base + (d.lowest_score - 10.0f), p, &d.unk_id, 1);
                }
            }
        }
        p = char_end;
    }

    TokenIds reversed;
    for (std::size_t position = n; position > 0;) {
        const Slot& slot = slots[position];
        if (slot.has_edge) {
            for (std::size_t k = slot.count; k > 0; --k) reversed.push_back(slot.ids[k - 1]);
            position = slot.start;
        } else {
            reversed.push_back(d.unk_id);
            do --position;
            while (position > 0 && (bytes[position] & 0xC0) == 0x80);
        }
    }
    return {reversed.rbegin(), reversed.rend()};
}

TokenIds SentencePieceTokenizer::truncate_keep_eos(TokenIds ids) const {
    const Data& d = *data_;
    if (d.add_bos && d.bos_id) ids.insert(ids.begin(), *d.bos_id);
    if (d.add_eos && d.eos_id) {
        if (ids.size() >= max_seq_len_) {
            log_warn(kUnigramLogTarget, "truncating SentencePiece tokenized input to preserve EOS within max_seq_len",
                     {{"original_len", ids.size() + 1}, {"max_seq_len", max_seq_len_}});
            if (max_seq_len_ == 0) {
                ids.clear();
                return ids;
            }
            ids.resize(max_seq_len_ - 1);
        }
        ids.push_back(*d.eos_id);
    } else if (ids.size() > max_seq_len_) {
        log_warn(kUnigramLogTarget, "truncating SentencePiece tokenized input to max_seq_len",
                 {{"original_len", ids.size()}, {"max_seq_len", max_seq_len_}});
        ids.resize(max_seq_len_);
    }
    return ids;
}

TokenIds sentencepiece_encode(const SentencePieceTokenizer& tokenizer, std::string_view text) {
    const SentencePieceTokenizer::Data& d = *tokenizer.data_;
    TokenIds ids;
    if (!text.empty()) {
        const std::string prepared =
            prepare_sentencepiece_text(text, d.add_dummy_prefix, d.remove_extra_whitespaces, d.escape_whitespaces);
        if (!prepared.empty()) {
            WordCache::Entry cached = tokenizer.cache_.word_cache_get(prepared);
            if (!cached) cached = tokenizer.cache_.word_cache_insert(prepared, tokenizer.segment(prepared));
            ids = *cached;
        }
    }
    return tokenizer.truncate_keep_eos(std::move(ids));
}

TokenizedInput SentencePieceTokenizer::tokenize(std::string_view text) const {
    return finish_encoding(sentencepiece_encode(*this, text), max_seq_len_, data_->pad_id);
}

std::vector<TokenizedInput> SentencePieceTokenizer::tokenize_batch(std::span<const std::string> texts) const {
    std::vector<TokenIds> encodings;
    encodings.reserve(texts.size());
    for (const std::string& text : texts) encodings.push_back(sentencepiece_encode(*this, text));
    return finish_batch(std::move(encodings), data_->pad_id);
}

std::expected<SentencePieceTokenizerPtr, InferenceError> sentencepiece_from_model(SentencePieceModel model) {
    if (!model.unk_id) return std::unexpected(InferenceError::tokenizer("SentencePiece model missing unk_id"));
    auto data = std::make_shared<SentencePieceTokenizer::Data>();
    data->lowest_score = std::numeric_limits<float>::infinity();
    UnigramTrieBuilder trie;
    for (std::size_t id = 0; id < model.pieces.size(); ++id) {
        const SentencePiece& piece = model.pieces[id];
        if (!std::isnan(piece.score)) data->lowest_score = std::min(data->lowest_score, piece.score);
        switch (piece.type) {
            case SentencePieceType::Normal:
            case SentencePieceType::UserDefined: trie.insert(piece.text, static_cast<std::uint32_t>(id)); break;
            case SentencePieceType::Byte:
                if (auto byte = byte_piece_value(piece.text)) data->byte_ids[*byte] = static_cast<std::uint32_t>(id);
                break;
            default: break;
        }
    }
    trie.build(data->nodes, data->edges);
    data->unk_id = *model.unk_id;
    data->pad_id = model.pad_id.value_or(*model.unk_id);
    data->bos_id = model.bos_id;
    data->eos_id = model.eos_id;
    data->add_bos = model.add_bos;
    data->add_eos = model.add_eos;
    data->add_dummy_prefix = model.add_dummy_prefix;
    data->remove_extra_whitespaces = model.remove_extra_whitespaces;
    data->escape_whitespaces = model.escape_whitespaces;
    data->pieces = std::move(model.pieces);
    return std::make_shared<SentencePieceTokenizer>(std::move(data), kUnigramDefaultMaxSeqLen);
}

}  // namespace vantu
