#pragma once

#include <cstddef>
#include <string>

namespace vantu::hub {

// Incremental SHA-256 that ends in 64 lower-case hexadecimal digits.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t size);
    std::string hex_digest();

private:
    void* ctx_;
};

}  // namespace vantu::hub
