// SHA-256, the hash of the TPM's SHA-256 bank and of the Authenticode
// digests the firmware measures, computed by OpenSSL's libcrypto (EVP).
#pragma once

#include <array>
#include <memory>
#include <string>

#include "Uefi/Types.h"

using SHA256_DIGEST = std::array<UINT8, 32>;

struct evp_md_ctx_st;

// A hash fed in pieces: Add any number of times, then Finish once. Throws
// std::bad_alloc when libcrypto cannot set up or run the hash (it fails
// only for want of memory).
class SHA256_HASH {
 public:
  SHA256_HASH();
  void Add(const UINT8 *Bytes, size_t Size);
  SHA256_DIGEST Finish();

 private:
  struct FREE_CONTEXT {
    void operator()(evp_md_ctx_st *Context) const;
  };
  std::unique_ptr<evp_md_ctx_st, FREE_CONTEXT> Context;
};

SHA256_DIGEST Sha256(const UINT8 *Bytes, size_t Size);
SHA256_DIGEST Sha256(const std::string &Text);

// A PCR extended with Digest: SHA-256 of the old value and Digest.
SHA256_DIGEST Extend(const SHA256_DIGEST &Pcr, const SHA256_DIGEST &Digest);

// 64 lowercase hex digits.
std::string HexText(const SHA256_DIGEST &Digest);
