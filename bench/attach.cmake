# Adds the bench folder to a build whose top-level CMakeLists.txt does not
# list it (given as CMAKE_PROJECT_INCLUDE by run_digest_bench.sh): it runs
# right after project(); the library targets it links are resolved later.
add_subdirectory(${CMAKE_SOURCE_DIR}/bench ${CMAKE_BINARY_DIR}/bench)
