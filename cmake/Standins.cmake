# The output folder of a stand-in: System32 of the machine tools or the
# program's Data\Bin, optionally a sub-folder of it.
function(vlm_standin_dir out caller destination subdir)
  if(destination STREQUAL "SYSTEM32")
    set(dir ${VLM_MACHINE_TOOLS_DIR})
  elseif(destination STREQUAL "DATA_BIN")
    set(dir ${VLM_DATA_BIN_DIR})
  else()
    message(FATAL_ERROR "${caller}: DESTINATION must be SYSTEM32 or DATA_BIN")
  endif()
  if(subdir)
    set(dir ${dir}/${subdir})
  endif()
  set(${out} ${dir} PARENT_SCOPE)
endfunction()

# vlm_standin(<target> WINDOWS_NAME <name> DESTINATION <SYSTEM32|DATA_BIN>
#             [SUBDIR <folder>] SOURCES <files...> [LIBRARIES <libs...>])
# Builds a stand-in for a Windows program: an ELF executable that links the
# platform library, written under its Windows file name into the program's
# Data\Bin folder (or its sub-folder SUBDIR) or into the machine tools that
# `machine init` installs into the simulated PC's System32.
function(vlm_standin target)
  cmake_parse_arguments(ARG "" "WINDOWS_NAME;DESTINATION;SUBDIR" "SOURCES;LIBRARIES" ${ARGN})
  vlm_standin_dir(dir "vlm_standin(${target})" "${ARG_DESTINATION}" "${ARG_SUBDIR}")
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
  vlm_standin_dir(dir "vlm_standin_library(${target})" "${ARG_DESTINATION}" "")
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

# vlm_standin_file(<target> FILE_NAME <name> DESTINATION <SYSTEM32|DATA_BIN>
#                  [SUBDIR <folder>] CONTENT <text>)
# A shipped data file made at build time with a one-line content. The target
# carries the file's name (OUTPUT_NAME) and path (VLM_SHIPPED_FILE) and is
# listed in the global property VLM_SHIPPED_FILES.
function(vlm_standin_file target)
  cmake_parse_arguments(ARG "" "FILE_NAME;DESTINATION;SUBDIR;CONTENT" "" ${ARGN})
  vlm_standin_dir(dir "vlm_standin_file(${target})" "${ARG_DESTINATION}" "${ARG_SUBDIR}")
  set(staged ${CMAKE_CURRENT_BINARY_DIR}/${target}.staged)
  file(CONFIGURE OUTPUT ${staged} CONTENT "${ARG_CONTENT}\n" @ONLY)
  add_custom_command(OUTPUT ${dir}/${ARG_FILE_NAME}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${CMAKE_COMMAND} -E copy ${staged} ${dir}/${ARG_FILE_NAME}
    DEPENDS ${staged}
    COMMENT "Data file ${ARG_FILE_NAME}")
  add_custom_target(${target} ALL DEPENDS ${dir}/${ARG_FILE_NAME})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${ARG_FILE_NAME} VLM_SHIPPED_FILE ${dir}/${ARG_FILE_NAME})
  set_property(GLOBAL APPEND PROPERTY VLM_SHIPPED_FILES ${target})
endfunction()
