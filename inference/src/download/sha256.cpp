/*
 * Computes a SHA-256 through an OpenSSL context, kept as void* so that the header needs no OpenSSL
 * types. The order is construction, any number of updates, then a single hex_digest; an OpenSSL
 * failure goes to fatal_invariant instead of being returned.
 */
#include "download/sha256.hpp"

#include <openssl/evp.h>

#include "vantu/types/log.hpp"

namespace vantu::hub {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1)
        fatal_invariant("Sha256: digest context could not be set up");
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size) != 1)
        fatal_invariant("Sha256: digest update failed");
}

// Finalises the context, so neither update nor a second hex_digest may follow.
std::string Sha256::hex_digest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &length) != 1)
        fatal_invariant("Sha256: digest final failed");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0x3c gives '3', then 'c'.
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 0x0F]);
    }
    return out;
}

}  // namespace vantu::hub
