# Compiler warnings and sanitizers shared by every target.
add_compile_options(-Wall -Wextra -Wpedantic)

if(EMBERLINE_SANITIZE)
  set(EMBERLINE_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${EMBERLINE_SAN_FLAGS})
  add_link_options(${EMBERLINE_SAN_FLAGS})
endif()
