// What check-pcd-tokens.sh reads from an EDK II build's output directory:
// the two PCD databases GenPcdDb wrote, the firmware volumes GenFds wrote,
// and the names of the tokens in the modules' AutoGen.h files and the
// build report.
#pragma once

#include <map>
#include <string>
#include <vector>

struct BUILD_FILES {
  std::string PeiDatabase;  // PEIPcdDataBase.raw, or empty
  std::string DxeDatabase;  // DXEPcdDataBase.raw, or empty
  std::string Report;       // edk2-report.txt, or empty
  std::vector<std::string> AutoGens;
  std::vector<std::string> Volumes;  // *.Fv
};

// Walks Directory top-down, each directory's files (by name) before its
// subdirectories (by name); of several databases or reports the first one
// met counts. Empty on success; otherwise why Directory cannot be walked.
std::string FindBuildFiles(const std::string &Directory, BUILD_FILES &Files);

struct BUILD_NAMES {
  // AutoGen.h: "_PCD_TOKEN_PcdX  26U", a module's plain token number.
  std::map<unsigned long, std::string> Plain;
  // AutoGen.h: "_PCD_TOKEN_gSpace_PcdX  196613U", a DynamicEx one's token
  // space, name and number.
  struct EX_NAME {
    std::string Space, Pcd;
    unsigned long Number;
  };
  std::vector<EX_NAME> ExNames;
  // The report's Platform Configuration Database section: the token space
  // of each dynamic PCD, and which of them are DynamicEx.
  std::map<std::string, std::string> Spaces;
  std::map<std::string, bool> IsEx;
};

// Reads the names from Files' AutoGen.h files and report; a file that
// cannot be read adds nothing.
BUILD_NAMES ReadBuildNames(const BUILD_FILES &Files);
