// SHA-256 (FIPS 180-4), the hash of the TPM's SHA-256 bank and of the
// Authenticode digests the firmware measures.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "Uefi/Types.h"

using SHA256_DIGEST = std::array<UINT8, 32>;

// A hash fed in pieces: Add any number of times, then Finish once.
class SHA256_HASH {
 public:
  SHA256_HASH();
  void Add(const UINT8 *Bytes, size_t Size);
  SHA256_DIGEST Finish();

 private:
  void Block(const UINT8 *Block);
  std::array<UINT32, 8> State;
  std::array<UINT8, 64> Pending;
  size_t PendingSize = 0;
  UINT64 TotalSize = 0;
};

SHA256_DIGEST Sha256(const UINT8 *Bytes, size_t Size);
SHA256_DIGEST Sha256(const std::string &Text);

// A PCR extended with Digest: SHA-256 of the old value and Digest.
SHA256_DIGEST Extend(const SHA256_DIGEST &Pcr, const SHA256_DIGEST &Digest);

// 64 lowercase hex digits.
std::string HexText(const SHA256_DIGEST &Digest);
