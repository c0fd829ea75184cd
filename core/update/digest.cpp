/*
 * Computes a digest with one OpenSSL EVP context per object: the constructor starts it, add feeds
 * it chunks in order, and the first hex() finalizes it and keeps the text for later calls.
 */
#include "update/digest.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace tavrik {

struct Digest::Impl {
    EVP_MD_CTX* ctx = nullptr;
    std::string hex;
    bool done = false;
};

Digest::Digest(Kind kind)
    : impl_(std::make_unique<Impl>()) {
    impl_->ctx = EVP_MD_CTX_new();
    const EVP_MD* md = kind == Kind::md5 ? EVP_md5() : EVP_sha256();
    if (!impl_->ctx || !md || EVP_DigestInit_ex(impl_->ctx, md, nullptr) != 1) {
        // A throwing constructor never reaches the destructor, so the context is freed here; null
        // is accepted.
        EVP_MD_CTX_free(impl_->ctx);
        throw std::runtime_error("the digest cannot be computed here");
    }
}

Digest::~Digest() {
    EVP_MD_CTX_free(impl_->ctx);
}

void Digest::add(const void* data, std::size_t size) {
    if (impl_->done) throw std::logic_error("digest already finished");
    if (EVP_DigestUpdate(impl_->ctx, data, size) != 1) throw std::runtime_error("digest failed");
}

std::string Digest::hex() {
    if (!impl_->done) {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        if (EVP_DigestFinal_ex(impl_->ctx, out, &n) != 1) throw std::runtime_error("digest failed");
        static constexpr char digits[] = "0123456789abcdef";
        for (unsigned int i = 0; i < n; ++i) {
            // High four bits first: byte 0x3f becomes "3f".
            impl_->hex += digits[out[i] >> 4];
            impl_->hex += digits[out[i] & 15];
        }
        impl_->done = true;
    }
    return impl_->hex;
}

} // namespace tavrik
