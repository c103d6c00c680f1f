/*
 * Computes SHA-256 incrementally and builds the one-shot, PCR-extend and hex helpers on it. Add
 * gathers input in Pending and hands each full 64 bytes to Block, which folds them into State.
 * Finish sends the padding through Add as well, so it alters the object, and a further message
 * needs a new SHA256_HASH.
 */
#include "Sha256.h"

#include <cstring>

namespace {

constexpr std::array<UINT32, 64> ROUND_CONSTANTS = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::array<UINT32, 8> INITIAL_STATE = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Bits must be 1 to 31, because a shift by 32 is undefined for a 32-bit value; the callers here
// use 2 to 25.
constexpr UINT32 Rotate(UINT32 Value, int Bits) { return (Value >> Bits) | (Value << (32 - Bits)); }

}  // namespace

SHA256_HASH::SHA256_HASH() : State(INITIAL_STATE), Pending{} {}

// Reads exactly 64 bytes, as sixteen big-endian words whatever the host's byte order, and expands
// them to one word per round.
void SHA256_HASH::Block(const UINT8 *Bytes) {
  std::array<UINT32, 64> Words;
  for (size_t Index = 0; Index < 16; Index++) {
    Words[Index] = static_cast<UINT32>(Bytes[4 * Index]) << 24 | static_cast<UINT32>(Bytes[4 * Index + 1]) << 16 |
                   static_cast<UINT32>(Bytes[4 * Index + 2]) << 8 | Bytes[4 * Index + 3];
  }
  for (size_t Index = 16; Index < 64; Index++) {
    const UINT32 S0 = Rotate(Words[Index - 15], 7) ^ Rotate(Words[Index - 15], 18) ^ (Words[Index - 15] >> 3);
    const UINT32 S1 = Rotate(Words[Index - 2], 17) ^ Rotate(Words[Index - 2], 19) ^ (Words[Index - 2] >> 10);
    Words[Index] = Words[Index - 16] + S0 + Words[Index - 7] + S1;
  }
  UINT32 A = State[0], B = State[1], C = State[2], D = State[3], E = State[4], F = State[5], G = State[6],
         H = State[7];
  for (size_t Index = 0; Index < 64; Index++) {
    const UINT32 T1 = H + (Rotate(E, 6) ^ Rotate(E, 11) ^ Rotate(E, 25)) + ((E & F) ^ (~E & G)) +
                      ROUND_CONSTANTS[Index] + Words[Index];
    const UINT32 T2 = (Rotate(A, 2) ^ Rotate(A, 13) ^ Rotate(A, 22)) + ((A & B) ^ (A & C) ^ (B & C));
    // Each variable is copied on before it is overwritten, so the order of these assignments
    // matters; E needs the old D, and T1 and T2 were computed from the old values.
    H = G;
    G = F;
    F = E;
    E = D + T1;
    D = C;
    C = B;
    B = A;
    A = T1 + T2;
  }
  const UINT32 Rounds[] = {A, B, C, D, E, F, G, H};
  for (size_t Index = 0; Index < 8; Index++) {
    State[Index] += Rounds[Index];
  }
}

// PendingSize is below 64 between calls, so Take is at least 1 on each pass. Feeding 130 bytes to
// a new hash runs Block twice and leaves 2 bytes pending.
void SHA256_HASH::Add(const UINT8 *Bytes, size_t Size) {
  TotalSize += Size;
  while (Size > 0) {
    const size_t Take = std::min(Size, Pending.size() - PendingSize);
    std::memcpy(Pending.data() + PendingSize, Bytes, Take);
    PendingSize += Take;
    Bytes += Take;
    Size -= Take;
    if (PendingSize == Pending.size()) {
      Block(Pending.data());
      PendingSize = 0;
    }
  }
}

SHA256_DIGEST SHA256_HASH::Finish() {
  // Taken before the padding, because Add counts padding bytes in TotalSize too.
  const UINT64 Bits = TotalSize * 8;
  const UINT8 One = 0x80, Zero = 0;
  Add(&One, 1);
  // Stops with 8 bytes free for the length. After a 3-byte message and the 0x80 byte, 52 zeros
  // follow; after a 60-byte one, 3 zeros complete the block and 56 more fill the next.
  while (PendingSize != 56) {
    Add(&Zero, 1);
  }
  UINT8 Length[8];
  for (size_t Index = 0; Index < 8; Index++) {
    Length[Index] = static_cast<UINT8>(Bits >> (56 - 8 * Index));
  }
  // These 8 bytes complete the block, so Add runs Block a last time and State is final when the
  // digest is read from it.
  Add(Length, sizeof(Length));
  SHA256_DIGEST Digest;
  for (size_t Index = 0; Index < 32; Index++) {
    Digest[Index] = static_cast<UINT8>(State[Index / 4] >> (24 - 8 * (Index % 4)));
  }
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
