// FlashImage: puts the loader, its payload and platform drivers into the
// firmware's flash image, with a boot option that starts the loader.
#include <iostream>

#include "FlashImageCommand.h"

int main(int ArgumentCount, char **ArgumentValues) {
  return RunFlashImage(std::vector<std::string>(ArgumentValues + 1, ArgumentValues + ArgumentCount), std::cout,
                       std::cerr);
}
