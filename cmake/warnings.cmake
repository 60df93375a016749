# Compiler warnings, sanitizers and debug-information settings shared by every target.
add_compile_options(-Wall -Wextra -Wpedantic)

if(EMBERLINE_SANITIZE)
  set(EMBERLINE_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${EMBERLINE_SAN_FLAGS})
  add_link_options(${EMBERLINE_SAN_FLAGS})
endif()

# Debug sections are written compressed, in objects and in what is linked from them: the same information
# in a third of the space, so that the normal and the sanitizer builds side by side fit a small disk.
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)
check_cxx_compiler_flag(-gz EMBERLINE_HAS_GZ)
check_linker_flag(CXX -gz EMBERLINE_LINKS_GZ)
if(EMBERLINE_HAS_GZ AND EMBERLINE_LINKS_GZ)
  add_compile_options(-gz)
  add_link_options(-gz)
endif()

# Test programs carry line tables only in the optimized build: a failing test's stack still names its files
# and lines, and the many test units build in two thirds of the time. The libraries and the programs they
# test keep full debug information, and the sanitizer build keeps it for the tests too.
function(emberline_test_debug_info target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-g1>)
endfunction()
