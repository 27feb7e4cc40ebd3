# cmake -DIGMP_SOURCE_ROOT=<repository> -P cmake/CheckLayers.cmake
#
# Checks that every quoted include of a layer stays in that layer or below:
#
#   platform/            platform/ only (its own namespace folders)
#   Quipu/, QelQuipu/    platform/, Quipu/, QelQuipu/
#   services/            the above and services/
#   igmp/                the above and igmp/
#
# An include is resolved as the compiler resolves it: beside the including
# file first, then in platform/, then from the repository root. platform/
# and the root both hold folders named Quipu/ and QelQuipu/, so only the
# resolved file tells which layer an include reaches. Fails with one line
# per include that climbs.
cmake_minimum_required(VERSION 3.20)
if(NOT IGMP_SOURCE_ROOT)
  message(FATAL_ERROR "IGMP_SOURCE_ROOT is not set")
endif()
set(root ${IGMP_SOURCE_ROOT})

# The layer of a resolved file, as the name of its top folder ("platform",
# "Quipu", "services", ...).
function(layer_of file out)
  file(RELATIVE_PATH relative ${root} ${file})
  string(REGEX REPLACE "/.*" "" top "${relative}")
  set(${out} ${top} PARENT_SCOPE)
endfunction()

set(allowed_platform platform)
set(allowed_Quipu platform Quipu QelQuipu)
set(allowed_QelQuipu ${allowed_Quipu})
set(allowed_services ${allowed_Quipu} services)
set(allowed_igmp ${allowed_services} igmp)

set(faults "")
foreach(layer platform Quipu QelQuipu services igmp)
  file(GLOB_RECURSE sources ${root}/${layer}/*.h ${root}/${layer}/*.cpp)
  foreach(source ${sources})
    get_filename_component(here ${source} DIRECTORY)
    file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" name "${line}")
      set(resolved "")
      foreach(dir ${here} ${root}/platform ${root})
        if(NOT resolved AND EXISTS ${dir}/${name})
          set(resolved ${dir}/${name})
        endif()
      endforeach()
      file(RELATIVE_PATH shown ${root} ${source})
      if(NOT resolved)
        # Layers below the including one never see the root; anything else
        # that is not found would fail to build anyway.
        if(layer STREQUAL "platform")
          list(APPEND faults "${shown}: \"${name}\" is not in platform/")
        endif()
        continue()
      endif()
      layer_of(${resolved} reached)
      if(NOT reached IN_LIST allowed_${layer})
        list(APPEND faults "${shown}: \"${name}\" reaches ${reached}/, above ${layer}/")
      endif()
    endforeach()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "includes that climb the layers:\n  ${text}")
endif()
message(STATUS "every include stays in its layer or below")
