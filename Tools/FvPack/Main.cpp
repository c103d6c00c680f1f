// FvPack: packs EFI applications into a PI firmware volume image.
#include <iostream>

#include "FvPackCommand.h"

int main(int ArgumentCount, char **ArgumentValues) {
  return RunFvPack(std::vector<std::string>(ArgumentValues + 1, ArgumentValues + ArgumentCount), std::cout,
                   std::cerr);
}
