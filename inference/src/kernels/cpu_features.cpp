/*
 * Finds out which vector instruction sets the kernels may use. CPUID tells what the processor
 * offers and XCR0 what the operating system preserves, and a set counts only when both agree. The
 * answer is worked out on the first call to get() and shared read-only from then on.
 */
#include "vantu/inference/cpu_features.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <cstdint>

namespace vantu {

namespace {

#if defined(__x86_64__) || defined(__i386__)

// Register state the operating system saves on a context switch (XCR0).
std::uint64_t saved_register_state() {
    std::uint32_t lo = 0;
    std::uint32_t hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<std::uint64_t>(hi) << 32) | lo;
}

CpuFeatures detect() {
    CpuFeatures f;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return f;
    const bool has_fma = (ecx & (1u << 12)) != 0;
    const bool has_osxsave = (ecx & (1u << 27)) != 0;
    const bool has_avx = (ecx & (1u << 28)) != 0;
    // This must come before xgetbv, which faults when the system has not enabled OSXSAVE.
    if (!has_osxsave || !has_avx) return f;

    const std::uint64_t xcr0 = saved_register_state();
    constexpr std::uint64_t kYmmState = 0x6;         // SSE and upper halves of the 256-bit registers
    constexpr std::uint64_t kZmmState = 0xE0 | 0x6;  // plus mask registers and the 512-bit state
    const bool ymm_saved = (xcr0 & kYmmState) == kYmmState;
    // All the bits must be set: an XCR0 of 0x7 passes the 256-bit test but not this one, so AVX2
    // can be reported without AVX-512.
    const bool zmm_saved = (xcr0 & kZmmState) == kZmmState;
    if (!ymm_saved) return f;

    unsigned max_leaf = __get_cpuid_max(0, nullptr);
    bool has_avx2 = false;
    bool has_avx512f = false;
    // Leaf 7 means nothing on a processor whose highest leaf is lower.
    if (max_leaf >= 7) {
        __cpuid_count(7, 0, eax, ebx, ecx, edx);
        has_avx2 = (ebx & (1u << 5)) != 0;
        has_avx512f = (ebx & (1u << 16)) != 0;
    }
    f.avx2 = has_avx2;
    f.fma = has_fma;
    f.avx512f = has_avx512f && zmm_saved;
    return f;
}

#else

CpuFeatures detect() { return {}; }

#endif

}  // namespace

const CpuFeatures& CpuFeatures::get() {
    static const CpuFeatures features = detect();
    return features;
}

}  // namespace vantu
