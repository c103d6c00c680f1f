// BoardImage: judges a board's finished flash image before it is flashed
// (Tools/check-board-image.sh runs it).
#include <iostream>

#include "BoardImageCommand.h"

int main(int ArgumentCount, char **ArgumentValues) {
  return RunCheckBoardImage(std::vector<std::string>(ArgumentValues + 1, ArgumentValues + ArgumentCount), std::cout,
                            std::cerr);
}
