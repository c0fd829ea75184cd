#pragma once
// A streaming message digest (MD5 or SHA-256) of a download, fed chunk by chunk.

#include <cstddef>
#include <memory>
#include <string>

namespace tavrik {

class Digest {
public:
    enum class Kind { md5, sha256 };
    explicit Digest(Kind kind);
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    void add(const void* data, std::size_t size);
    // The digest in lower-case hexadecimal; the digest is finished by the first call.
    std::string hex();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace tavrik
