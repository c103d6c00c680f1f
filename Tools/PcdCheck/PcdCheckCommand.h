// check-pcd-tokens.sh's judgement: what PCD tokens 831, 832 and 833 are in
// an EDK II build, the numbers CorvaneLoader's plain Set8 calls take, and
// whether those calls can work there (Tools/check-pcd-tokens.sh runs it;
// its header tells the whole command).
#pragma once

#include <ostream>
#include <string>
#include <vector>

// Arguments: [--all] BUILD_DIR. Exit status 0 when the loader's three
// Set8 calls can work, 1 when not or when BUILD_DIR holds no readable PCD
// database, 2 for a bad argument.
int RunPcdCheck(const std::vector<std::string> &Arguments, std::ostream &Output, std::ostream &Errors);
