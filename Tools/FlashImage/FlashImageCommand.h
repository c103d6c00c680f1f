// The FlashImage command line: reads the firmware's code and variable
// images and the EFI images, writes the pair that boots the loader.
#pragma once

#include <ostream>
#include <string>
#include <vector>

// usage: FlashImage --code CODE.fd --vars VARS.fd --loader LOADER.efi --payload PAYLOAD.efi
//                   [--driver GUID=DRIVER.efi]... [--options TEXT]
//                   --out-code FILE --out-vars FILE
//        FlashImage --help
// Returns the process exit status: 0 when both outputs were written (with
// a summary on Output) or the help printed, 1 for bad input, 2 for a usage
// error. On any error one line goes to Errors and neither output file is
// created or changed.
int RunFlashImage(const std::vector<std::string> &Arguments, std::ostream &Output, std::ostream &Errors);
