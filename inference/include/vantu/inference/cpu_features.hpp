#pragma once

namespace vantu {

// Processor features that choose between the vector and scalar forms of the
// numeric kernels. Each flag also requires the operating system to save the
// matching register state. Read once per process; read-only afterwards.
struct CpuFeatures {
    bool avx2 = false;     // AVX2, with the 256-bit register state saved
    bool fma = false;      // FMA3, under the same condition
    bool avx512f = false;  // AVX-512F, with the 512-bit and mask register state saved

    // The flags of this process, detected on the first call (thread-safe).
    static const CpuFeatures& get();
};

}  // namespace vantu
