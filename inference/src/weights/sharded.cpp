/*
 * Loads tensors from a checkpoint whose weights are split over several safetensors files. The
 * index text is read whole and fed to a SAX handler, which builds a map from tensor name to shard
 * name and stops at the first problem with a line and column. A tensor request then goes from name
 * to shard to parsed file; a shard is parsed when a tensor in it is first asked for and kept for
 * later requests. Failures travel back as InferenceError values, never as exceptions thrown by
 * this code.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <utility>

#include "vantu/inference/weights.hpp"
#include "vantu/types/counting_iterator.hpp"

namespace vantu {

namespace {

std::unexpected<InferenceError> sharded_invalid(std::string message) {
    return std::unexpected(InferenceError{InferenceError::InvalidSafetensors{std::move(message)}});
}

std::unexpected<InferenceError> sharded_io_error(int code) {
    return std::unexpected(InferenceError{InferenceError::Io{std::error_code(code, std::system_category())}});
}

// Reads a whole file; on failure the operating system's error code.
std::expected<std::string, int> read_file(const std::filesystem::path& path) {
    // O_CLOEXEC keeps the descriptor from being inherited by a program started with exec while the
    // file is open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    std::string text;
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the call before it read anything, so the same read is tried
            // again.
            if (errno == EINTR) continue;
            // errno is saved first because close may overwrite it.
            const int code = errno;
            ::close(fd);
            return std::unexpected(code);
        }
        // Zero bytes means end of file. The loop does not ask for the size beforehand, so an empty
        // file simply gives an empty string.
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

using json = nlohmann::json;

// Reads the index record: `weight_map` (required, an object of strings),
// `metadata` (optional, any value) and any other key (ignored); a key given
// twice is refused. The first problem ends the reading.
class IndexReader final : public nlohmann::json_sax<json> {
public:
    // Keeps only a view: the text must outlive the reader, because position() scans it when an
    // error is reported.
    explicit IndexReader(std::string_view text) : text_(text) {}

    // The parser's iterators count through this pointer, so the reader must stay where it is while
    // parsing runs.
    std::size_t* consumed() { return &consumed_; }
    const std::string& error() const { return error_; }
    // Moves the map out; call it once, after a successful parse.
    SafetensorsIndex take() { return std::move(index_); }

    bool null() override { return scalar("null"); }
    bool boolean(bool val) override { return scalar(std::string("boolean `") + (val ? "true" : "false") + "`"); }
    bool number_integer(number_integer_t val) override { return scalar("integer `" + std::to_string(val) + "`"); }
    bool number_unsigned(number_unsigned_t val) override { return scalar("integer `" + std::to_string(val) + "`"); }
    // Uses the number's source text rather than the parsed value, so the message shows what the
    // index says.
    bool number_float(number_float_t, const string_t& s) override { return scalar("floating point `" + s + "`"); }
    bool binary(binary_t&) override { return scalar("byte array"); }

    bool string(string_t& val) override {
        // Depth 2 under WeightMap is a direct entry of the map: the root brace makes depth 1, the
        // brace of `weight_map` depth 2. The name was stored by the key() call just before; a
        // tensor name listed twice keeps its last shard.
        if (depth_ == 2 && field_ == Field::WeightMap) {
            index_.weight_map.insert_or_assign(std::move(map_key_), std::move(val));
            return true;
        }
        // Anywhere else the string is only described for a possible message, with quotes and
        // backslashes escaped; where any value is allowed, scalar() accepts it and it is dropped.
        std::string shown = "string \"";
        for (const char c : val) {
            if (c == '"' || c == '\\') shown += '\\';
            shown += c;
        }
        return scalar(shown + "\"");
    }

    bool start_object(std::size_t) override { return open("map"); }
    bool start_array(std::size_t) override { return open("sequence"); }

    bool key(string_t& val) override {
        if (depth_ == 2 && field_ == Field::WeightMap) {
            map_key_ = std::move(val);
            return true;
        }
        // Keys nested deeper belong to ignored values, so a `weight_map` inside `metadata` is not
        // mistaken for the real one.
        if (depth_ != 1) return true;
        if (val == "weight_map") return take_field(Field::WeightMap, seen_weight_map_, "weight_map");
        if (val == "metadata") return take_field(Field::Metadata, seen_metadata_, "metadata");
        field_ = Field::Other;
        return true;
    }

    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    // Called by the parser for malformed JSON. When a handler method returns false the parser just
    // stops, so a message set by fail() is not overwritten.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        // Drop the library's "[json.exception.parse_error.N] " tag.
        std::string_view what = ex.what();
        if (const auto cut = what.find("] "); what.starts_with("[") && cut != std::string_view::npos) {
            what.remove_prefix(cut + 2);
        }
        error_ = what;
        return false;
    }

private:
    enum class Field { None, WeightMap, Metadata, Other };

    bool fail(const std::string& message) {
        error_ = message + " at " + position();
        return false;
    }

    // "line L, column C" of the last character read.
    std::string position() const {
        const std::size_t at = consumed_ == 0 ? 0 : consumed_ - 1;
        std::size_t line = 1;
        std::size_t line_start = 0;
        for (std::size_t i = 0; i < at && i < text_.size(); ++i) {
            if (text_[i] == '\n') ++line, line_start = i + 1;
        }
        return "line " + std::to_string(line) + ", column " + std::to_string(at - line_start + 1);
    }

    bool take_field(Field field, bool& seen, std::string_view name) {
        if (seen) return fail("duplicate field `" + std::string(name) + "`");
        seen = true;
        field_ = field;
        return true;
    }

    // Checks a value that opens (`kind` "map" / "sequence") or is complete
    // against what its place allows.
    std::optional<std::string> expected_here(bool is_map) const {
        // Returns what was wanted, or nullopt if the value fits. depth_ is still that of the
        // enclosing container, since open() asks before it goes deeper.
        if (depth_ == 0 && !is_map) return "struct SafetensorsIndex";
        if (depth_ == 1 && field_ == Field::WeightMap && !is_map) return "a map";
        // Valid entries are handled in string() and do not get here, so whatever arrives at this
        // place is of the wrong type, maps included.
        if (depth_ == 2 && field_ == Field::WeightMap) return "a string";
        return std::nullopt;
    }

    bool scalar(const std::string& described) {
        if (auto want = expected_here(false)) return fail("invalid type: " + described + ", expected " + *want);
        return true;
    }

    bool open(std::string_view kind) {
        if (auto want = expected_here(kind == "map")) {
            return fail("invalid type: " + std::string(kind) + ", expected " + *want);
        }
        ++depth_;
        return true;
    }

    bool close() {
        // Depth 0 is reached only when the root object ends, which is the first moment a missing
        // `weight_map` is certain. Back at depth 1, a field's value has just ended and the next
        // key sets the field anew.
        --depth_;
        if (depth_ == 0 && !seen_weight_map_) return fail("missing field `weight_map`");
        if (depth_ == 1) field_ = Field::None;
        return true;
    }

    std::string_view text_;
    std::size_t consumed_ = 0;
    std::string error_;
    SafetensorsIndex index_;
    int depth_ = 0;
    Field field_ = Field::None;
    bool seen_weight_map_ = false;
    bool seen_metadata_ = false;
    std::string map_key_;
};

// Shard names come from the index file; they must stay inside the
// checkpoint directory.
bool names_inside_directory(const std::string& shard) {
    // Judges the name alone, without touching the disk. Whole components are compared, so "a/../b"
    // is refused while "a..b" passes.
    const std::filesystem::path p(shard);
    // Joining a rooted name to the directory would discard the directory, hence the refusal.
    if (shard.empty() || p.has_root_path()) return false;
    for (const auto& part : p) {
        if (part == "..") return false;
    }
    return true;
}

}  // namespace

std::expected<SafetensorsIndex, InferenceError> read_safetensors_index(const std::filesystem::path& directory) {
    const std::filesystem::path path = directory / kSafetensorsIndexFile;
    auto text = read_file(path);
    if (!text) return sharded_io_error(text.error());
    IndexReader reader(*text);
    const char* begin = text->data();
    // Both iterators share the reader's counter. The parser is strict by default, so text after
    // the root object is also an error.
    const bool ok = json::sax_parse(CountingIterator(begin, reader.consumed()),
                                    CountingIterator(begin + text->size(), reader.consumed()), &reader);
    if (!ok) return sharded_invalid("failed to parse " + path.string() + ": " + reader.error());
    return reader.take();
}

ShardedSafetensors::ShardedSafetensors(std::filesystem::path directory, SafetensorsIndex index)
    : directory_(std::move(directory)), index_(std::move(index)) {}

// Only the directory part of `index_path` is used; the index is read there under
// kSafetensorsIndexFile.
std::expected<ShardedSafetensors, InferenceError> open_sharded_safetensors(const std::filesystem::path& index_path) {
    std::filesystem::path directory = index_path.parent_path();
    // A bare file name has no parent path and means the current directory.
    if (directory.empty()) directory = ".";
    auto index = read_safetensors_index(directory);
    if (!index) return std::unexpected(std::move(index.error()));
    return ShardedSafetensors(std::move(directory), std::move(*index));
}

std::expected<F32Tensor, InferenceError> ShardedSafetensors::sharded_tensor_float(std::string_view name) {
    const auto listed = index_.weight_map.find(std::string(name));
    if (listed == index_.weight_map.end()) {
        return std::unexpected(InferenceError{InferenceError::MissingTensor{std::string(name)}});
    }
    const std::string& shard = listed->second;
    auto cached = shards_.find(shard);
    if (cached == shards_.end()) {
        // Checked before the name is joined to a path, and only on a cache miss, since a cached
        // shard has already passed.
        if (!names_inside_directory(shard)) {
            return sharded_invalid("shard " + shard + " of tensor " + std::string(name) +
                                   " is outside the checkpoint directory");
        }
        auto file = parse_safetensors(directory_ / shard);
        // A failed parse is not cached, so the next request for this shard tries again.
        if (!file) return std::unexpected(std::move(file.error()));
        cached = shards_.emplace(shard, std::move(*file)).first;
    }
    auto view = cached->second.tensor_float(name);
    if (!view) return std::unexpected(std::move(view.error()));
    // Copies values and shape out of the shard's view, so the result does not depend on the cached
    // file.
    return F32Tensor{{view->data.begin(), view->data.end()}, {view->shape.begin(), view->shape.end()}};
}

}  // namespace vantu
