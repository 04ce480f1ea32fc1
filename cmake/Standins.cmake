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
