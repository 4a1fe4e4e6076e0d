# Warnings for every target of vorne's own tree (directory scope: a parent
# project that pulls vorne in keeps its own settings), kept at zero: a new
# warning is either a fault to mend or a false alarm to silence where it
# stands. VORNE_WERROR turns them into errors; the test command builds with it.
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options(-Wall -Wextra -Wpedantic -Wshadow)
  if(VORNE_WERROR)
    add_compile_options(-Werror)
  endif()
endif()
