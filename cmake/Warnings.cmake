# Our own targets build with strict warnings treated as errors.
function(vlm_strict_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror
    -Wno-missing-field-initializers
    # GCC 12 reports std::string concatenations at -O3 as overlapping copies.
    $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)
endfunction()
