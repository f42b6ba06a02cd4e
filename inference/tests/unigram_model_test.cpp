/*
 * Tests reading SentencePiece model files from the bottom up: decoding varints and stepping over
 * fields in raw byte strings, then decoding whole models put together by ProtoWriter and
 * model_file, and last parsing a file on disk and encoding text with it. The decoder works on
 * bytes in memory, sentencepiece_from_model builds a tokenizer from its result, and
 * parse_sentencepiece_model starts from a path. Failures come back as error values and are
 * compared by their message text.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <unistd.h>

#include "unigram_proto_writer.hpp"
#include "vantu/inference/unigram_tokenizer.hpp"

namespace vantu {
namespace {

using testing::model_file;
using testing::ProtoWriter;

std::string error_text(const InferenceError& e) { return e.to_string(); }

TEST(UnigramWireFormatTest, Varints) {
    struct Case {
        std::string bytes;
        std::uint64_t value;
        std::size_t end;
    };
    // A byte holds seven bits, lowest group first: 0x96 0x01 gives 22 + (1 << 7) = 150. A byte
    // without the high bit ends the number, so 0x7f 0x05 stops after one byte and leaves the
    // second unread.
    const Case cases[] = {
        {std::string(1, '\0'), 0, 1},
        {"\x96\x01", 150, 2},
        {"\x7f\x05", 127, 1},
        {std::string(9, '\xff') + "\x01", std::numeric_limits<std::uint64_t>::max(), 10},
        // The tenth byte only brings bit 63.
        {std::string(9, '\xff') + "\x02", std::numeric_limits<std::uint64_t>::max() >> 1, 10},
    };
    for (const auto& c : cases) {
        std::size_t position = 0;
        auto value = decode_varint(c.bytes, position);
        ASSERT_TRUE(value) << error_text(value.error());
        EXPECT_EQ(*value, c.value);
        EXPECT_EQ(position, c.end);
    }
    // The first two inputs run out before a byte without the high bit. Ten bytes that carry it are
    // refused as too long, not as truncated.
    const std::pair<std::string, std::string> failures[] = {
        {"", "Tokenizer error: unexpected end of protobuf input"},
        {"\x80\x80", "Tokenizer error: unexpected end of protobuf input"},
        {std::string(10, '\x81'), "Tokenizer error: protobuf varint exceeds 64 bits"},
    };
    for (const auto& [bytes, text] : failures) {
        std::size_t position = 0;
        auto value = decode_varint(bytes, position);
        ASSERT_FALSE(value);
        EXPECT_EQ(error_text(value.error()), text);
    }
}

TEST(UnigramWireFormatTest, SkipFieldByWireType) {
    // skip_field starts at the value, after the key, and returns the position just past it; the
    // trailing x shows that it goes no further.
    EXPECT_EQ(skip_field("\x96\x01x", 0, 0).value(), 2u);
    EXPECT_EQ(skip_field("12345678x", 0, 1).value(), 8u);
    // The length byte 3 counts the body alone, so the result is 1 + 3 = 4. The literal is split
    // because a, b and c would otherwise be read as digits of the hex escape.
    EXPECT_EQ(skip_field("\x03"
                         "abcx",
                         0, 2)
                  .value(),
              4u);
    EXPECT_EQ(skip_field("x1234", 1, 5).value(), 5u);
    // With the x in front, the length ends at position 11, and adding it would wrap round to 10,
    // which lies inside the 11-byte input. A plain bounds check would pass, hence the separate
    // overflow error.
    const ProtoWriter huge = ProtoWriter().raw_varint(std::numeric_limits<std::uint64_t>::max());
    const std::tuple<std::string, std::size_t, std::uint32_t, std::string> failures[] = {
        {"1234567", 0, 1, "truncated protobuf fixed64 field"},
        {"123", 0, 5, "truncated protobuf fixed32 field"},
        {"\x05"
         "ab",
         0, 2, "truncated protobuf length-delimited field"},
        {"x" + huge.str(), 1, 2, "protobuf skip overflow"},
        {"", 0, 3, "unsupported protobuf wire type 3"},
        {"", 0, 4, "unsupported protobuf wire type 4"},
        {"", 0, 6, "unsupported protobuf wire type 6"},
        {"", 0, 7, "unsupported protobuf wire type 7"},
    };
    for (const auto& [bytes, position, wire_type, text] : failures) {
        auto next = skip_field(bytes, position, wire_type);
        ASSERT_FALSE(next) << text;
        EXPECT_EQ(error_text(next.error()), "Tokenizer error: " + text);
    }
}

TEST(UnigramModelFileTest, ReadsPiecesSettingsAndSkipsOtherFields) {
    ProtoWriter piece_a;
    // Fields 9 and 8 stand before the text and the score, so a wrong skip length would spoil what
    // is read after them.
    piece_a.fixed64(9, 7)
        .bytes(1,
               "\xE2\x96\x81"
               "a")
        .varint(8, 1)
        .fixed32(2, -1.5f)
        .varint(3, 4)
        .fixed32(7, 2.0f);
    ProtoWriter piece_b;  // no score, odd type: score 0, normal
    piece_b.bytes(1, "b").varint(3, 9);
    ProtoWriter piece_c;  // fields with unexpected wire types are skipped
    piece_c.bytes(1, "c").varint(2, 3).bytes(3, "x").key(1, 5).raw("abcd");
    ProtoWriter trainer;
    // Field 40 comes three times: 7, a string skipped for its wire type, then 2. The last number
    // counts, so unk_id is 2.
    trainer.varint(40, 7)
        .varint(41, 1)
        .bytes(40, "x")
        .varint(42, 2)
        .varint(43, 0xFFFFFFFFFFFFFFFFull)
        .varint(40, 2)
        .fixed64(44, 1);
    ProtoWriter normalizer;
    // Fields 4 and 5 come twice and the later value counts: 4 ends as 0, which is false, and 5
    // ends as 2, which is true like other nonzero values.
    normalizer.bytes(1, "nmt_nfkc").varint(3, 0).varint(4, 5).varint(5, 0).varint(4, 0).varint(5, 2);
    ProtoWriter file;
    // Pieces keep the order of their field 1 messages even with other messages in between; field 1
    // written as a varint adds no piece.
    file.message(1, piece_a)
        .varint(5, 1)
        .fixed32(6, 1.0f)
        .message(2, trainer)
        .fixed64(7, 3)
        .message(1, piece_b)
        .message(3, normalizer)
        .bytes(9, "other")
        .varint(1, 4)
        .message(1, piece_c);

    auto model = decode_sentencepiece_model(file.str());
    ASSERT_TRUE(model) << error_text(model.error());
    const std::vector<SentencePiece> expected = {
        {"\xE2\x96\x81"
         "a",
         -1.5f, SentencePieceType::UserDefined},
        {"b", 0.0f, SentencePieceType::Normal},
        {"c", 0.0f, SentencePieceType::Normal},
    };
    EXPECT_EQ(model->pieces, expected);
    EXPECT_EQ(model->unk_id, 2u);
    EXPECT_EQ(model->bos_id, 1u);
    EXPECT_EQ(model->eos_id, 2u);
    EXPECT_EQ(model->pad_id, 0xFFFFFFFFu);  // a setting of -1 keeps its low 32 bits
    EXPECT_FALSE(model->add_bos);
    EXPECT_FALSE(model->add_eos);
    EXPECT_FALSE(model->add_dummy_prefix);
    EXPECT_FALSE(model->remove_extra_whitespaces);
    EXPECT_TRUE(model->escape_whitespaces);
}

TEST(UnigramModelFileTest, UnknownIdFallsBackToUnkTypeThenUnkText) {
    auto unk_of = [](const std::vector<testing::PieceSpec>& pieces) {
        // model_file gets no unk_id here and leaves the field out, so the decoder has to find the
        // id among the pieces.
        return decode_sentencepiece_model(model_file(pieces)).value().unk_id;
    };
    // A piece of type 2 wins over the text at index 0, and the first of the two such pieces is
    // taken.
    EXPECT_EQ(unk_of({{"<unk>", 0}, {"<s>", 0, 3}, {"x", 0, 2}, {"y", 0, 2}}), 2u);
    // Without a piece of type 2 the exact text decides, even on a piece of type 3; the next case
    // shows that letter case matters.
    EXPECT_EQ(unk_of({{"x", 0}, {"<unk>", 0, 3}}), 1u);
    EXPECT_EQ(unk_of({{"x", 0}, {"<UNK>", 0}}), std::nullopt);

    // Decoding accepts a model without an unknown id; building the tokenizer from it is the step
    // that fails.
    auto missing = sentencepiece_from_model(decode_sentencepiece_model(model_file({{"x", 0}})).value());
    ASSERT_FALSE(missing);
    EXPECT_EQ(error_text(missing.error()), "Tokenizer error: SentencePiece model missing unk_id");
}

TEST(UnigramModelFileTest, MalformedFilesFail) {
    // The cut below drops the empty trainer message (2 bytes) and 6 of the last piece's 10 bytes,
    // so its length says 10 while 4 bytes are left.
    const std::string good = model_file({{"<unk>", 0, 2}, {"abc", -1}});
    const ProtoWriter huge_length = ProtoWriter().key(1, 2).raw_varint(std::numeric_limits<std::uint64_t>::max());
    // 0xC3 opens a two-byte UTF-8 sequence that the text ends without completing.
    const ProtoWriter bad_utf8 = ProtoWriter().message(1, ProtoWriter().bytes(1, "a\xC3"));
    const std::pair<std::string, std::string> cases[] = {
        {good.substr(0, good.size() - 8), "truncated protobuf length-delimited field"},
        {ProtoWriter().message(1, ProtoWriter().bytes(1, "x").key(2, 5).raw("ab")).str(),
         "truncated protobuf fixed32 field"},
        {huge_length.str(), "protobuf length overflow"},
        {ProtoWriter().key(12, 3).str(), "unsupported protobuf wire type 3"},
        {ProtoWriter().message(2, ProtoWriter().key(40, 7)).str(), "unsupported protobuf wire type 7"},
        {ProtoWriter().message(1, ProtoWriter().key(1, 0)).str(), "unexpected end of protobuf input"},
    };
    for (const auto& [bytes, text] : cases) {
        auto model = decode_sentencepiece_model(bytes);
        ASSERT_FALSE(model) << text;
        EXPECT_EQ(error_text(model.error()), "Tokenizer error: " + text);
    }
    auto utf8 = decode_sentencepiece_model(bad_utf8.str());
    ASSERT_FALSE(utf8);
    EXPECT_TRUE(error_text(utf8.error()).starts_with("Tokenizer error: invalid SentencePiece piece UTF-8: "))
        << error_text(utf8.error());
}

TEST(UnigramModelFileTest, ReadsTheFileFromDisk) {
    const auto dir = std::filesystem::temp_directory_path() / ("vantu-unigram-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = dir / "tokenizer.model";
    {
        // The inner scope closes the stream, so the bytes are flushed before the parser opens the
        // file.
        std::ofstream out(path, std::ios::binary);
        out << model_file({{"<unk>", 0, 2}, {"\xE2\x96\x81hi", -1}}, 0);
    }
    auto tokenizer = parse_sentencepiece_model(path);
    ASSERT_TRUE(tokenizer) << error_text(tokenizer.error());
    EXPECT_EQ((*tokenizer)->vocab_size(), 2u);
    EXPECT_EQ((*tokenizer)->max_seq_len(), 4096u);
    // The file has no normalizer message, and the defaults put the word marker before hi, so the
    // text matches piece 1 whole.
    EXPECT_EQ(sentencepiece_encode(**tokenizer, "hi"), (std::vector<std::uint32_t>{1}));

    auto missing = parse_sentencepiece_model(dir / "absent.model");
    ASSERT_FALSE(missing);
    EXPECT_EQ(error_text(missing.error()),
              "Tokenizer error: failed to read " + (dir / "absent.model").string() + ": No such file or directory");
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vantu
