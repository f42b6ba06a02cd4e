/*
 * Turns an InferenceError into one line of text by visiting the variant in its value member, with
 * a fixed prefix for each kind followed by the details that kind carries.
 */
#include "vantu/inference/error.hpp"

#include "vantu/types/overload.hpp"

namespace vantu {

namespace {

// The dimensions 30522 and 384 give "[30522, 384]"; an empty list gives "[]", the shape of a
// scalar.
std::string shape_text(const std::vector<std::uint64_t>& dims) {
    std::string out = "[";
    for (std::size_t i = 0; i < dims.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(dims[i]);
    }
    return out + "]";
}

}  // namespace

std::string InferenceError::to_string() const {
    // There is no catch-all handler, so a new error kind does not compile until it gets its own
    // line here, rather than printing a wrong or empty text.
    return std::visit(Overload{
                          [](const ModelNotFound& e) { return "Model not found: " + e.message; },
                          [](const UnsupportedModel& e) { return "Unsupported model: " + e.message; },
                          [](const InvalidSafetensors& e) { return "Invalid safetensors file: " + e.message; },
                          [](const MissingTensor& e) { return "Missing tensor: " + e.name; },
                          [](const ShapeMismatch& e) {
                              // The expected shape comes first and the found one second, the same
                              // order as in the checksum message.
                              return "Shape mismatch for tensor " + e.name + ": expected " + shape_text(e.expected) +
                                     ", got " + shape_text(e.got);
                          },
                          [](const Tokenizer& e) { return "Tokenizer error: " + e.message; },
                          [](const Download& e) { return "Download failed: " + e.message; },
                          [](const ChecksumMismatch& e) {
                              return "Checksum mismatch for " + e.file + ": expected " + e.expected + ", got " + e.got;
                          },
                          [](const Io& e) { return "IO error: " + e.code.message(); },
                          [](const Inference& e) { return "Inference error: " + e.message; },
                          [](const InvalidInput& e) { return "Invalid input: " + e.message; },
                          [](const PrefixCache& e) { return "Prefix cache error: " + e.message; },
                      },
                      value);
}

}  // namespace vantu
