# Checks that no generated file can be made by two build steps at once.
#
# The Makefile generator copies a custom command into every target of the
# same directory that needs its output. Two such targets that do not depend
# on each other may then run the command at the same time, and one run
# loses: a file packed twice at once, an image linked twice at once. The
# check configures the tree into a scratch directory, reads the build graph
# through CMake's file API and fails when one command (rule) belongs to two
# targets when none of them is built before all the others.
#
#   cmake -DSOURCE=dir -DSCRATCH=dir -P cmake/check-build-graph.cmake
cmake_minimum_required(VERSION 3.20)

if(NOT SOURCE OR NOT SCRATCH)
  message(FATAL_ERROR "usage: cmake -DSOURCE=dir -DSCRATCH=dir -P check-build-graph.cmake")
endif()

file(REMOVE_RECURSE "${SCRATCH}")
file(WRITE "${SCRATCH}/.cmake/api/v1/query/codemodel-v2" "")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S "${SOURCE}" -B "${SCRATCH}" -G "Unix Makefiles"
  RESULT_VARIABLE Result OUTPUT_VARIABLE Output ERROR_VARIABLE Output)
if(NOT Result EQUAL 0)
  message(FATAL_ERROR "configuring ${SOURCE} failed:\n${Output}")
endif()

set(Reply "${SCRATCH}/.cmake/api/v1/reply")
file(GLOB Index "${Reply}/index-*.json")
file(READ "${Index}" Json)
string(JSON CodeModel GET "${Json}" reply codemodel-v2 jsonFile)
file(READ "${Reply}/${CodeModel}" Json)
string(JSON Targets GET "${Json}" configurations 0 targets)
string(JSON TargetCount LENGTH "${Targets}")

# Per target: its direct dependencies (Deps_<n>) and the rules it runs;
# per rule: the targets that run it (RuleTargets_<hash>).
set(Names)
set(Rules)
math(EXPR Last "${TargetCount} - 1")
foreach(I RANGE ${Last})
  string(JSON Name GET "${Targets}" ${I} name)
  string(JSON Id GET "${Targets}" ${I} id)
  string(JSON File GET "${Targets}" ${I} jsonFile)
  set(NameOf_${Id} "${Name}")
  list(APPEND Names "${Name}")
  file(READ "${Reply}/${File}" Target)
  set(Deps_${Name})
  string(JSON DepCount ERROR_VARIABLE NoDeps LENGTH "${Target}" dependencies)
  if(NOT NoDeps AND DepCount GREATER 0)
    math(EXPR DepLast "${DepCount} - 1")
    foreach(D RANGE ${DepLast})
      string(JSON DepId GET "${Target}" dependencies ${D} id)
      list(APPEND DepIds_${Name} "${DepId}")
    endforeach()
  endif()
  string(JSON SourceCount ERROR_VARIABLE NoSources LENGTH "${Target}" sources)
  if(NOT NoSources AND SourceCount GREATER 0)
    math(EXPR SourceLast "${SourceCount} - 1")
    foreach(S RANGE ${SourceLast})
      string(JSON Path GET "${Target}" sources ${S} path)
      # A target's own stamp rule is its alone.
      if(Path MATCHES "\\.rule$" AND NOT Path MATCHES "/CMakeFiles/${Name}\\.rule$")
        string(MD5 Key "${Path}")
        if(NOT DEFINED RuleTargets_${Key})
          list(APPEND Rules "${Key}")
          set(RulePath_${Key} "${Path}")
        endif()
        list(APPEND RuleTargets_${Key} "${Name}")
      endif()
    endforeach()
  endif()
endforeach()
foreach(Name IN LISTS Names)
  foreach(DepId IN LISTS DepIds_${Name})
    list(APPEND Deps_${Name} "${NameOf_${DepId}}")
  endforeach()
endforeach()

# Reaches_<name>: every target <name> depends on, directly or not.
function(collect_reach Name)
  if(DEFINED Reaches_${Name})
    return()
  endif()
  set(Reach)
  foreach(Dep IN LISTS Deps_${Name})
    collect_reach("${Dep}")
    list(APPEND Reach "${Dep}" ${Reaches_${Dep}})
  endforeach()
  list(REMOVE_DUPLICATES Reach)
  set(Reaches_${Name} "${Reach}" PARENT_SCOPE)
endfunction()

# A rule shared by several targets is safe when one of them runs it first:
# every other target depends on that one, and then finds the file made.
set(Problems)
foreach(Key IN LISTS Rules)
  set(Owners ${RuleTargets_${Key}})
  list(LENGTH Owners Count)
  if(Count LESS 2)
    continue()
  endif()
  set(First)
  foreach(Candidate IN LISTS Owners)
    set(AllReach TRUE)
    foreach(Other IN LISTS Owners)
      collect_reach("${Other}")
      if(NOT Other STREQUAL Candidate AND NOT Candidate IN_LIST Reaches_${Other})
        set(AllReach FALSE)
      endif()
    endforeach()
    if(AllReach)
      set(First "${Candidate}")
    endif()
  endforeach()
  if(NOT First)
    string(REGEX REPLACE "\\.rule$" "" Output "${RulePath_${Key}}")
    file(RELATIVE_PATH Output "${SCRATCH}" "${Output}")
    list(JOIN Owners ", " OwnerText)
    list(APPEND Problems "${Output}: made in ${OwnerText}, none of which the others depend on")
  endif()
endforeach()

list(LENGTH Rules RuleCount)
if(Problems)
  list(JOIN Problems "\n  " Text)
  message(FATAL_ERROR "generated files that a parallel build may make twice at once:\n  ${Text}")
endif()
message(STATUS "${TargetCount} targets, ${RuleCount} generated-file rules: each can run in one build step at a time")
