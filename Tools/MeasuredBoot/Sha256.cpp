#include "Sha256.h"

#include <new>
#include <openssl/evp.h>

namespace {

void Check(int Succeeded) {
  if (Succeeded != 1) {
    throw std::bad_alloc();
  }
}

}  // namespace

void SHA256_HASH::FREE_CONTEXT::operator()(evp_md_ctx_st *Context) const { EVP_MD_CTX_free(Context); }

SHA256_HASH::SHA256_HASH() : Context(EVP_MD_CTX_new()) {
  Check(Context != nullptr);
  Check(EVP_DigestInit_ex(Context.get(), EVP_sha256(), nullptr));
}

void SHA256_HASH::Add(const UINT8 *Bytes, size_t Size) { Check(EVP_DigestUpdate(Context.get(), Bytes, Size)); }

SHA256_DIGEST SHA256_HASH::Finish() {
  SHA256_DIGEST Digest;
  unsigned int Size = 0;
  Check(EVP_DigestFinal_ex(Context.get(), Digest.data(), &Size));
  Check(Size == Digest.size());
  return Digest;
}

SHA256_DIGEST Sha256(const UINT8 *Bytes, size_t Size) {
  SHA256_HASH Hash;
  Hash.Add(Bytes, Size);
  return Hash.Finish();
}

SHA256_DIGEST Sha256(const std::string &Text) {
  return Sha256(reinterpret_cast<const UINT8 *>(Text.data()), Text.size());
}

SHA256_DIGEST Extend(const SHA256_DIGEST &Pcr, const SHA256_DIGEST &Digest) {
  SHA256_HASH Hash;
  // The old value must go in first; swapping the two gives a different PCR.
  Hash.Add(Pcr.data(), Pcr.size());
  Hash.Add(Digest.data(), Digest.size());
  return Hash.Finish();
}

std::string HexText(const SHA256_DIGEST &Digest) {
  static const char DIGITS[] = "0123456789abcdef";
  std::string Text;
  for (const UINT8 Byte : Digest) {
    // The high half comes first, so 0x0A becomes "0a" and each byte gives two digits.
    Text += DIGITS[Byte >> 4];
    Text += DIGITS[Byte & 0xF];
  }
  return Text;
}
