#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "unigram_proto_writer.hpp"
#include "vantu/inference/unigram_tokenizer.hpp"
#include "vantu/types/log.hpp"

namespace vantu {
namespace {

using Ids = std::vector<std::uint32_t>;
using testing::PieceSpec;

const std::string kMark = "\xE2\x96\x81";  // U+2581

SentencePieceTokenizerPtr from_pieces(const std::vector<PieceSpec>& pieces, std::int64_t unk_id = 0) {
    auto model = decode_sentencepiece_model(testing::model_file(pieces, unk_id));
    EXPECT_TRUE(model);
    auto tokenizer = sentencepiece_from_model(std::move(*model));
    EXPECT_TRUE(tokenizer);
    return *tokenizer;
}

// Collects warning lines of the tokenizer while alive.
class UnigramLogCapture {
public:
    UnigramLogCapture() {
        set_log_sink([this](std::string_view line) { lines.emplace_back(line); });
    }
    ~UnigramLogCapture() { set_log_sink({}); }
    std::vector<std::string> lines;
};

// Without a character map only the space is white space; runs of it are
// folded as the flags say.
TEST(UnigramNormalizeTest, MarksWordBoundaries) {
    struct Case {
        std::string text;
        bool dummy, remove, escape;
        std::string normalized;
    };
    const Case cases[] = {
        {"Hello world", true, true, true, kMark + "Hello" + kMark + "world"},
        {"  Hello   world  ", true, true, true, kMark + "Hello" + kMark + "world"},
        {"a  b", true, false, true, kMark + "a" + kMark + kMark + "b"},
        {"a b", true, true, false, " a b"},
        {"a\t\xE3\x80\x80"
         "b",
         true, true, true, kMark + "a\t\xE3\x80\x80" + "b"},
        {"   ", true, true, true, ""},
        {"   ", true, true, false, ""},
        {"a b ", false, true, true, "a" + kMark + "b"},
        {kMark + "x", false, true, true, kMark + "x"},  // a marker in the text stays a plain character
        {"A\xFF"
         "b",
         false, true, true,
         "A\xEF\xBF\xBD"
         "b"},  // malformed input reads as U+FFFD
    };
    for (const auto& c : cases) {
        testing::ProtoWriter normalizer;
        normalizer.varint(3, c.dummy).varint(4, c.remove).varint(5, c.escape);
        auto model = decode_sentencepiece_model(testing::model_file({{"<unk>", 0, 2}}, 0, -1, -1, -1, &normalizer));
        ASSERT_TRUE(model);
        EXPECT_EQ(sentencepiece_from_model(std::move(*model)).value()->normalize(c.text), c.normalized) << c.text;
    }
}

TEST(UnigramEncodeTest, ChoosesTheBestScoringSegmentation) {
    // «▁a» (-1) beats «▁» + «a» (-4).
    auto t = from_pieces({{"<unk>", 0, 2}, {kMark + "a", -1}, {kMark, -2}, {"a", -2}});
    EXPECT_EQ(sentencepiece_encode(*t, "a"), (Ids{1}));
    EXPECT_EQ(sentencepiece_encode(*t, "a a"), (Ids{1, 1}));
    // Equal totals keep the edge that starts earliest: the single long piece.
    auto tie = from_pieces({{"<unk>", 0, 2}, {kMark + "ab", -3}, {kMark + "a", -1}, {"b", -2}});
    EXPECT_EQ(sentencepiece_encode(*tie, "ab"), (Ids{1}));
    // A cheaper split wins over a long piece.
    auto split = from_pieces({{"<unk>", 0, 2}, {kMark + "ab", -3.5f}, {kMark + "a", -1}, {"b", -2}});
    EXPECT_EQ(sentencepiece_encode(*split, "ab"), (Ids{2, 3}));
}

// Highest total over every split of `text` into pieces of `scores`
// (exhaustive; -infinity when there is none).
float best_total(std::string_view text, const std::map<std::string, float, std::less<>>& scores) {
    if (text.empty()) return 0.0f;
    float best = -std::numeric_limits<float>::infinity();
    for (std::size_t cut = 1; cut <= text.size(); ++cut) {
        const auto it = scores.find(text.substr(text.size() - cut));
        if (it == scores.end()) continue;
        best = std::max(best, best_total(text.substr(0, text.size() - cut), scores) + it->second);
    }
    return best;
}

TEST(UnigramEncodeTest, SegmentationTotalMatchesExhaustiveSearch) {
    std::mt19937 random(7);
    const std::string letters = "ab_";  // '_' stands for the marker here
    auto word = [&](std::size_t max_length) {
        std::string w;
        for (std::size_t k = 1 + random() % max_length; k > 0; --k) w += letters[random() % letters.size()];
        return w;
    };
    auto marked = [](std::string w) {
        for (std::size_t at; (at = w.find('_')) != std::string::npos;) w.replace(at, 1, kMark);
        return w;
    };
    for (int round = 0; round < 100; ++round) {
        std::string text = word(10);
        // Markers at the end are removed with trailing white space.
        while (!text.empty() && text.back() == '_') text.pop_back();
        if (text.empty()) continue;
        const std::string prepared = "_" + text;
        // Pieces: single characters and random stretches of the text.
        std::map<std::string, float, std::less<>> scores = {{kMark, -4}, {"a", -4}, {"b", -4}};
        for (int k = 0; k < 8; ++k) {
            const std::size_t from = random() % prepared.size();
            const std::size_t length = 1 + random() % std::min<std::size_t>(5, prepared.size() - from);
            scores[marked(prepared.substr(from, length))] = -static_cast<float>(1 + random() % 40) / 8.0f;
        }
        std::vector<PieceSpec> pieces = {{"<unk>", 0, 2}};
        for (const auto& [piece, score] : scores) pieces.push_back({piece, score});
        auto t = from_pieces(pieces);
        float total = 0.0f;
        std::string joined;
        for (std::uint32_t id : sentencepiece_encode(*t, marked(text))) {
            total += pieces[id].score;
            joined += pieces[id].text;
        }
        EXPECT_EQ(joined, marked(prepared)) << text;
        EXPECT_EQ(total, best_total(marked(prepared), scores)) << text;
    }
}

TEST(UnigramEncodeTest, UncoveredCharactersAreOneUnknownPerRunOrBytes) {
    const std::vector<PieceSpec> base = {{"<unk>", 0, 2},   {kMark, -1},       {"x", -2},        {"<s>", 0, 3},
                                         {"<0xE2>", -5, 6}, {"<0x82>", -5, 6}, {"<0xac>", -5, 6}};
    auto plain = from_pieces(base);
    EXPECT_EQ(sentencepiece_encode(*plain,
                                   "x\xE2\x82\xAC"
                                   "x"),
              (Ids{1, 2, 0, 2}));  // € is unknown
    // A run of unknown characters is one unknown id; control pieces are
    // never matched in text.
    EXPECT_EQ(sentencepiece_encode(*plain, "\xE6\x97\xA5\xE6\x9C\xAC"), (Ids{1, 0}));
    EXPECT_EQ(sentencepiece_encode(*plain, "<s>"), (Ids{1, 0}));

    // With byte fallback an unknown character becomes its byte pieces
    // (hexadecimal digits in either case); a byte without a piece is unknown.
    auto model = decode_sentencepiece_model(testing::model_file(base, 0, -1, -1, -1, nullptr, true));
    auto bytes = sentencepiece_from_model(std::move(*model)).value();
    EXPECT_EQ(sentencepiece_encode(*bytes, "x\xE2\x82\xAC"), (Ids{1, 2, 4, 5, 6}));
    EXPECT_EQ(sentencepiece_encode(*bytes, "\xE2\x82\xA8"), (Ids{1, 4, 5, 0}));
}

TEST(UnigramEncodeTest, UnknownEdgeScoresTenBelowTheLowestPiece) {
    // «q» alone is no piece. The lowest score is -20 («w»), so its unknown edge
    // costs -30 and the route «▁» + unknown + «z» totals 15 - 30 - 1 = -16.
    auto longer = [](float score) {
        return from_pieces({{"<unk>", 0, 2}, {kMark, 15}, {"z", -1}, {kMark + "qz", score}, {"w", -20}});
    };
    EXPECT_EQ(sentencepiece_encode(*longer(-15.5f), "qz"), (Ids{3}));
    EXPECT_EQ(sentencepiece_encode(*longer(-16.5f), "qz"), (Ids{1, 0, 2}));
}

TEST(UnigramEncodeTest, EmptyAndWhiteSpaceTexts) {
    auto t = from_pieces({{"<unk>", 0, 2}, {kMark, -1}});
    EXPECT_EQ(sentencepiece_encode(*t, ""), Ids{});
    EXPECT_EQ(sentencepiece_encode(*t, "   "), Ids{});

    testing::ProtoWriter normalizer;
    normalizer.varint(5, 0);  // escape_whitespaces off
    auto model =
        decode_sentencepiece_model(testing::model_file({{"<unk>", 0, 2}, {kMark, -1}}, 0, -1, -1, -1, &normalizer));
    auto spaced = sentencepiece_from_model(std::move(*model)).value();
    EXPECT_EQ(sentencepiece_encode(*spaced, "  "), Ids{});
}

TEST(UnigramEncodeTest, RepeatedTextsGiveTheSameIds) {
    auto t = from_pieces({{"<unk>", 0, 2}, {kMark + "a", -1}, {"b", -2}, {kMark, -3}});
    const Ids first = sentencepiece_encode(*t, "ab ab");
    EXPECT_EQ(first, (Ids{1, 2, 1, 2}));
    EXPECT_EQ(sentencepiece_encode(*t, "ab  ab "), first);
    EXPECT_EQ(sentencepiece_encode(*t->with_max_seq_len(3), "ab ab"), (Ids{1, 2, 1}));
}

SentencePieceTokenizerPtr framed(bool add_bos, bool add_eos, std::optional<std::uint32_t> eos,
                                 std::size_t max_seq_len) {
    SentencePieceModel model;
    model.pieces = {{"<unk>", 0, SentencePieceType::Unknown},
                    {"<s>", 0, SentencePieceType::Control},
                    {"</s>", 0, SentencePieceType::Control},
                    {kMark, -1},
                    {"x", -1}};
    model.unk_id = 0;
    model.bos_id = 1;
    model.eos_id = eos;
    model.add_bos = add_bos;
    model.add_eos = add_eos;
    return sentencepiece_from_model(std::move(model)).value()->with_max_seq_len(max_seq_len);
}

TEST(UnigramEncodeTest, BeginningAndEndTokensAndTheCut) {
    UnigramLogCapture log;
    // Ten pieces, framed, cut to four: the end token stays last.
    EXPECT_EQ(sentencepiece_encode(*framed(true, true, 2, 4), "xxxxxxxxx"), (Ids{1, 3, 4, 2}));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_NE(log.lines[0].find("quarvel_inference::tokenizer::sentencepiece: truncating SentencePiece tokenized input "
                                "to preserve EOS within max_seq_len original_len=12 max_seq_len=4"),
              std::string::npos)
        << log.lines[0];
    // Room for everything: no warning.
    EXPECT_EQ(sentencepiece_encode(*framed(true, true, 2, 5), "xx"), (Ids{1, 3, 4, 4, 2}));
    EXPECT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(sentencepiece_encode(*framed(true, true, 2, 0), "x"), Ids{});
    EXPECT_EQ(sentencepiece_encode(*framed(false, true, 2, 1), "x"), Ids{2});

    // An end token is asked for but unknown: the plain cut.
    log.lines.clear();
    EXPECT_EQ(sentencepiece_encode(*framed(false, true, std::nullopt, 3), "xxxx"), (Ids{3, 4, 4}));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_NE(log.lines[0].find("truncating SentencePiece tokenized input to max_seq_len original_len=5 max_seq_len=3"),
              std::string::npos)
        << log.lines[0];
    log.lines.clear();
    EXPECT_EQ(sentencepiece_encode(*framed(false, false, 2, 2), "x"), (Ids{3, 4}));
    EXPECT_TRUE(log.lines.empty());
}

TEST(UnigramEncodeTest, InterfaceOperations) {
    auto t = framed(false, false, 2, 6);  // pad id falls back to unk_id 0
    const TokenizedInput one = t->tokenize("xx");
    EXPECT_EQ(one.input_ids, (Ids{3, 4, 4, 0, 0, 0}));
    EXPECT_EQ(one.attention_mask, (Ids{1, 1, 1, 0, 0, 0}));
    EXPECT_EQ(one.real_length, 3u);

    EXPECT_TRUE(t->tokenize_batch({}).empty());
    const std::vector<std::string> texts = {"x", "xxx", ""};
    const auto batch = t->tokenize_batch(texts);
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_EQ(batch[0].input_ids, (Ids{3, 4, 0, 0}));
    EXPECT_EQ(batch[1].input_ids, (Ids{3, 4, 4, 4}));
    EXPECT_EQ(batch[2].real_length, 0u);
    EXPECT_EQ(batch[2].input_ids.size(), 4u);

    EXPECT_FALSE(t->supports_pairs());
    auto pair = t->try_tokenize_pair("x", "x");
    ASSERT_FALSE(pair);
    EXPECT_EQ(pair.error().to_string(), "Tokenizer error: tokenize_pair is not implemented for this tokenizer");
    const std::uint32_t ids[] = {3, 4};
    EXPECT_EQ(t->decode(ids), std::nullopt);
}

}  // namespace
}  // namespace vantu
