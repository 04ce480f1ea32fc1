# vlm_standin(<target> WINDOWS_NAME <name> DESTINATION <SYSTEM32|DATA_BIN>
#             SOURCES <files...> [LIBRARIES <libs...>])
# Builds a stand-in for a Windows program: an ELF executable that links the
# platform library, written under its Windows file name into the program's
# Data\Bin folder or into the machine tools that `machine init` installs
# into the simulated PC's System32.
function(vlm_standin target)
  cmake_parse_arguments(ARG "" "WINDOWS_NAME;DESTINATION" "SOURCES;LIBRARIES" ${ARGN})
  if(ARG_DESTINATION STREQUAL "SYSTEM32")
    set(dir ${VLM_MACHINE_TOOLS_DIR})
  elseif(ARG_DESTINATION STREQUAL "DATA_BIN")
    set(dir ${VLM_DATA_BIN_DIR})
  else()
    message(FATAL_ERROR "vlm_standin(${target}): DESTINATION must be SYSTEM32 or DATA_BIN")
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE velmorin_platform ${ARG_LIBRARIES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/standins)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${ARG_WINDOWS_NAME} SUFFIX ""
                        RUNTIME_OUTPUT_DIRECTORY ${dir})
  vlm_strict_warnings(${target})
  set_property(GLOBAL APPEND PROPERTY VLM_STANDIN_TARGETS ${target})
endfunction()

# vlm_standin_library(<target> OUTPUT_NAME <name> DESTINATION <SYSTEM32|DATA_BIN>
#                     SOURCES <files...> [LIBRARIES <libs...>])
# Builds a stand-in for a Windows library ("7za" -> 7za.dll): an ELF shared
# object under the Windows file name that the platform's LoadLibrary opens.
# Only the functions marked for export are visible; the platform library it
# links stays private to it. Shipped libraries are listed in the global
# property VLM_SHIPPED_LIBRARIES.
function(vlm_standin_library target)
  cmake_parse_arguments(ARG "" "OUTPUT_NAME;DESTINATION" "SOURCES;LIBRARIES" ${ARGN})
  if(ARG_DESTINATION STREQUAL "SYSTEM32")
    set(dir ${VLM_MACHINE_TOOLS_DIR})
  elseif(ARG_DESTINATION STREQUAL "DATA_BIN")
    set(dir ${VLM_DATA_BIN_DIR})
  else()
    message(FATAL_ERROR "vlm_standin_library(${target}): DESTINATION must be SYSTEM32 or DATA_BIN")
  endif()
  add_library(${target} SHARED ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE velmorin_platform ${ARG_LIBRARIES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/standins)
  target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL -Wl,-Bsymbolic -Wl,--no-undefined)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${ARG_OUTPUT_NAME} SUFFIX ".dll" PREFIX ""
                        LIBRARY_OUTPUT_DIRECTORY ${dir}
                        C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  vlm_strict_warnings(${target})
  set_property(GLOBAL APPEND PROPERTY VLM_SHIPPED_LIBRARIES ${target})
endfunction()
