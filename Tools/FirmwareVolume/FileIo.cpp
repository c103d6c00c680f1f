// The temporary file has a name of its own per run (mkstemp), so two runs
// writing one output, even at once, never share it; rename() then replaces
// the output in one step, and the last run to finish wins whole.
#include "FileIo.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Ucs2Text.h"

std::string UiNameOf(const std::string &Path, std::u16string &UiName) {
  std::string Name = Path.substr(Path.find_last_of('/') + 1);
  const size_t Dot = Name.find_last_of('.');
  if (Dot != std::string::npos && Dot != 0) {
    Name.resize(Dot);
  }
  UiName.clear();
  if (!Utf8ToUcs2(Name, UiName)) {
    return "the file name of " + Path + " is not UTF-8 text of the basic multilingual plane, which its "
           "user-interface name (UCS-2) cannot hold: give the file a name without such characters";
  }
  return {};
}

// Read with stdio, whose errors are return values: a stream buffer throws
// on a read error (a directory, say), which would end the tool unexplained.
bool ReadWholeFile(const std::string &Path, std::vector<UINT8> &Bytes, std::string &Error) {
  struct stat Status;
  if (Path.empty()) {
    Error = "no image file named";
    return false;
  }
  if (stat(Path.c_str(), &Status) != 0) {
    Error = "cannot read " + Path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(Status.st_mode)) {
    Error = "cannot read " + Path + ": " + (S_ISDIR(Status.st_mode) ? "a directory" : "not a regular file");
    return false;
  }
  std::FILE *Stream = std::fopen(Path.c_str(), "rb");
  if (Stream == nullptr) {
    Error = "cannot read " + Path + ": " + std::strerror(errno);
    return false;
  }
  Bytes.clear();
  UINT8 Chunk[65536];
  size_t Count;
  while ((Count = std::fread(Chunk, 1, sizeof Chunk, Stream)) > 0) {
    Bytes.insert(Bytes.end(), Chunk, Chunk + Count);
  }
  const bool Failed = std::ferror(Stream) != 0;
  const std::string Reason = std::strerror(errno);
  std::fclose(Stream);
  if (Failed) {
    Error = "cannot read " + Path + ": " + Reason;
    return false;
  }
  return true;
}

std::string WriteTemporaryBeside(const std::string &Output, const std::vector<UINT8> &Bytes,
                                 std::string &Temporary) {
  // rename() would fail on a directory only after the other outputs of the
  // run were renamed into place.
  struct stat Status;
  if (stat(Output.c_str(), &Status) == 0 && S_ISDIR(Status.st_mode)) {
    return "cannot write " + Output + ": a directory";
  }
  Temporary = Output + ".partial.XXXXXX";
  const int Descriptor = mkstemp(Temporary.data());
  if (Descriptor < 0) {
    return "cannot write a temporary file beside " + Output + ": " + std::strerror(errno);
  }
  // mkstemp makes the file readable by its owner alone; the output is an
  // ordinary build output, with the mode the umask gives a new file (0644
  // under 022), so that QEMU running as another user can read it.
  // The reason is taken at the call that failed: a later call may change errno.
  std::string WriteReason;
  const mode_t Mask = umask(0);
  umask(Mask);
  if (fchmod(Descriptor, 0666 & ~Mask) != 0) {
    WriteReason = std::strerror(errno);
  }
  for (size_t Done = 0; WriteReason.empty() && Done < Bytes.size();) {
    const ssize_t Count = write(Descriptor, Bytes.data() + Done, Bytes.size() - Done);
    if (Count < 0) {
      WriteReason = std::strerror(errno);
    } else if (Count == 0) {
      WriteReason = "no bytes written";
    } else {
      Done += static_cast<size_t>(Count);
    }
  }
  if (close(Descriptor) != 0 && WriteReason.empty()) {
    WriteReason = std::strerror(errno);
  }
  if (!WriteReason.empty()) {
    std::remove(Temporary.c_str());
    return "cannot write " + Temporary + ": " + WriteReason;
  }
  return {};
}

namespace {

// Path with its directory resolved (links, "..", "."), or Path itself when
// the directory cannot be resolved.
std::string ResolvedDirectory(const std::string &Path) {
  const size_t Slash = Path.find_last_of('/');
  const std::string Directory = Slash == std::string::npos ? "." : Slash == 0 ? "/" : Path.substr(0, Slash);
  char *Resolved = realpath(Directory.c_str(), nullptr);
  if (Resolved == nullptr) {
    return Path;
  }
  const std::string Result = std::string(Resolved) + "/" + Path.substr(Slash + 1);
  std::free(Resolved);
  return Result;
}

}  // namespace

bool NameOneFile(const std::string &A, const std::string &B) {
  struct stat First, Second;
  if (stat(A.c_str(), &First) == 0 && stat(B.c_str(), &Second) == 0) {
    return First.st_dev == Second.st_dev && First.st_ino == Second.st_ino;
  }
  return ResolvedDirectory(A) == ResolvedDirectory(B);
}

std::string RenameOver(const std::string &Temporary, const std::string &Output) {
  if (std::rename(Temporary.c_str(), Output.c_str()) != 0) {
    const std::string Reason = std::strerror(errno);
    std::remove(Temporary.c_str());
    return "cannot rename " + Temporary + " to " + Output + ": " + Reason;
  }
  return {};
}

std::string RenamePairOver(const std::string &FirstTemporary, const std::string &First,
                           const std::string &SecondTemporary, const std::string &Second) {
  struct stat Status;
  const bool HadFirst = lstat(First.c_str(), &Status) == 0;
  bool Exchanged = false;
  if (HadFirst) {
    Exchanged = renameat2(AT_FDCWD, FirstTemporary.c_str(), AT_FDCWD, First.c_str(), RENAME_EXCHANGE) == 0;
    // A file system that cannot exchange (EINVAL) gets the plain rename.
    if (!Exchanged && errno != EINVAL && errno != ENOSYS) {
      const std::string Reason = std::strerror(errno);
      std::remove(FirstTemporary.c_str());
      std::remove(SecondTemporary.c_str());
      return "cannot rename " + FirstTemporary + " to " + First + ": " + Reason;
    }
  }
  if (!Exchanged) {
    const std::string Error = RenameOver(FirstTemporary, First);
    if (!Error.empty()) {
      std::remove(SecondTemporary.c_str());
      return Error;
    }
  }
  if (std::rename(SecondTemporary.c_str(), Second.c_str()) != 0) {
    const std::string Reason = std::strerror(errno);
    std::remove(SecondTemporary.c_str());
    // FirstTemporary holds the earlier First after an exchange.
    if (Exchanged && renameat2(AT_FDCWD, FirstTemporary.c_str(), AT_FDCWD, First.c_str(), RENAME_EXCHANGE) == 0) {
      std::remove(FirstTemporary.c_str());
      return "cannot rename " + SecondTemporary + " to " + Second + ": " + Reason;
    }
    std::remove(First.c_str());
    return "cannot rename " + SecondTemporary + " to " + Second + ": " + Reason +
           (HadFirst ? "; the earlier " + First + " could not be kept (its file system cannot exchange two files)"
                     : "");
  }
  if (Exchanged) {
    std::remove(FirstTemporary.c_str());
  }
  return {};
}

std::string PutDirectoryInPlace(const std::string &Source, const std::string &Target) {
  struct stat Status;
  if (lstat(Source.c_str(), &Status) != 0 || !S_ISDIR(Status.st_mode)) {
    return Source + " is not a directory";
  }
  if (lstat(Target.c_str(), &Status) != 0) {
    if (renameat2(AT_FDCWD, Source.c_str(), AT_FDCWD, Target.c_str(), RENAME_NOREPLACE) == 0) {
      return {};
    }
    if (errno != EEXIST && errno != EINVAL) {
      return "cannot rename " + Source + " to " + Target + ": " + std::strerror(errno);
    }
  } else if (!S_ISDIR(Status.st_mode)) {
    return Target + " is not a directory";
  }
  if (renameat2(AT_FDCWD, Source.c_str(), AT_FDCWD, Target.c_str(), RENAME_EXCHANGE) == 0) {
    return {};
  }
  if (errno != EINVAL) {
    return "cannot exchange " + Source + " and " + Target + ": " + std::strerror(errno);
  }
  // No exchange on this file system: the earlier Target aside, Source in
  // its place, and the earlier one under Source's name.
  const std::string Aside = Source + ".earlier";
  const bool HadTarget = std::rename(Target.c_str(), Aside.c_str()) == 0;
  if (!HadTarget && errno != ENOENT) {
    return "cannot rename " + Target + " to " + Aside + ": " + std::strerror(errno);
  }
  if (std::rename(Source.c_str(), Target.c_str()) != 0) {
    const std::string Reason = std::strerror(errno);
    if (HadTarget) {
      std::rename(Aside.c_str(), Target.c_str());
    }
    return "cannot rename " + Source + " to " + Target + ": " + Reason;
  }
  if (HadTarget) {
    std::rename(Aside.c_str(), Source.c_str());
  }
  return {};
}

std::string WriteAtomically(const std::string &Output, const std::vector<UINT8> &Bytes) {
  std::string Temporary;
  std::string Error = WriteTemporaryBeside(Output, Bytes, Temporary);
  return Error.empty() ? RenameOver(Temporary, Output) : Error;
}
