/*
 * Opens a safetensors file as a read-only memory map and serves its tensors as float views.
 * parse_safetensors maps the file, reads the 8-byte header length and the JSON header, and checks
 * each table entry against the data section before a SafetensorsFile exists; the later accessors
 * rely on those checks and do no bounds tests of their own. Aligned F32 data is used straight from
 * the map, and other data is converted once and kept in its table entry. Views point into the map
 * or those buffers, so they must not outlive the file that owns them.
 */
#include "vantu/inference/safetensors.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include "header_reader.hpp"

namespace vantu {

// Both the header length and F32 data are taken from the file in host byte order, which is right
// only on a little-endian machine.
static_assert(std::endian::native == std::endian::little, "weights are read in place as little-endian values");

using weights_detail::shape_text;
using weights_detail::TensorTable;

// Owns the map and the table with its converted buffers. It sits behind a unique_ptr, so moving a
// SafetensorsFile leaves these addresses unchanged. Copying is deleted because two owners would
// unmap the same range twice.
struct SafetensorsFile::Impl {
    const unsigned char* base = nullptr;  // the read-only map of the whole file
    std::size_t length = 0;
    // Offset from base to the first data byte; the start and end of an entry count from here.
    std::uint64_t data_start = 0;
    TensorTable table;

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        // The base is null when mapping failed or the file was empty, and then there is nothing to
        // release.
        if (base) ::munmap(const_cast<unsigned char*>(base), length);
    }
};

std::string_view dtype_name(Dtype dtype) {
    switch (dtype) {
        case Dtype::F32: return "F32";
        case Dtype::F16: return "F16";
        case Dtype::BF16: return "BF16";
    }
    // Reached only for a value outside the enumerators.
    return "F32";
}

std::size_t dtype_size(Dtype dtype) { return dtype == Dtype::F32 ? 4 : 2; }

namespace {

std::unexpected<InferenceError> safetensors_invalid(std::string message) {
    return std::unexpected(InferenceError{InferenceError::InvalidSafetensors{std::move(message)}});
}

std::string os_error_text(int code) { return std::system_category().message(code); }

// Checks every entry against the data section: offsets in range and a byte
// length that matches dtype and shape, with no overflow along the way.
std::optional<std::string> check_entries(const TensorTable& table, std::uint64_t data_len) {
    for (const auto& [name, e] : table) {
        // Must come before the length comparison further down, where end - start would wrap if
        // start were larger.
        if (e.start > e.end) {
            return "tensor " + name + " has invalid offsets [" + std::to_string(e.start) + ", " +
                   std::to_string(e.end) + ")";
        }
        if (e.end > data_len) {
            return "tensor " + name + " points past data section: end=" + std::to_string(e.end) +
                   ", data_len=" + std::to_string(data_len);
        }
        // Starts at 1, so a shape without dimensions counts as one element.
        std::uint64_t count = 1;
        for (const std::uint64_t dim : e.shape) {
            if (__builtin_mul_overflow(count, dim, &count)) {
                return "tensor " + name + " shape " + shape_text(e.shape) + " overflows the unsigned size type";
            }
        }
        std::uint64_t bytes = 0;
        if (__builtin_mul_overflow(count, static_cast<std::uint64_t>(dtype_size(e.dtype)), &bytes)) {
            return "tensor " + name + " byte length overflows the unsigned size type";
        }
        // The size must match exactly: F32 with shape [2, 3] needs 2 * 3 * 4 = 24 bytes. This is
        // why load_vector and load_matrix can check the shape alone and still trust the element
        // count.
        if (e.end - e.start != bytes) {
            return "tensor " + name + " byte length mismatch for dtype " + std::string(dtype_name(e.dtype)) +
                   " and shape " + shape_text(e.shape) + ": expected " + std::to_string(bytes) + ", got " +
                   std::to_string(e.end - e.start);
        }
    }
    return std::nullopt;
}

float bits_to_float(std::uint32_t bits) { return std::bit_cast<float>(bits); }

// Exact widening of an IEEE 754 half: subnormals become normal singles,
// infinities stay infinite, a NaN keeps its sign and payload.
float half_to_float(std::uint16_t h) {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    const std::uint32_t exp = (h >> 10) & 0x1Fu;
    std::uint32_t mant = h & 0x3FFu;
    // Infinity and NaN: the largest half exponent becomes the largest single exponent, and the
    // mantissa moves up by 23 - 10 = 13 bits.
    if (exp == 0x1F) return bits_to_float(sign | 0x7F800000u | (mant << 13));
    // Changes the exponent bias from 15 to 127, hence + 112. For 0x3C00 the exponent 15 becomes
    // 127, giving 0x3F800000, which is 1.0.
    if (exp != 0) return bits_to_float(sign | ((exp + 112) << 23) | (mant << 13));
    if (mant == 0) return bits_to_float(sign);
    std::uint32_t e = 113;  // 127 - 15 + 1, lowered once per shift below
    // Shifts until the leading 1 reaches bit 10, where a normal number has its implicit bit, which
    // the mask below then drops. For 0x0001 that takes 10 shifts, so e ends at 103 and the result
    // is 2^-24. A zero mantissa would loop forever, so it is handled above.
    while ((mant & 0x400u) == 0) {
        mant <<= 1;
        --e;
    }
    return bits_to_float(sign | (e << 23) | ((mant & 0x3FFu) << 13));
}

// Builds the value from single bytes, so the address needs no alignment: 0x00 0x3C gives 0x3C00.
std::uint16_t load_u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

std::unique_ptr<float[]> convert(Dtype dtype, const unsigned char* bytes, std::size_t byte_len) {
    const std::size_t count = byte_len / dtype_size(dtype);
    // Left uninitialized, as each case below writes the full count.
    auto out = std::make_unique_for_overwrite<float[]>(count);
    switch (dtype) {
        // F32 data comes here when its address isn't aligned for float; memcpy has no such
        // requirement.
        case Dtype::F32: std::memcpy(out.get(), bytes, count * sizeof(float)); break;
        case Dtype::F16:
            for (std::size_t i = 0; i < count; ++i) out[i] = half_to_float(load_u16(bytes + 2 * i));
            break;
        case Dtype::BF16:
            // A BF16 value is the upper half of a single, so a shift is an exact conversion:
            // 0x3F80 becomes 0x3F800000, which is 1.0.
            for (std::size_t i = 0; i < count; ++i)
                out[i] = bits_to_float(std::uint32_t{load_u16(bytes + 2 * i)} << 16);
            break;
    }
    return out;
}

}  // namespace

// These members are defined here because destroying the unique_ptr needs the complete Impl. A
// moved-from file holds no Impl, so only destruction or assignment is valid on it.
SafetensorsFile::SafetensorsFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SafetensorsFile::SafetensorsFile(SafetensorsFile&&) noexcept = default;
SafetensorsFile& SafetensorsFile::operator=(SafetensorsFile&&) noexcept = default;
SafetensorsFile::~SafetensorsFile() = default;

std::expected<SafetensorsFile, InferenceError> parse_safetensors(const std::filesystem::path& path) {
    const std::string shown = path.string();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return safetensors_invalid("failed to open " + shown + ": " + os_error_text(errno));

    auto impl = std::make_unique<SafetensorsFile::Impl>();
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved before close, which may change errno.
        const int code = errno;
        ::close(fd);
        return safetensors_invalid("failed to mmap " + shown + ": " + os_error_text(code));
    }
    // mmap refuses a length of 0, so an empty file skips it and is reported as too small below.
    if (st.st_size > 0) {
        const auto length = static_cast<std::size_t>(st.st_size);
        void* map = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map == MAP_FAILED) {
            const int code = errno;
            ::close(fd);
            return safetensors_invalid("failed to mmap " + shown + ": " + os_error_text(code));
        }
        // From here on the Impl destructor unmaps on each early return. The map stays valid after
        // the descriptor is closed.
        impl->base = static_cast<const unsigned char*>(map);
        impl->length = length;
    }
    ::close(fd);

    const std::uint64_t file_len = impl->length;
    if (file_len < 8) return safetensors_invalid("file too small to contain safetensors header");
    std::uint64_t header_len = 0;
    std::memcpy(&header_len, impl->base, 8);
    // Keeps the addition below from wrapping to a small header_end that would pass the bounds
    // check.
    if (header_len > std::numeric_limits<std::uint64_t>::max() - 8)
        return safetensors_invalid("header length overflow");
    const std::uint64_t header_end = 8 + header_len;
    if (header_end > file_len) {
        return safetensors_invalid("header extends past end of file: header_end=" + std::to_string(header_end) +
                                   ", file_len=" + std::to_string(file_len));
    }
    const std::string_view header(reinterpret_cast<const char*>(impl->base) + 8, header_len);
    // Comes before read_header, which copies string bytes into names and messages without checking
    // them.
    if (auto detail = weights_detail::utf8_error(header))
        return safetensors_invalid("header is not valid UTF-8: " + *detail);
    if (auto message = weights_detail::read_header(header, impl->table))
        return safetensors_invalid(std::move(*message));
    // Offsets count from the end of the header, so the limit is what remains of the file: 1000
    // bytes with a header_len of 100 leave 1000 - 108 = 892.
    if (auto message = check_entries(impl->table, file_len - header_end))
        return safetensors_invalid(std::move(*message));
    impl->data_start = header_end;
    return SafetensorsFile(std::move(impl));
}

// The order is that of the hash map, hence unspecified; callers that need a stable order must
// sort.
std::vector<std::string> SafetensorsFile::tensor_names() const {
    std::vector<std::string> names;
    names.reserve(impl_->table.size());
    for (const auto& [name, entry] : impl_->table) names.push_back(name);
    return names;
}

std::size_t SafetensorsFile::tensor_count() const { return impl_->table.size(); }

// The pointer refers to the entry inside the table and is valid as long as the file's Impl lives.
const TensorEntry* SafetensorsFile::find(std::string_view name) const {
    const auto it = impl_->table.find(name);
    return it == impl_->table.end() ? nullptr : &it->second;
}

std::optional<std::vector<std::uint64_t>> SafetensorsFile::tensor_shape(std::string_view name) const {
    if (const TensorEntry* e = find(name)) return e->shape;
    return std::nullopt;
}

std::uint64_t SafetensorsFile::data_start() const { return impl_->data_start; }

std::expected<F32TensorView, InferenceError> SafetensorsFile::tensor_float(std::string_view name) const {
    const TensorEntry* e = find(name);
    if (!e) return std::unexpected(InferenceError{InferenceError::MissingTensor{std::string(name)}});
    const unsigned char* bytes = impl_->base + impl_->data_start + e->start;
    const std::size_t byte_len = e->end - e->start;
    // The map starts on a page boundary, so alignment depends on the header length and the entry's
    // offset. A data section starting at byte 109 sends F32 tensors through the copy below, unless
    // their own offset makes up for it.
    if (e->dtype == Dtype::F32 && reinterpret_cast<std::uintptr_t>(bytes) % alignof(float) == 0) {
        return F32TensorView{{reinterpret_cast<const float*>(bytes), byte_len / sizeof(float)}, e->shape};
    }
    // Threads asking for the same tensor together convert it once, and the others wait until the
    // buffer is ready. Later calls return the same buffer.
    std::call_once(e->converted_once, [&] { e->converted = convert(e->dtype, bytes, byte_len); });
    return F32TensorView{{e->converted.get(), byte_len / dtype_size(e->dtype)}, e->shape};
}

std::expected<VectorView, InferenceError> SafetensorsFile::load_vector(std::string_view name, std::size_t n) const {
    auto view = tensor_float(name);
    if (!view) return std::unexpected(std::move(view.error()));
    // The rank must match too: a [1, n] tensor is refused even though it holds n values.
    if (view->shape.size() != 1 || view->shape[0] != n) {
        return std::unexpected(InferenceError{InferenceError::ShapeMismatch{
            std::string(name), {n}, std::vector<std::uint64_t>(view->shape.begin(), view->shape.end())}});
    }
    return VectorView{view->data, n};
}

std::expected<MatrixView, InferenceError> SafetensorsFile::load_matrix(std::string_view name, std::size_t rows,
                                                                       std::size_t cols) const {
    auto view = tensor_float(name);
    if (!view) return std::unexpected(std::move(view.error()));
    // Dimensions are compared one by one, so a transposed matrix with the same element count is
    // refused, unless it is square.
    if (view->shape.size() != 2 || view->shape[0] != rows || view->shape[1] != cols) {
        return std::unexpected(InferenceError{InferenceError::ShapeMismatch{
            std::string(name), {rows, cols}, std::vector<std::uint64_t>(view->shape.begin(), view->shape.end())}});
    }
    return MatrixView{view->data, rows, cols};
}

}  // namespace vantu
