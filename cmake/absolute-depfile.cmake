# Rewrites the relative entries of a compiler's depfile as paths under DIR,
# for a compile run in DIR on a relative source path: CMake reads a custom
# command's relative depfile entries against the build directory, not the
# command's WORKING_DIRECTORY (policy CMP0116).
#   cmake -DDEPFILE=path/File.d -DDIR=dir -P absolute-depfile.cmake
file(READ "${DEPFILE}" Text)
string(REGEX REPLACE "(^|[ \t\n])([^ \t\n/\\\\][^ \t\n]*)" "\\1${DIR}/\\2" Text "${Text}")
file(WRITE "${DEPFILE}" "${Text}")
