# Builds freestanding PE32+ EFI images (x86-64; applications, subsystem 10,
# unless SUBSYSTEM says otherwise) with clang and lld-link, outside the host toolchain. Nothing is linked but the
# given sources: a call the compiler emits to memcpy, memset or a stack
# probe (__chkstk) stays undefined and fails the link.
#
# Every image is built for size and for firmware memory protection:
# - the sources are compiled to bitcode (-flto) at -Oz and optimised as one
#   unit at link time, so helpers used once are inlined and unused code and
#   data never reach the image (/opt:ref, /opt:icf fold what is left);
# - read-only data is merged into .text: one read-execute section instead
#   of two saves a 4 KiB page in memory and a 512-byte block in the file;
#   zero-initialised globals stay in a data section with no file bytes;
# - sections are 4 KiB aligned in memory and 512 bytes in the file, code is
#   never writable, data never executable, and the image is marked
#   NX-compatible and relocatable (/fixed is never given, so lld-link emits
#   a base relocation for every absolute address the image holds; x86-64
#   code reaches its own data RIP-relative and needs none);
# - the header timestamp is fixed and no debug directory is written, so two
#   builds of the same sources give the same bytes wherever they are built.
#
# The objects carry DWARF; it never reaches Name.efi, but a second link of
# the same objects gives Name.debug: the same image with symbols, for gdb.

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
  -Oz -flto
  -g -gdwarf-4 "-fdebug-prefix-map=${CMAKE_SOURCE_DIR}=." -mllvm -dwarf-linkage-names=Abstract
  -Wall -Wextra -Werror)

set(EFI_LINK_FLAGS
  /nologo
  /nodefaultlib
  /opt:ref /opt:icf
  /merge:.rdata=.text
  /filealign:512
  /dynamicbase /nxcompat
  /timestamp:0)

# Added for Name.debug only. Without linkage names gdb knows the functions
# by their plain names (break LaunchPayload) instead of MSVC-mangled ones;
# the same option is in the compile flags for objects built without -flto.
set(EFI_DEBUG_LINK_FLAGS
  /debug:dwarf
  /mllvm:-dwarf-linkage-names=Abstract)

set(EFI_IMAGE_REPORT "${CMAKE_CURRENT_LIST_DIR}/image-report.cmake")
set(EFI_ABSOLUTE_DEPFILE "${CMAKE_CURRENT_LIST_DIR}/absolute-depfile.cmake")

# add_efi_application(Name ENTRY Symbol SOURCES src... [INCLUDES dir...] [DEFINES def...]
#                     [COMPILE_OPTIONS flag...] [LINK_OPTIONS flag...] [SIZE_BUDGET bytes]
#                     [SUBSYSTEM application|boot_service_driver])
# produces ${CMAKE_BINARY_DIR}/Name.efi, its symbols ${CMAKE_BINARY_DIR}/Name.debug,
# the linker's map of Name.efi (Name.map: where each function and constant
# lies, its size and alignment), the same in link.exe's format (Name.link.map:
# each function's and constant's RVA and preferred address, with no build
# path in it, which the release ships beside the image) and a target Name. COMPILE_OPTIONS and
# LINK_OPTIONS follow the common flags. The link prints the file size, each
# section and what fills .text; with a SIZE_BUDGET (shown beside the size)
# also the bytes of each function and constant, and the budget is written to
# ${CMAKE_BINARY_DIR}/Name.budget for Tools/test.sh's image checks.
# SUBSYSTEM boot_service_driver (11) makes a DXE driver, which stays
# resident when its entry returns success; the default is an application.
function(add_efi_application Name)
  cmake_parse_arguments(Arg "" "ENTRY;SIZE_BUDGET;SUBSYSTEM" "SOURCES;INCLUDES;DEFINES;COMPILE_OPTIONS;LINK_OPTIONS" ${ARGN})
  if(NOT Arg_SUBSYSTEM)
    set(Arg_SUBSYSTEM application)
  endif()
  if(NOT Arg_SUBSYSTEM MATCHES "^(application|boot_service_driver)$")
    message(FATAL_ERROR "add_efi_application(${Name}): SUBSYSTEM takes application or boot_service_driver, not '${Arg_SUBSYSTEM}'")
  endif()
  set(IncludeFlags)
  foreach(Dir IN LISTS Arg_INCLUDES)
    list(APPEND IncludeFlags "-I${Dir}")
  endforeach()
  set(DefineFlags)
  foreach(Def IN LISTS Arg_DEFINES)
    list(APPEND DefineFlags "-D${Def}")
  endforeach()

  set(Objects)
  foreach(Source IN LISTS Arg_SOURCES)
    get_filename_component(SourcePath "${Source}" ABSOLUTE)
    file(RELATIVE_PATH RelPath "${CMAKE_SOURCE_DIR}" "${SourcePath}")
    set(Object "${CMAKE_BINARY_DIR}/efi/${Name}/${RelPath}.obj")
    get_filename_component(ObjectDir "${Object}" DIRECTORY)
    # Compiled in the source root on its relative path: the MSVC ABI names
    # an anonymous namespace by a hash of the main file's path as given,
    # and the linker's maps show such names, so an absolute path would make
    # the maps differ between checkouts. The depfile's entries are made
    # absolute again for CMake.
    add_custom_command(
      OUTPUT "${Object}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${ObjectDir}"
      COMMAND ${EFI_CLANG} ${EFI_COMPILE_FLAGS} ${Arg_COMPILE_OPTIONS} ${IncludeFlags} ${DefineFlags}
              -MD -MF "${Object}.d" -c "${RelPath}" -o "${Object}"
      COMMAND ${CMAKE_COMMAND} "-DDEPFILE=${Object}.d" "-DDIR=${CMAKE_SOURCE_DIR}" -P "${EFI_ABSOLUTE_DEPFILE}"
      WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
      DEPENDS "${SourcePath}"
      DEPFILE "${Object}.d"
      COMMENT "EFI compile ${RelPath}"
      VERBATIM)
    list(APPEND Objects "${Object}")
  endforeach()

  set(Image "${CMAKE_BINARY_DIR}/${Name}.efi")
  if(Arg_SIZE_BUDGET)
    file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/${Name}.budget" CONTENT "${Arg_SIZE_BUDGET}\n")
  endif()
  set(Symbols "${CMAKE_BINARY_DIR}/${Name}.debug")
  set(Map "${CMAKE_BINARY_DIR}/${Name}.map")
  set(LinkMap "${CMAKE_BINARY_DIR}/${Name}.link.map")
  set(Link ${EFI_LLD_LINK} ${EFI_LINK_FLAGS} /subsystem:efi_${Arg_SUBSYSTEM} ${Arg_LINK_OPTIONS} /entry:${Arg_ENTRY})
  add_custom_command(
    OUTPUT "${Image}" "${Symbols}" "${Map}" "${LinkMap}"
    COMMAND ${Link} "/out:${Image}" "/lldmap:${Map}" "/map:${LinkMap}" ${Objects}
    COMMAND ${Link} ${EFI_DEBUG_LINK_FLAGS} "/out:${Symbols}" ${Objects}
    COMMAND ${CMAKE_COMMAND} "-DIMAGE=${Image}" "-DBUDGET=${Arg_SIZE_BUDGET}" "-DMAP=${Map}" -P "${EFI_IMAGE_REPORT}"
    DEPENDS ${Objects} "${EFI_IMAGE_REPORT}"
    COMMENT "EFI link ${Name}.efi"
    VERBATIM)
  add_custom_target(${Name} ALL DEPENDS "${Image}" "${Symbols}")
  set_target_properties(${Name} PROPERTIES EFI_IMAGE "${Image}" EFI_SYMBOLS "${Symbols}")
endfunction()
