/*
 * Checks the safetensors parser by writing small files byte by byte, parsing them back and
 * comparing values, shapes and exact error texts. The fixture's helpers put each input into its
 * own file; tests of valid input go through parse_ok, and tests of bad input mostly through
 * failure, which returns the bare message. The first tests cover element conversion and how
 * converted data is kept and shared, the middle ones the header table, framing, syntax and entry
 * checks, and the last one the typed vector and matrix loaders. Many expected messages contain
 * byte positions, so editing a header string can mean recounting them.
 */
#include "vantu/inference/safetensors.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <set>
#include <thread>

#include "weights_test_files.hpp"

namespace vantu {
namespace {

using weights_test::build_file;
using weights_test::f32_bytes;
using weights_test::f32_tensor;
using weights_test::framed;
using weights_test::TempDir;
using weights_test::u16_bytes;
using weights_test::u64_le;
using weights_test::write_bytes;

class SafetensorsTest : public ::testing::Test {
protected:
    std::expected<SafetensorsFile, InferenceError> parse_bytes(std::string_view bytes) {
        // The counter gives each input a new file name, so a file parsed earlier in the same test,
        // which may still be mapped, isn't overwritten.
        const auto path = dir_ / ("f" + std::to_string(next_++) + ".safetensors");
        write_bytes(path, bytes);
        return parse_safetensors(path);
    }

    SafetensorsFile parse_ok(std::string_view bytes) {
        auto file = parse_bytes(bytes);
        // ASSERT_ macros only work in functions that return void, so the parse error is recorded
        // with ADD_FAILURE here.
        if (!file) ADD_FAILURE() << file.error().to_string();
        return std::move(*file);
    }

    // The message of the InvalidSafetensors failure, or a note that it passed.
    std::string failure(std::string_view bytes) {
        auto file = parse_bytes(bytes);
        if (file) return "<parsed>";
        // This is the message alone, without the "Invalid safetensors file: " prefix that
        // to_string() puts before it.
        const auto* invalid = std::get_if<InferenceError::InvalidSafetensors>(&file.error().value);
        if (!invalid) return "<other error: " + file.error().to_string() + ">";
        return invalid->message;
    }

    // GoogleTest builds a new fixture for each test, so the directory and the numbering start
    // afresh every time.
    TempDir dir_;
    int next_ = 0;
};

// Comparing bit patterns tells -0.0 from 0.0, which == treats as equal, and lets a NaN be
// compared, which == finds unequal even to itself.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

TEST_F(SafetensorsTest, ReadsEveryElementType) {
    const auto bytes = build_file({
        {"f32", "F32", {2, 2}, f32_bytes({1.0f, -2.5f, 3.0f, 1e-30f})},
        {"f16", "F16", {8}, u16_bytes({0x3C00, 0x0001, 0x7C00, 0xFC00, 0x8000, 0x0400, 0x3555, 0x7E01})},
        {"bf16", "BF16", {3}, u16_bytes({0x3F80, 0xC000, 0x0001})},
    });
    const auto file = parse_ok(bytes);
    EXPECT_EQ(file.tensor_count(), 3u);
    // Reading F32 in place depends on this: the data section has to start on a 4-byte boundary.
    EXPECT_EQ(file.data_start() % 4, 0u);

    const auto f32 = file.tensor_float("f32");
    ASSERT_TRUE(f32);
    EXPECT_EQ(std::vector<float>(f32->data.begin(), f32->data.end()), (std::vector<float>{1.0f, -2.5f, 3.0f, 1e-30f}));
    EXPECT_EQ(std::vector<std::uint64_t>(f32->shape.begin(), f32->shape.end()), (std::vector<std::uint64_t>{2, 2}));
    // Looked up after tensor_float has run, so a copy made by that call would show here.
    EXPECT_EQ(file.find("f32")->converted, nullptr) << "aligned F32 is read in place";

    const auto f16 = file.tensor_float("f16");
    ASSERT_TRUE(f16);
    ASSERT_EQ(f16->data.size(), 8u);
    EXPECT_EQ(f16->data[0], 1.0f);
    EXPECT_EQ(f16->data[1], std::ldexp(1.0f, -24));  // smallest subnormal half
    EXPECT_EQ(f16->data[2], std::numeric_limits<float>::infinity());
    EXPECT_EQ(f16->data[3], -std::numeric_limits<float>::infinity());
    EXPECT_EQ(bits(f16->data[4]), 0x80000000u);  // negative zero
    // 0x0400 is the smallest normal half, next to the subnormal case above, so both sides of that
    // boundary are covered.
    EXPECT_EQ(f16->data[5], std::ldexp(1.0f, -14));
    // 0x3555 has exponent 13 - 15 = -2 and fraction 341, so the value is (1 + 341/1024) / 4 =
    // 0.333251953125, exact in a float.
    EXPECT_EQ(f16->data[6], 0.333251953125f);
    // The half's fraction 0x201 shifted left by 13 is 0x402000, and with the all-ones exponent
    // 0x7F800000 that makes 0x7FC02000.
    EXPECT_EQ(bits(f16->data[7]), 0x7FC02000u);  // NaN payload moves to the top of the fraction

    const auto bf16 = file.tensor_float("bf16");
    ASSERT_TRUE(bf16);
    ASSERT_EQ(bf16->data.size(), 3u);
    EXPECT_EQ(bf16->data[0], 1.0f);
    EXPECT_EQ(bf16->data[1], -2.0f);
    // BF16 is the upper half of a float, so 0x0001 becomes 0x00010000, a subnormal that has to
    // survive and not be flushed to zero.
    EXPECT_EQ(bits(bf16->data[2]), 0x00010000u);
}

TEST_F(SafetensorsTest, UnalignedF32IsCopiedOnce) {
    const auto file = parse_ok(build_file({{"w", "F32", {3}, f32_bytes({0.5f, 1.5f, -7.0f})}}, /*aligned=*/false));
    // The data begins one byte past a 4-byte boundary, so these floats can't be viewed where they
    // lie.
    EXPECT_EQ(file.data_start() % 4, 1u);
    const auto first = file.tensor_float("w");
    ASSERT_TRUE(first);
    EXPECT_EQ(std::vector<float>(first->data.begin(), first->data.end()), (std::vector<float>{0.5f, 1.5f, -7.0f}));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first->data.data()) % alignof(float), 0u);
    // The view points into the tensor's own converted buffer, so it is valid only as long as the
    // file object keeps that buffer.
    EXPECT_EQ(first->data.data(), file.find("w")->converted.get());
    // A second request returns the same address, which shows that the copy is kept and not made
    // again.
    EXPECT_EQ(file.tensor_float("w")->data.data(), first->data.data());
}

TEST_F(SafetensorsTest, ConcurrentViewsShareOneConversion) {
    // 4096 values fill the 64×64 shape exactly. F16 can't be read in place, so the threads below
    // all need the conversion.
    std::vector<std::uint16_t> halves(4096, 0x4000);  // 2.0
    const auto file = parse_ok(build_file({{"h", "F16", {64, 64}, u16_bytes(halves)}}));
    std::vector<const float*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // `seen` has its full size before the first thread starts and each thread writes only its
        // own element, so no lock is needed. `i` is captured by value because the loop goes on
        // changing it.
        threads.emplace_back([&, i] { seen[i] = file.tensor_float("h")->data.data(); });
    }
    for (auto& t : threads) t.join();
    // A set with one element means that all eight threads were given the same buffer, whichever
    // came first.
    EXPECT_EQ(std::set<const float*>(seen.begin(), seen.end()).size(), 1u);
    EXPECT_EQ(seen[0], file.find("h")->converted.get());
    EXPECT_EQ(file.tensor_float("h")->data[4095], 2.0f);
}

TEST_F(SafetensorsTest, TableContents) {
    // Entries of other element types (or none) are left out without checks;
    // a later kept entry replaces an earlier one, a later dropped one doesn't.
    const std::string header =
        R"({"__metadata__":{"format":"pt","n":[1,2.5e3,-4,true,false,null,{}]},)"
        R"("scalar":{"dtype":"F32","shape":[],"data_offsets":[0,4]},)"
        R"("empty":{"dtype":"F16","shape":[3,0],"data_offsets":[4,4]},)"
        R"("ints":{"dtype":"I64","shape":[1],"data_offsets":[0,8]},)"
        R"("lower":{"dtype":"f32","data_offsets":[0,4]},)"
        R"("none":{"shape":[1]},)"
        R"("blank":{},)"
        R"("dup":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},)"
        R"("dup":{"dtype":"F16","shape":[007],"data_offsets":[4,18],"extra":{"a":[1]}},)"
        R"("dup":{"dtype":"U8","shape":[1],"data_offsets":[0,1]},)"
        "\"caf\\u00e9\":{\"dtype\":\"BF16\",\"shape\":[2],\"data_offsets\":[0,4]},"
        " \"last\" : { \"dtype\" : \"F32\" , \"shape\" : [ 1 ] , \"data_offsets\" : [ 4 , 8 ] } , "
        "} trailing text that is never read";
    // The 18 data bytes are just enough for the second "dup" entry: seven F16 values take 14 bytes
    // from offset 4. The header also shows what the parser tolerates: leading zeros in 007,
    // unknown keys in an entry, spaces between tokens, a comma before the closing brace, and text
    // after it.
    const auto file = parse_ok(framed(header, std::string(18, '\0')));

    auto names = file.tensor_names();
    // Sorted so that the comparison doesn't depend on the order in which the parser lists the
    // names.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"caf\xC3\xA9", "dup", "empty", "last", "scalar"}));
    // A scalar has an empty shape, which differs from the nullopt that a name outside the table
    // gives.
    EXPECT_EQ(file.tensor_shape("scalar"), std::vector<std::uint64_t>{});
    // The F16 entry of shape [7] replaced the first "dup" of shape [1], and the U8 entry after it
    // changed nothing.
    EXPECT_EQ(file.tensor_shape("dup"), std::vector<std::uint64_t>{7});
    EXPECT_EQ(file.find("dup")->dtype, Dtype::F16);
    EXPECT_EQ(file.tensor_shape("ints"), std::nullopt);
    EXPECT_EQ(file.tensor_shape("caf\xC3\xA9"), std::vector<std::uint64_t>{2});

    const auto empty = file.tensor_float("empty");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->data.empty());
    // With no elements to read, the shape still comes back whole, zero dimension included.
    EXPECT_EQ(std::vector<std::uint64_t>(empty->shape.begin(), empty->shape.end()), (std::vector<std::uint64_t>{3, 0}));

    // The first four appear in the header but were dropped for their element type, "nothing" isn't
    // there at all, and the error is the same for both.
    for (const char* absent : {"ints", "lower", "none", "blank", "nothing"}) {
        const auto view = file.tensor_float(absent);
        ASSERT_FALSE(view) << absent;
        EXPECT_EQ(view.error().to_string(), std::string("Missing tensor: ") + absent);
    }
}

TEST_F(SafetensorsTest, HeadersWithoutTensors) {
    EXPECT_EQ(parse_ok(framed("{}")).tensor_count(), 0u);
    EXPECT_EQ(parse_ok(framed(" \t\r\n{ }  ")).tensor_count(), 0u);
    EXPECT_EQ(parse_ok(framed(R"({"__metadata__":{"a":"b"}})", "data")).tensor_count(), 0u);
    // A name written in UTF-8 and its escaped form are the same name.
    const auto raw = parse_ok(
        framed("{\"caf\xC3\xA9\":{\"dtype\":\"F32\",\"shape\":[],\"data_offsets\":[0,4]}}", std::string(4, '\0')));
    EXPECT_TRUE(raw.find("caf\xC3\xA9"));
}

TEST_F(SafetensorsTest, DataSectionBounds) {
    // Two F32 values from offset 4 end at 12. The end offset is exclusive, so 12 data bytes are
    // just enough and 11 are one too few.
    const std::string fits = R"({"t":{"dtype":"F32","shape":[2],"data_offsets":[4,12]}})";
    EXPECT_TRUE(parse_bytes(framed(fits, std::string(12, '\0'))));
    EXPECT_EQ(failure(framed(fits, std::string(11, '\0'))), "tensor t points past data section: end=12, data_len=11");
}

TEST_F(SafetensorsTest, FramingFailures) {
    // The length field alone takes 8 bytes, so an empty file and one of 7 bytes fail before any
    // length is read.
    EXPECT_EQ(failure(""), "file too small to contain safetensors header");
    EXPECT_EQ(failure("1234567"), "file too small to contain safetensors header");
    // Eight zero bytes are a complete frame around an empty header, so here it is the JSON parser
    // that complains.
    EXPECT_EQ(failure(u64_le(0)), "expected byte '{', found end of input");
    // Adding the 8 bytes of the length field gives exactly 2^64, which doesn't fit. The length one
    // lower, in the next check, just fits and fails on the file size instead.
    EXPECT_EQ(failure(u64_le(18446744073709551608ull)), "header length overflow");
    EXPECT_EQ(failure(u64_le(18446744073709551607ull)),
              "header extends past end of file: header_end=18446744073709551615, file_len=8");
    // The header would end at 8 + 100 = 108, while the file has 8 + 2 + 10 = 20 bytes.
    EXPECT_EQ(failure(u64_le(100) + "{}" + std::string(10, ' ')),
              "header extends past end of file: header_end=108, file_len=20");
    // The index counts from the start of the header, not of the file: the brace, the quote and the
    // letter take 0 to 2, so the bad byte is at 3.
    EXPECT_EQ(failure(framed("{\"a\xFF\":{}}")),
              "header is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 3");
    EXPECT_EQ(failure(framed("{\"\xE2\x82(\":{}}")),
              "header is not valid UTF-8: invalid utf-8 sequence of 2 bytes from index 2");
    // These three bytes would encode a surrogate. 0xA0 may not follow 0xED, so the invalid
    // sequence is only one byte long.
    EXPECT_EQ(failure(framed("{\"\xED\xA0\x80\":{}}")),
              "header is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 2");
    // The object is already closed before the broken character, so the UTF-8 check covers the
    // whole header and not just the part the parser reads.
    EXPECT_EQ(failure(framed("{} \xF0\x9F\x98")),
              "header is not valid UTF-8: incomplete utf-8 byte sequence from index 3");

    const auto missing = dir_ / "absent.safetensors";
    auto file = parse_safetensors(missing);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().to_string(),
              "Invalid safetensors file: failed to open " + missing.string() + ": No such file or directory");
    // A directory can be opened for reading but not mapped, so the failure comes from the second
    // step. The end of the message is the system's own text, so only the beginning is compared.
    file = parse_safetensors(dir_.path());
    ASSERT_FALSE(file);
    EXPECT_TRUE(
        file.error().to_string().starts_with("Invalid safetensors file: failed to mmap " + dir_.path().string() + ": "))
        << file.error().to_string();
}

TEST_F(SafetensorsTest, HeaderSyntaxFailures) {
    const std::pair<std::string, std::string> cases[] = {
        // top-level object
        {"[", "expected byte '{', found byte '[' at position 0"},
        {"  \xC3\xA9", "expected byte '{', found byte '\xC3\x83' at position 2"},
        {"{", "unexpected end of header while parsing top-level object"},
        {"{,}", "expected byte '\"', found byte ',' at position 1"},
        {R"({"a")", "expected byte ':', found end of input"},
        {R"({"a" 1)", "expected byte ':', found byte '1' at position 5"},
        {"{\"a\"\n\x0b", "expected byte ':', found byte '\\u{b}' at position 5"},
        {R"({"a":{})", "unexpected end of header after tensor entry"},
        {R"({"a":{} x)", "expected ',' or '}' in header, found byte 120"},
        // tensor object
        {R"({"a":"x"})", "expected byte '{', found byte '\"' at position 5"},
        {"{\"a\":\x01}", "expected byte '{', found byte '\\u{1}' at position 5"},
        {R"({"a":{"dtype":"F32",}})", "expected byte '\"', found byte '}' at position 20"},
        {R"({"a":{"dtype":5}})", "expected byte '\"', found byte '5' at position 14"},
        {R"({"a":{"dtype":"F32")", "unexpected end of input in tensor object"},
        {R"({"a":{"dtype":"F32" x})", "expected ',' or '}' in tensor object, found 120"},
        {R"({"a":{"dtype":"F32","data_offsets":[0,4]}})", "tensor entry missing shape"},
        {R"({"a":{"dtype":"F32"}})", "tensor entry missing shape"},
        {R"({"a":{"dtype":"BF16","shape":[1]}})", "tensor entry missing data_offsets"},
        {R"({"a":{"data_offsets":[0],"dtype":"F32",)", "data_offsets must have length 2, got 1"},
        {R"({"a":{"dtype":"F32","data_offsets":[0,4,8]}})", "data_offsets must have length 2, got 3"},
        // unsigned integer arrays
        {R"({"a":{"shape":[-1]}})", "expected unsigned integer at byte 15"},
        {R"({"a":{"shape":[1.5]}})", "expected ',' or ']' in array, found byte 46"},
        {R"({"a":{"shape":[1e3]}})", "expected ',' or ']' in array, found byte 101"},
        {R"({"a":{"shape":[1,]}})", "expected unsigned integer at byte 17"},
        {R"({"a":{"shape":[1)", "unexpected end of input in array"},
        {R"({"a":{"shape":1})", "expected byte '[', found byte '1' at position 14"},
        {R"({"a":{"shape":[18446744073709551616]}})",
         "unsigned integer '18446744073709551616' is too large for the unsigned size type"},
        // strings
        {R"({"a)", "unterminated string in header"},
        {R"({"a\)", "unterminated escape sequence in header"},
        {R"({"a\q":{}})", "unsupported escape sequence \\q"},
        {"{\"a\\\xC3\xA9\":{}}", "unsupported escape sequence \\\xC3\xA9"},
        {R"({"\u00)", "unexpected end of input while reading header"},
        {R"({"\u00zz":{}})", "invalid unicode escape value 00zz: invalid digit found in string"},
        {"{\"\\u00\xC3\xA9\":{}}", "invalid unicode escape value 00\xC3\xA9: invalid digit found in string"},
        {"{\"\\u000\xC3\xA9\":{}}", "invalid unicode escape in header: incomplete utf-8 byte sequence from index 3"},
        {R"({"\ud83d\ude00":{}})", "invalid unicode scalar value 55357"},
        {R"({"__metadata__":{"k":"\uDFFF"}})", "invalid unicode scalar value 57343"},
        // values read over
        {R"({"__metadata__":   )", "unexpected end of input while skipping value"},
        {R"({"__metadata__":})", "unsupported JSON value starting with byte 125"},
        {R"({"__metadata__":tru})", "expected literal true"},
        {R"({"__metadata__":nul)", "expected literal null"},
        {R"({"__metadata__":[1,]})", "unsupported JSON value starting with byte 93"},
        {R"({"__metadata__":[1 x])", "expected ',' or ']' while skipping array, found 120"},
        {R"({"__metadata__":[1)", "unexpected end of input while skipping array"},
        {R"({"__metadata__":{"k":1 x})", "expected ',' or '}' while skipping object, found 120"},
        {R"({"__metadata__":{"k":1)", "unexpected end of input while skipping object"},
        {R"({"__metadata__":{"k" 1}})", "expected byte ':', found byte '1' at position 21"},
        {R"({"a":{"dtype":"F32","x":{"y":[}}}})", "unsupported JSON value starting with byte 125"},
        {"{\"__metadata__\":" + std::string(200, '[') + std::string(200, ']') + "}",
         "header nesting deeper than 128 levels"},
    };
    // The header itself is the failure note, so a mismatch shows which row of the table it came
    // from.
    for (const auto& [header, message] : cases) EXPECT_EQ(failure(framed(header)), message) << header;
}

TEST_F(SafetensorsTest, EntryValidationFailures) {
    // The arguments are pasted in as JSON text, so a case can hold numbers too large for the C++
    // types and control the spacing of the array.
    auto one = [](std::string_view dtype, std::string_view shape, std::string_view offsets) {
        return "{\"t\":{\"dtype\":\"" + std::string(dtype) + "\",\"shape\":" + std::string(shape) +
               ",\"data_offsets\":" + std::string(offsets) + "}}";
    };
    const std::string data(16, '\0');
    // Each row fails one check. [16,20] has the right length for one F32 but lies past the 16 data
    // bytes. 2^32 × 2^32 overflows the element count, while 2^62 elements can be counted and only
    // their length of 2^64 bytes overflows. Six F16 values need 12 bytes, a scalar F32 needs 4,
    // and a shape with a zero needs none, so 2 bytes are too many.
    const std::pair<std::string, std::string> cases[] = {
        {one("F32", "[1]", "[8,4]"), "tensor t has invalid offsets [8, 4)"},
        {one("F32", "[1]", "[16,20]"), "tensor t points past data section: end=20, data_len=16"},
        {one("F32", "[4294967296,4294967296]", "[0,0]"),
         "tensor t shape [4294967296, 4294967296] overflows the unsigned size type"},
        {one("F32", "[4611686018427387904]", "[0,0]"), "tensor t byte length overflows the unsigned size type"},
        {one("F16", "[2, 3]", "[0,8]"),
         "tensor t byte length mismatch for dtype F16 and shape [2, 3]: expected 12, got 8"},
        {one("F32", "[]", "[0,2]"), "tensor t byte length mismatch for dtype F32 and shape []: expected 4, got 2"},
        {one("BF16", "[0]", "[2,4]"), "tensor t byte length mismatch for dtype BF16 and shape [0]: expected 0, got 2"},
    };
    for (const auto& [header, message] : cases) EXPECT_EQ(failure(framed(header, data)), message) << header;

    auto file = parse_bytes(framed(one("F32", "[1]", "[8,4]"), data));
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().to_string(), "Invalid safetensors file: tensor t has invalid offsets [8, 4)");
}

TEST_F(SafetensorsTest, VectorAndMatrixShapes) {
    // Both tensors hold 384 values, so the failures below can only come from the shape, not from
    // the element count.
    const auto file = parse_ok(build_file({f32_tensor("row", {1, 384}, 0.25f), f32_tensor("bias", {384}, 1.0f)}));
    const auto vec = file.load_vector("bias", 384);
    ASSERT_TRUE(vec);
    EXPECT_EQ(vec->n, 384u);
    EXPECT_EQ(vec->data.size(), 384u);
    const auto mat = file.load_matrix("row", 1, 384);
    ASSERT_TRUE(mat);
    EXPECT_EQ(mat->rows, 1u);
    EXPECT_EQ(mat->cols, 384u);
    // The last element, to show that the view reaches the end of the row.
    EXPECT_EQ(mat->data[383], 0.25f);

    // A 1×384 matrix isn't flattened into a vector, though the count matches.
    const auto as_vector = file.load_vector("row", 384);
    ASSERT_FALSE(as_vector);
    // The first list is the shape asked for, the second the shape found in the file.
    EXPECT_EQ(as_vector.error(), (InferenceError{InferenceError::ShapeMismatch{"row", {384}, {1, 384}}}));
    EXPECT_EQ(as_vector.error().to_string(), "Shape mismatch for tensor row: expected [384], got [1, 384]");
    // Rows and columns swapped give the same count and are still refused.
    const auto wrong_matrix = file.load_matrix("row", 384, 1);
    ASSERT_FALSE(wrong_matrix);
    EXPECT_EQ(wrong_matrix.error().to_string(), "Shape mismatch for tensor row: expected [384, 1], got [1, 384]");
    // The reverse also holds: a vector isn't widened into a matrix with one row.
    EXPECT_EQ(file.load_matrix("bias", 1, 384).error().to_string(),
              "Shape mismatch for tensor bias: expected [1, 384], got [384]");
    EXPECT_EQ(file.load_vector("gone", 3).error().to_string(), "Missing tensor: gone");
}

}  // namespace
}  // namespace vantu
