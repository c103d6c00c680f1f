// The command behind Tools/predict-pcr4.sh: PCR 4's SHA-256 value at the
// payload's start, computed from the two images.
#pragma once

#include <ostream>
#include <string>
#include <vector>

// usage: PredictPcr4 --payload FILE --loader FILE [--events]
// Returns the exit status: 0 with the value on the last line of Output, 1
// for a file that is missing or not a PE32+ image, 2 for a usage error;
// each error is one line on Errors.
int RunPredictPcr4(const std::vector<std::string> &Arguments, std::ostream &Output, std::ostream &Errors);
