// The Secure Boot state the firmware declares in its global variables,
// reported so that the runner can tell that a Secure Boot run really ran
// with Secure Boot on (its control boot shows that it is enforced).
#include "Starter.h"

#include "Common/DebugConsole.h"

namespace {

// EFI_GLOBAL_VARIABLE, from the UEFI specification.
constexpr EFI_GUID GLOBAL_VARIABLE_GUID = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};

// "on", "off", or "absent" when the firmware has no such one-byte variable.
const CHAR8 *ReadFlag(const CHAR16 *Name) {
  UINT8 Value = 0;
  UINTN Size = sizeof(Value);
  const EFI_STATUS Status =
      Starter.SystemTable->RuntimeServices->GetVariable(Name, &GLOBAL_VARIABLE_GUID, nullptr, &Size, &Value);
  if (EFI_ERROR(Status) || Size != sizeof(Value)) {
    return "absent";
  }
  return Value != 0 ? "on" : "off";
}

}  // namespace

VOID ReportSecureBootState() {
  Put("SECUREBOOT ");
  Put(ReadFlag(u"SecureBoot"));
  Put(" setup-mode=");
  Put(ReadFlag(u"SetupMode"));
  EndLine();
}
