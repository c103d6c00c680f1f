# The loader's stand-in for the launch-cost run (ReturnAtOnce.cpp) against
# CorvaneLoader.efi, read from the PE headers of both images.
#
#   cmake -DLOADER=CorvaneLoader.efi -DBARE=Bare.efi -DOUTPUT=StandInFiller.h -P StandInLayout.cmake
# writes the header that sizes the stand-in's fillers to give it the
# loader's section sizes; Bare.efi is the stand-in built with one byte of each.
#
#   cmake -DLOADER=CorvaneLoader.efi -DSTAND_IN=StandIn.efi -P StandInLayout.cmake
# prints one line: whether the two have the same file size, size in memory
# and sections (name, size in memory, size in the file, access flags).
cmake_minimum_required(VERSION 3.20)

include("${CMAKE_CURRENT_LIST_DIR}/../../../cmake/read-le.cmake")

# Sets <Prefix>_LAYOUT to a one-line description of Image and, per section,
# <Prefix>_<name>_MEMORY, the section's size in memory (name without dot).
function(read_layout Prefix Image)
  read_pe_image("${Image}")
  file(SIZE "${Image}" FileSize)
  read_le(Pe 60 4)
  read_le(SectionCount "${Pe} + 6" 2)
  read_le(OptionalSize "${Pe} + 20" 2)
  read_le(ImageSize "${Pe} + 24 + 56" 4)
  set(Layout "${FileSize} bytes in the file, ${ImageSize} in memory")
  math(EXPR LastSection "${SectionCount} - 1")
  foreach(Index RANGE ${LastSection})
    math(EXPR Header "${Pe} + 24 + ${OptionalSize} + ${Index} * 40")
    math(EXPR NameAt "${Header} * 2")
    string(SUBSTRING "${Hex}" ${NameAt} 16 NameHex)
    string(REGEX REPLACE "(00)+$" "" NameHex "${NameHex}")
    set(Name "")
    string(LENGTH "${NameHex}" Length)
    foreach(At RANGE 0 ${Length} 2)
      if(At LESS Length)
        string(SUBSTRING "${NameHex}" ${At} 2 Byte)
        math(EXPR Code "0x${Byte}")
        string(ASCII ${Code} Char)
        string(APPEND Name "${Char}")
      endif()
    endforeach()
    read_le(Memory "${Header} + 8" 4)
    read_le(InFile "${Header} + 16" 4)
    read_le(Flags "${Header} + 36" 4)
    math(EXPR Flags "${Flags}" OUTPUT_FORMAT HEXADECIMAL)
    string(APPEND Layout "; ${Name} ${Memory} in memory, ${InFile} in the file, flags ${Flags}")
    string(REPLACE "." "" Key "${Name}")
    set(${Prefix}_${Key}_MEMORY ${Memory} PARENT_SCOPE)
  endforeach()
  set(${Prefix}_LAYOUT "${Layout}" PARENT_SCOPE)
endfunction()

read_layout(Loader "${LOADER}")
get_filename_component(LoaderName "${LOADER}" NAME)

if(OUTPUT)
  read_layout(Bare "${BARE}")
  foreach(Section IN ITEMS text data)
    if(NOT DEFINED Loader_${Section}_MEMORY OR NOT DEFINED Bare_${Section}_MEMORY)
      message(FATAL_ERROR "the stand-in needs a .${Section} section in ${LoaderName} (${Loader_LAYOUT}) "
                          "and in ${BARE} (${Bare_LAYOUT})")
    endif()
    # The bare image holds one byte of filler in each section.
    math(EXPR Filler_${Section} "${Loader_${Section}_MEMORY} - ${Bare_${Section}_MEMORY} + 1")
    if(Filler_${Section} LESS 1)
      message(FATAL_ERROR "${LoaderName}'s .${Section} (${Loader_${Section}_MEMORY} bytes) is smaller than the "
                          "stand-in's own (${Bare_${Section}_MEMORY} bytes with one byte of filler)")
    endif()
  endforeach()
  file(WRITE "${OUTPUT}.new"
    "// Made by Test/Ovmf/LaunchCost/StandInLayout.cmake from ${LoaderName}: ${Loader_LAYOUT}.\n"
    "#define TEXT_FILLER_BYTES ${Filler_text}\n"
    "#define DATA_FILLER_BYTES ${Filler_data}\n")
  file(RENAME "${OUTPUT}.new" "${OUTPUT}")
else()
  read_layout(StandIn "${STAND_IN}")
  get_filename_component(StandInName "${STAND_IN}" NAME)
  if(StandIn_LAYOUT STREQUAL Loader_LAYOUT)
    message("${StandInName} has the layout of ${LoaderName}: ${Loader_LAYOUT}")
  else()
    message("${StandInName} DIFFERS from ${LoaderName}: ${StandInName} ${StandIn_LAYOUT}; "
            "${LoaderName} ${Loader_LAYOUT}")
  endif()
endif()
