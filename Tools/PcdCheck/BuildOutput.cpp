// The build directory's walk and the names in its text files. AutoGen.h
// and the report are EDK II's own formats, read line by line: a line that
// does not have the expected form is no name.
#include "BuildOutput.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace {

namespace fs = std::filesystem;

bool EndsWith(const std::string &Text, const std::string &End) {
  return Text.size() >= End.size() && Text.compare(Text.size() - End.size(), End.size(), End) == 0;
}

bool IsWordCharacter(char Character) {
  return std::isalnum(static_cast<unsigned char>(Character)) || Character == '_';
}

std::string Trimmed(const std::string &Text) {
  size_t End = Text.size();
  while (End > 0 && std::isspace(static_cast<unsigned char>(Text[End - 1]))) {
    End--;
  }
  return Text.substr(0, End);
}

std::string Walk(const fs::path &Directory, BUILD_FILES &Files) {
  std::error_code Error;
  std::vector<fs::path> Names, Subdirectories;
  for (fs::directory_iterator It(Directory, Error), End; !Error && It != End; It.increment(Error)) {
    std::error_code TypeError;
    if (It->is_directory(TypeError) && !It->is_symlink(TypeError)) {
      Subdirectories.push_back(It->path());
    } else if (It->is_regular_file(TypeError)) {
      Names.push_back(It->path());
    }
  }
  if (Error) {
    return Directory.string() + " cannot be read: " + Error.message();
  }
  std::sort(Names.begin(), Names.end());
  std::sort(Subdirectories.begin(), Subdirectories.end());
  for (const fs::path &Path : Names) {
    const std::string Name = Path.filename().string();
    if (Name == "PEIPcdDataBase.raw" && Files.PeiDatabase.empty()) {
      Files.PeiDatabase = Path.string();
    } else if (Name == "DXEPcdDataBase.raw" && Files.DxeDatabase.empty()) {
      Files.DxeDatabase = Path.string();
    } else if (Name == "edk2-report.txt" && Files.Report.empty()) {
      Files.Report = Path.string();
    } else if (Name == "AutoGen.h") {
      Files.AutoGens.push_back(Path.string());
    } else if (EndsWith(Name, ".Fv") || EndsWith(Name, ".fv")) {
      Files.Volumes.push_back(Path.string());
    }
  }
  for (const fs::path &Path : Subdirectories) {
    const std::string Problem = Walk(Path, Files);
    if (!Problem.empty()) {
      return Problem;
    }
  }
  return "";
}

// "#define _PCD_TOKEN_NAME  DIGITSU": NAME and the number.
bool ReadTokenDefine(const std::string &Line, std::string &Name, unsigned long &Number) {
  const std::string Start = "#define _PCD_TOKEN_";
  if (Line.compare(0, Start.size(), Start) != 0) {
    return false;
  }
  size_t At = Start.size();
  while (At < Line.size() && IsWordCharacter(Line[At])) {
    At++;
  }
  Name = Line.substr(Start.size(), At - Start.size());
  const size_t Digits = Line.find_first_not_of(" \t", At);
  if (Name.empty() || Digits == At || Digits == std::string::npos) {
    return false;
  }
  const std::string Rest = Trimmed(Line.substr(Digits));
  if (Rest.size() < 2 || Rest.size() > 11 || Rest.back() != 'U' ||
      !std::all_of(Rest.begin(), Rest.end() - 1, [](char C) { return std::isdigit(static_cast<unsigned char>(C)); })) {
    return false;
  }
  Number = std::stoul(Rest.substr(0, Rest.size() - 1));
  return true;
}

void ReadAutoGen(const std::string &Path, BUILD_NAMES &Names) {
  std::ifstream File(Path);
  std::string Line, Name;
  unsigned long Number = 0;
  while (std::getline(File, Line)) {
    if (!ReadTokenDefine(Line, Name, Number)) {
      continue;
    }
    const size_t Split = Name.find("_Pcd");
    if (Name[0] == 'g' && Split != std::string::npos) {
      Names.ExNames.push_back({Name.substr(0, Split), Name.substr(Split + 1), Number});
    } else if (Name.compare(0, 3, "Pcd") == 0 && Number > 0) {
      Names.Plain.emplace(Number, Name);
    }
  }
}

// "    " or " *P ": a PCD line's first four columns.
bool IsFlags(const std::string &Line) {
  const auto Flag = [](char C) { return C == ' ' || C == '*' || (C >= 'A' && C <= 'Z'); };
  return Line.size() > 4 && Line[0] == ' ' && Flag(Line[1]) && Flag(Line[2]) && Line[3] == ' ';
}

// The report's database section: a token space's name on a line of its
// own, then its PCDs, "    PcdX    :    DYN   (UINT8) = ...", the first four
// columns flags.
void ReadReport(const std::string &Path, BUILD_NAMES &Names) {
  std::ifstream File(Path);
  std::string Line, Space;
  bool InDatabase = false;
  while (std::getline(File, Line)) {
    Line = Trimmed(Line);
    if (Line.compare(0, 39, "Platform Configuration Database Report") == 0) {
      InDatabase = true;
    } else if (InDatabase && Line.compare(0, 6, "<=====") == 0) {
      InDatabase = false;
    } else if (InDatabase && !Line.empty() && Line[0] == 'g' &&
               std::all_of(Line.begin(), Line.end(), IsWordCharacter)) {
      Space = Line;
    } else if (InDatabase && !Space.empty() && IsFlags(Line) && Line.compare(4, 3, "Pcd") == 0) {
      size_t End = 4;
      while (End < Line.size() && IsWordCharacter(Line[End])) {
        End++;
      }
      const size_t Colon = Line.find_first_not_of(' ', End);
      if (Colon == std::string::npos || Line[Colon] != ':') {
        continue;
      }
      const size_t Kind = Line.find_first_not_of(' ', Colon + 1);
      const std::string Type = Kind == std::string::npos ? "" : Line.substr(Kind, 3);
      if (Type == "DYN" || Type == "DEX") {
        const std::string Pcd = Line.substr(4, End - 4);
        Names.Spaces.emplace(Pcd, Space);
        Names.IsEx.emplace(Pcd, Type == "DEX");
      }
    }
  }
}

}  // namespace

std::string FindBuildFiles(const std::string &Directory, BUILD_FILES &Files) {
  Files = BUILD_FILES{};
  return Walk(Directory, Files);
}

BUILD_NAMES ReadBuildNames(const BUILD_FILES &Files) {
  BUILD_NAMES Names;
  for (const std::string &Path : Files.AutoGens) {
    ReadAutoGen(Path, Names);
  }
  if (!Files.Report.empty()) {
    ReadReport(Files.Report, Names);
  }
  return Names;
}
