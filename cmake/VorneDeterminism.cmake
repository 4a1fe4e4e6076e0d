# Trajectory hashes depend on every bit of every formula, so no translation
# unit that evaluates them may contract a*b+c into a fused multiply-add or
# reassociate. The flags are PUBLIC: header-only formulas are compiled in the
# consumers' translation units too.
function(vorne_deterministic target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PUBLIC -ffp-contract=off -fno-fast-math)
  endif()
endfunction()
