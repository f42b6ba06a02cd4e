// Feeds arbitrary bytes to the safetensors reader as a weights file and checks
// what holds for every file it accepts: each entry's float view has as many
// values as its shape says, and every value can be read.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vantu/inference/safetensors.hpp"
#include "vantu/inference/weights.hpp"

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int fd = ::memfd_create("safetensors-fuzz", MFD_CLOEXEC);
    if (fd < 0) return 0;
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, data + written, size - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    auto file = vantu::parse_safetensors("/proc/self/fd/" + std::to_string(fd));
    ::close(fd);
    if (!file) {
        check(file.error().is<vantu::InferenceError::InvalidSafetensors>(), "parse failures are InvalidSafetensors");
        return 0;
    }
    check(file->data_start() <= size, "data start inside the file");
    float sum = 0;
    for (const auto& name : file->tensor_names()) {
        auto view = file->tensor_float(name);
        check(view.has_value(), "listed tensors have views");
        std::uint64_t count = 1;
        for (const auto d : view->shape) count *= d;
        check(view->data.size() == count, "view length matches the shape");
        for (const float v : view->data) sum += v;
        check(file->tensor_float(name)->data.data() == view->data.data(), "views are stable");
    }
    (void)vantu::load_bert_weights(*file, 2, 4);
    volatile float sink = sum;
    (void)sink;
    return 0;
}
