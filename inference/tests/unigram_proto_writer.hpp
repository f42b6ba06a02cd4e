/*
 * Appends keys and values to one growing byte string, in call order, and returns the writer so
 * that calls chain. A nested message is built in its own writer first, because its length goes
 * before its bytes. Nothing checks that a key gets a matching value, which lets tests write broken
 * input through key and raw.
 */
#pragma once

// Writes small model files in the Protocol Buffers wire format for tests.
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantu::testing {

class ProtoWriter {
public:
    // Field 40 with wire type 0 gives 320, written as 0xC0 0x02.
    ProtoWriter& key(std::uint32_t field, std::uint32_t wire_type) {
        return raw_varint((std::uint64_t{field} << 3) | wire_type);
    }
    // The last byte is written outside the loop, so zero still takes one byte.
    ProtoWriter& raw_varint(std::uint64_t value) {
        while (value >= 0x80) {
            out_ += static_cast<char>((value & 0x7F) | 0x80);
            value >>= 7;
        }
        out_ += static_cast<char>(value);
        return *this;
    }
    ProtoWriter& raw(std::string_view bytes) {
        out_ += bytes;
        return *this;
    }
    ProtoWriter& varint(std::uint32_t field, std::uint64_t value) { return key(field, 0).raw_varint(value); }
    ProtoWriter& bytes(std::uint32_t field, std::string_view body) {
        return key(field, 2).raw_varint(body.size()).raw(body);
    }
    ProtoWriter& message(std::uint32_t field, const ProtoWriter& inner) { return bytes(field, inner.str()); }
    ProtoWriter& fixed32(std::uint32_t field, float value) {
        key(field, 5);
        // Shifting writes the lowest byte first on hosts of either byte order: -1.5f is 0xBFC00000
        // and becomes 00 00 C0 BF.
        auto bits = std::bit_cast<std::uint32_t>(value);
        for (int k = 0; k < 4; ++k) out_ += static_cast<char>((bits >> (8 * k)) & 0xFF);
        return *this;
    }
    ProtoWriter& fixed64(std::uint32_t field, std::uint64_t value) {
        key(field, 1);
        for (int k = 0; k < 8; ++k) out_ += static_cast<char>((value >> (8 * k)) & 0xFF);
        return *this;
    }
    const std::string& str() const { return out_; }

private:
    std::string out_;
};

struct PieceSpec {
    std::string text;
    float score;
    std::uint32_t type = 1;
};

// A model file: the pieces, then trainer settings with the ids given (a
// negative value leaves the field out, byte fallback when asked), then
// normalizer flags when given.
inline std::string model_file(const std::vector<PieceSpec>& pieces, std::int64_t unk_id = -1, std::int64_t bos_id = -1,
                              std::int64_t eos_id = -1, std::int64_t pad_id = -1,
                              const ProtoWriter* normalizer = nullptr, bool byte_fallback = false) {
    ProtoWriter file;
    for (const auto& p : pieces) {
        ProtoWriter piece;
        piece.bytes(1, p.text).fixed32(2, p.score);
        // Type 1 is left out, so the reader has to supply it as the default.
        if (p.type != 1) piece.varint(3, p.type);
        file.message(1, piece);
    }
    ProtoWriter trainer;
    const std::int64_t ids[] = {unk_id, bos_id, eos_id, pad_id};
    // The order of ids fixes the fields: 40 unknown, 41 begin, 42 end, 43 padding. Zero is a valid
    // id and is written.
    for (std::uint32_t k = 0; k < 4; ++k)
        if (ids[k] >= 0) trainer.varint(40 + k, static_cast<std::uint64_t>(ids[k]));
    if (byte_fallback) trainer.varint(35, 1);
    file.message(2, trainer);
    if (normalizer) file.message(3, *normalizer);
    return file.str();
}

}  // namespace vantu::testing
