# Builds freestanding PE32+ EFI applications (x86-64, subsystem 10) with
# clang and lld-link, outside the host toolchain. Nothing is linked but the
# given sources: a call the compiler emits to memcpy, memset or a stack
# probe (__chkstk) stays undefined and fails the link.

find_program(EFI_CLANG NAMES clang++ clang++-14 REQUIRED)
find_program(EFI_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)

set(EFI_COMPILE_FLAGS
  --target=x86_64-unknown-windows-msvc
  -std=c++17
  -ffreestanding -nostdlibinc
  -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fno-stack-protector -mno-red-zone
  -fno-asynchronous-unwind-tables -fno-unwind-tables
  -ffunction-sections -fdata-sections
  -Os
  -Wall -Wextra -Werror
  CACHE STRING "clang flags for EFI application objects")

set(EFI_LINK_FLAGS
  /nologo
  /subsystem:efi_application
  /nodefaultlib
  /opt:ref /opt:icf
  /Brepro
  CACHE STRING "lld-link flags for EFI applications")

# add_efi_application(Name ENTRY Symbol SOURCES src... [INCLUDES dir...] [DEFINES def...])
# produces ${CMAKE_BINARY_DIR}/Name.efi and a target Name.
function(add_efi_application Name)
  cmake_parse_arguments(EFI "" "ENTRY" "SOURCES;INCLUDES;DEFINES" ${ARGN})
  set(IncludeFlags)
  foreach(Dir IN LISTS EFI_INCLUDES)
    list(APPEND IncludeFlags "-I${Dir}")
  endforeach()
  set(DefineFlags)
  foreach(Def IN LISTS EFI_DEFINES)
    list(APPEND DefineFlags "-D${Def}")
  endforeach()

  set(Objects)
  foreach(Source IN LISTS EFI_SOURCES)
    get_filename_component(SourcePath "${Source}" ABSOLUTE)
    file(RELATIVE_PATH RelPath "${CMAKE_SOURCE_DIR}" "${SourcePath}")
    set(Object "${CMAKE_BINARY_DIR}/efi/${Name}/${RelPath}.obj")
    get_filename_component(ObjectDir "${Object}" DIRECTORY)
    add_custom_command(
      OUTPUT "${Object}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${ObjectDir}"
      COMMAND ${EFI_CLANG} ${EFI_COMPILE_FLAGS} ${IncludeFlags} ${DefineFlags}
              -MD -MF "${Object}.d" -c "${SourcePath}" -o "${Object}"
      DEPENDS "${SourcePath}"
      DEPFILE "${Object}.d"
      COMMENT "EFI compile ${RelPath}"
      VERBATIM)
    list(APPEND Objects "${Object}")
  endforeach()

  set(Image "${CMAKE_BINARY_DIR}/${Name}.efi")
  add_custom_command(
    OUTPUT "${Image}"
    COMMAND ${EFI_LLD_LINK} ${EFI_LINK_FLAGS} /entry:${EFI_ENTRY} "/out:${Image}" ${Objects}
    DEPENDS ${Objects}
    COMMENT "EFI link ${Name}.efi"
    VERBATIM)
  add_custom_target(${Name} ALL DEPENDS "${Image}")
  set_target_properties(${Name} PROPERTIES EFI_IMAGE "${Image}")
endfunction()
