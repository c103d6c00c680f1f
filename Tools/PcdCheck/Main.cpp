// CheckPcdTokens: the program behind Tools/check-pcd-tokens.sh.
#include <iostream>

#include "PcdCheckCommand.h"

int main(int ArgumentCount, char **ArgumentValues) {
  return RunPcdCheck(std::vector<std::string>(ArgumentValues + 1, ArgumentValues + ArgumentCount), std::cout,
                     std::cerr);
}
