// PredictPcr4: PCR 4 at the payload's start (Tools/predict-pcr4.sh runs it).
#include <iostream>

#include "PredictPcr4Command.h"

int main(int ArgumentCount, char **ArgumentValues) {
  return RunPredictPcr4(std::vector<std::string>(ArgumentValues + 1, ArgumentValues + ArgumentCount), std::cout,
                        std::cerr);
}
