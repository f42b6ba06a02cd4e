// Reader of serialized Unigram model files (Protocol Buffers wire format).
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>

#include "vantu/inference/unigram_tokenizer.hpp"
#include "vantu/types/text.hpp"

namespace vantu {

namespace {

// These are the wire types the reader can step over; values 3 and 4, the group markers, end in an
// error in skip_field.
constexpr std::uint32_t kVarint = 0;
constexpr std::uint32_t kFixed64 = 1;
constexpr std::uint32_t kLengthDelimited = 2;
constexpr std::uint32_t kFixed32 = 5;

std::unexpected<InferenceError> model_file_fail(std::string message) {
    return std::unexpected(InferenceError::tokenizer(std::move(message)));
}

// Compares without adding, since the sum itself could wrap. With a 64-bit size_t, position 10 and
// length 2^64 - 5 would add up to 5 and pass a plain bounds check.
bool would_overflow(std::size_t position, std::uint64_t length) {
    return length > std::numeric_limits<std::size_t>::max() - position;
}

struct FieldKey {
    std::uint32_t number;
    std::uint32_t wire_type;
};

// A key is a varint with the wire type in its low three bits and the field number above them: byte
// 0x0A is field 1 with type 2, and 0x15 is field 2 with type 5.
std::expected<FieldKey, InferenceError> read_key(std::string_view bytes, std::size_t& position) {
    auto key = decode_varint(bytes, position);
    if (!key) return std::unexpected(key.error());
    return FieldKey{static_cast<std::uint32_t>(*key) >> 3, static_cast<std::uint32_t>(*key & 7)};
}

// Body of a length-delimited field that is read, not skipped.
std::expected<std::string_view, InferenceError> read_bytes(std::string_view bytes, std::size_t& position) {
    auto length = decode_varint(bytes, position);
    if (!length) return std::unexpected(length.error());
    if (would_overflow(position, *length)) return model_file_fail("protobuf length overflow");
    if (position + *length > bytes.size()) return model_file_fail("truncated protobuf length-delimited field");
    // The body is a view into `bytes`, not a copy, so the buffer must outlive it; callers copy
    // what they keep.
    std::string_view body = bytes.substr(position, static_cast<std::size_t>(*length));
    position += body.size();
    return body;
}

// Lets skip_field work on the caller's position, which moves only on success.
std::expected<void, InferenceError> skip(std::string_view bytes, std::size_t& position, std::uint32_t wire_type) {
    auto next = skip_field(bytes, position, wire_type);
    if (!next) return std::unexpected(next.error());
    position = *next;
    return {};
}

// Why piece text is not UTF-8.
std::string model_file_utf8_fault(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        // U+FFFD can also be a genuine character in the text, so the bytes just consumed are
        // checked again before they are called invalid.
        if (decode_utf8(text, pos) == 0xFFFD && !is_valid_utf8(text.substr(start, pos - start)))
            return "invalid byte sequence at offset " + std::to_string(start);
    }
    return "invalid byte sequence";
}

// Stored values 1 to 6 are cast directly, so the enumerators must keep the numbers used in the
// file. Any other value, such as 0 or 9, becomes Normal.
SentencePieceType piece_type(std::uint64_t stored) {
    const auto value = static_cast<std::uint32_t>(stored);
    if (value >= 1 && value <= 6) return static_cast<SentencePieceType>(value);
    return SentencePieceType::Normal;
}

// Reads one vocabulary entry. Fields may come in any order, a repeated field overwrites the
// earlier value, and an absent one leaves the SentencePiece default. A known field number with an
// unexpected wire type is skipped like an unknown field.
std::expected<SentencePiece, InferenceError> read_piece(std::string_view bytes) {
    SentencePiece piece;
    std::size_t position = 0;
    while (position < bytes.size()) {
        auto key = read_key(bytes, position);
        if (!key) return std::unexpected(key.error());
        if (key->number == 1 && key->wire_type == kLengthDelimited) {
            auto text = read_bytes(bytes, position);
            if (!text) return std::unexpected(text.error());
            if (!is_valid_utf8(*text))
                return model_file_fail("invalid SentencePiece piece UTF-8: " + model_file_utf8_fault(*text));
            piece.text.assign(*text);
        } else if (key->number == 2 && key->wire_type == kFixed32) {
            if (bytes.size() - position < 4) return model_file_fail("truncated protobuf fixed32 field");
            std::uint32_t raw = 0;
            // The float is stored little-endian; building it from the last byte down works on any
            // host. Bytes 00 00 80 BF give 0xBF800000, which is -1.0.
            for (int k = 3; k >= 0; --k) raw = (raw << 8) | static_cast<unsigned char>(bytes[position + k]);
            piece.score = std::bit_cast<float>(raw);
            position += 4;
        } else if (key->number == 3 && key->wire_type == kVarint) {
            auto value = decode_varint(bytes, position);
            if (!value) return std::unexpected(value.error());
            piece.type = piece_type(*value);
        } else if (auto skipped = skip(bytes, position, key->wire_type); !skipped) {
            return std::unexpected(skipped.error());
        }
    }
    return piece;
}

// A settings message whose interesting fields are varints: `apply` gets
// every varint field; fields of other wire types are skipped.
template <class Apply>
std::expected<void, InferenceError> read_settings(std::string_view bytes, Apply apply) {
    std::size_t position = 0;
    while (position < bytes.size()) {
        auto key = read_key(bytes, position);
        if (!key) return std::unexpected(key.error());
        if (key->wire_type == kVarint) {
            auto value = decode_varint(bytes, position);
            if (!value) return std::unexpected(value.error());
            // The value has to be decoded even for a field nobody wants, because that is how its
            // end is found; `apply` ignores numbers it doesn't know.
            apply(key->number, *value);
        } else if (auto skipped = skip(bytes, position, key->wire_type); !skipped) {
            return skipped;
        }
    }
    return {};
}

// Trainer settings: the model type (1 is Unigram), byte fallback and the
// special ids.
std::expected<void, InferenceError> read_trainer(std::string_view bytes, SentencePieceModel& model,
                                                 std::uint64_t& model_type) {
    return read_settings(bytes, [&](std::uint32_t number, std::uint64_t value) {
        // Keeps the low 32 bits. Protocol Buffers writes a negative int32 sign-extended to 64
        // bits, so a stored -1 arrives as 2^64 - 1 and becomes 4294967295; the id then counts as
        // set, not as missing.
        const auto id = static_cast<std::uint32_t>(value);
        switch (number) {
            // Left at full width and handed back to decode_sentencepiece_model, which checks it
            // once the whole file has been read.
            case 3: model_type = value; break;
            case 35: model.byte_fallback = value != 0; break;
            case 40: model.unk_id = id; break;
            case 41: model.bos_id = id; break;
            case 42: model.eos_id = id; break;
            case 43: model.pad_id = id; break;
            default: break;
        }
    });
}

// Normalizer settings: the precompiled character map and the text
// preparation flags.
std::expected<void, InferenceError> read_normalizer(std::string_view bytes, SentencePieceModel& model) {
    // Has its own loop because read_settings skips length-delimited fields, and the character map
    // is one.
    std::size_t position = 0;
    while (position < bytes.size()) {
        auto key = read_key(bytes, position);
        if (!key) return std::unexpected(key.error());
        if (key->number == 2 && key->wire_type == kLengthDelimited) {
            auto blob = read_bytes(bytes, position);
            if (!blob) return std::unexpected(blob.error());
            model.precompiled_charsmap.assign(*blob);
        } else if (key->wire_type == kVarint) {
            auto value = decode_varint(bytes, position);
            if (!value) return std::unexpected(value.error());
            switch (key->number) {
                // A flag absent from the file keeps the default that SentencePieceModel gives it.
                case 3: model.add_dummy_prefix = *value != 0; break;
                case 4: model.remove_extra_whitespaces = *value != 0; break;
                case 5: model.escape_whitespaces = *value != 0; break;
                default: break;
            }
        } else if (auto skipped = skip(bytes, position, key->wire_type); !skipped) {
            return skipped;
        }
    }
    return {};
}

}  // namespace

// Reads seven bits per byte, lowest group first, until a byte without the top bit. Bytes AC 02
// give 44 + (2 << 7) = 300. `position` ends just past the last byte read, and on failure it may
// have moved too.
std::expected<std::uint64_t, InferenceError> decode_varint(std::string_view bytes, std::size_t& position) {
    std::uint64_t value = 0;
    for (int group = 0; group < 10; ++group) {
        if (position >= bytes.size()) return model_file_fail("unexpected end of protobuf input");
        const auto byte = static_cast<unsigned char>(bytes[position++]);
        // Nine groups fill 63 bits, so the tenth byte can supply only bit 63. A continuation bit
        // here is an error, and the byte's other bits are dropped.
        if (group == 9) {
            if (byte & 0x80) return model_file_fail("protobuf varint exceeds 64 bits");
            return value | (static_cast<std::uint64_t>(byte & 1) << 63);
        }
        value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * group);
        if (!(byte & 0x80)) return value;
    }
    return value;  // not reached: the tenth group always returns
}

// Returns the position just after the field's value. It works on its own copy of `position`, so a
// failure leaves the caller's untouched.
std::expected<std::size_t, InferenceError> skip_field(std::string_view bytes, std::size_t position,
                                                      std::uint32_t wire_type) {
    std::uint64_t length = 0;
    const char* truncated = nullptr;
    switch (wire_type) {
        case kVarint: {
            // A varint carries no length, so decoding it is the way to find its end.
            auto value = decode_varint(bytes, position);
            if (!value) return std::unexpected(value.error());
            return position;
        }
        case kFixed64: length = 8, truncated = "truncated protobuf fixed64 field"; break;
        case kLengthDelimited: {
            auto value = decode_varint(bytes, position);
            if (!value) return std::unexpected(value.error());
            length = *value, truncated = "truncated protobuf length-delimited field";
            break;
        }
        case kFixed32: length = 4, truncated = "truncated protobuf fixed32 field"; break;
        default: return model_file_fail("unsupported protobuf wire type " + std::to_string(wire_type));
    }
    // Has to come before the sum on the next line, which could otherwise wrap around and look like
    // a position inside the input.
    if (would_overflow(position, length)) return model_file_fail("protobuf skip overflow");
    if (position + length > bytes.size()) return model_file_fail(truncated);
    return position + static_cast<std::size_t>(length);
}

// Walks the top-level fields: 1 is a piece, 2 the trainer settings, 3 the normalizer settings;
// others are skipped. Pieces are appended in file order, and their index is their token id.
std::expected<SentencePieceModel, InferenceError> decode_sentencepiece_model(std::string_view bytes) {
    SentencePieceModel model;
    // Starts as Unigram, so a file that never states its model type is accepted.
    std::uint64_t model_type = 1;
    std::size_t position = 0;
    while (position < bytes.size()) {
        auto key = read_key(bytes, position);
        if (!key) return std::unexpected(key.error());
        if (key->wire_type == kLengthDelimited && key->number >= 1 && key->number <= 3) {
            auto body = read_bytes(bytes, position);
            if (!body) return std::unexpected(body.error());
            if (key->number == 1) {
                auto piece = read_piece(*body);
                if (!piece) return std::unexpected(piece.error());
                model.pieces.push_back(std::move(*piece));
            } else if (auto read =
                           key->number == 2 ? read_trainer(*body, model, model_type) : read_normalizer(*body, model);
                       !read) {
                return std::unexpected(read.error());
            }
        } else if (auto skipped = skip(bytes, position, key->wire_type); !skipped) {
            return std::unexpected(skipped.error());
        }
    }
    // Checked after the loop because the trainer settings may follow the pieces in the file.
    if (model_type != 1) {
        return model_file_fail("unsupported SentencePiece model type " + std::to_string(model_type) +
                               " (only Unigram, 1)");
    }
    // An id from the trainer settings wins. Otherwise the first piece of type Unknown is taken,
    // then the first whose text is "<unk>"; the second loop doesn't run if the first found one.
    // With no match unk_id stays empty.
    if (!model.unk_id) {
        for (std::size_t id = 0; id < model.pieces.size() && !model.unk_id; ++id)
            if (model.pieces[id].type == SentencePieceType::Unknown) model.unk_id = static_cast<std::uint32_t>(id);
        for (std::size_t id = 0; id < model.pieces.size() && !model.unk_id; ++id)
            if (model.pieces[id].text == "<unk>") model.unk_id = static_cast<std::uint32_t>(id);
    }
    return model;
}

std::expected<SentencePieceTokenizerPtr, InferenceError> parse_sentencepiece_model(const std::filesystem::path& path) {
    auto failed = [&](int code) {
        return model_file_fail("failed to read " + path.string() + ": " + std::generic_category().message(code));
    };
    // The smart pointer closes the file on each return below, and doesn't call fclose when fopen
    // gave null.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return failed(errno);
    std::string bytes;
    char buffer[1 << 16];
    for (;;) {
        const std::size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
        bytes.append(buffer, got);
        // A short read means either the end of the file or an error, and ferror tells them apart.
        // A file of exactly 65536 bytes takes a second read that returns 0.
        if (got < sizeof buffer) {
            // errno may still be zero after a failed read; EIO then keeps the message from
            // reporting success.
            if (std::ferror(file.get())) return failed(errno ? errno : EIO);
            break;
        }
    }
    auto model = decode_sentencepiece_model(bytes);
    if (!model) return std::unexpected(model.error());
    return sentencepiece_from_model(std::move(*model));
}

}  // namespace vantu
