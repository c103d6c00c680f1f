# read_le(Out Offset Width): the little-endian unsigned value of Width bytes
# at byte Offset of Hex, the caller's copy of a file read with
# file(READ ... HEX). Offset may be an expression.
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
