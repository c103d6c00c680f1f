# Prints the size of a PE32+ image and of each of its sections, read from
# the image's own headers. Run after every EFI link:
#   cmake -DIMAGE=path/Name.efi [-DBUDGET=bytes] -P image-report.cmake
# The budget is only shown here; Tools/check-image.sh enforces it.

file(SIZE "${IMAGE}" FileSize)
file(READ "${IMAGE}" Hex HEX)

# The little-endian unsigned value of Width bytes at byte Offset.
function(read_le Out Offset Width)
  math(EXPR Start "(${Offset}) * 2")
  set(Value 0)
  math(EXPR Last "${Width} - 1")
  foreach(Index RANGE ${Last} 0 -1)
    math(EXPR At "${Start} + ${Index} * 2")
    string(SUBSTRING "${Hex}" ${At} 2 Byte)
    math(EXPR Value "(${Value} << 8) + 0x${Byte}")
  endforeach()
  set(${Out} ${Value} PARENT_SCOPE)
endfunction()

read_le(PeOffset 60 4)
read_le(SectionCount "${PeOffset} + 6" 2)
read_le(OptionalSize "${PeOffset} + 20" 2)
math(EXPR SectionTable "${PeOffset} + 24 + ${OptionalSize}")

get_filename_component(ImageName "${IMAGE}" NAME)
if(BUDGET)
  set(BudgetNote " (budget ${BUDGET})")
  if(FileSize GREATER BUDGET)
    set(BudgetNote " (OVER the budget of ${BUDGET})")
  endif()
endif()
message("${ImageName}: ${FileSize} bytes on disk${BudgetNote}")
message("  section   in memory       in file  access")

# Pads Text with spaces to Width characters.
function(pad Out Text Width)
  string(LENGTH "${Text}" Length)
  set(Padded "${Text}")
  if(Length LESS Width)
    math(EXPR Missing "${Width} - ${Length}")
    string(REPEAT " " ${Missing} Spaces)
    string(APPEND Padded "${Spaces}")
  endif()
  set(${Out} "${Padded}" PARENT_SCOPE)
endfunction()

math(EXPR LastSection "${SectionCount} - 1")
foreach(Index RANGE ${LastSection})
  math(EXPR Header "${SectionTable} + ${Index} * 40")

  # The name is up to eight ASCII bytes, padded with zeros.
  set(SectionName "")
  foreach(Position RANGE 7)
    read_le(Code "${Header} + ${Position}" 1)
    if(Code EQUAL 0)
      break()
    endif()
    string(ASCII ${Code} Char)
    string(APPEND SectionName "${Char}")
  endforeach()

  read_le(VirtualSize "${Header} + 8" 4)
  read_le(RawSize "${Header} + 16" 4)
  read_le(Flags "${Header} + 36" 4)
  math(EXPR VirtualHex "${VirtualSize}" OUTPUT_FORMAT HEXADECIMAL)

  set(Access "")
  foreach(Permission IN ITEMS "0x40000000=r" "0x80000000=w" "0x20000000=x")
    string(REPLACE "=" ";" Permission "${Permission}")
    list(GET Permission 0 Bit)
    list(GET Permission 1 Letter)
    math(EXPR Set "${Flags} & ${Bit}")
    if(Set)
      string(APPEND Access "${Letter}")
    else()
      string(APPEND Access "-")
    endif()
  endforeach()

  pad(NameColumn "${SectionName}" 10)
  pad(MemoryColumn "${VirtualHex} (${VirtualSize})" 16)
  pad(FileColumn "${RawSize}" 9)
  message("  ${NameColumn}${MemoryColumn}${FileColumn}${Access}")
endforeach()
