// The Authenticode digest of a PE/COFF image, as the firmware measures an
// image it loads (EV_EFI_BOOT_SERVICES_APPLICATION) and as sbsign signs
// it: SHA-256 over the headers without the checksum and the certificate
// table's directory entry, the sections' raw data in file order, and
// whatever follows them but the certificate table itself. `pesign --hash`
// prints the same but for an image whose section table is not in file
// order (it hashes in table order).
#pragma once

#include <string>
#include <vector>

#include "Sha256.h"

// Empty on success, with the digest in Digest; otherwise why Image is not a
// PE32+ image whose headers and sections lie inside it.
std::string AuthenticodeSha256(const std::vector<UINT8> &Image, SHA256_DIGEST &Digest);
