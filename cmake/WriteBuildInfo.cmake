# Run at build time (cmake -P) so the recorded source revision follows the
# checkout without reconfiguring. Rewrites the header only when a value
# changed, so an unchanged tree rebuilds nothing.
#
# Inputs: OUT, SOURCE_DIR, COMPILER_ID, COMPILER_VERSION, CXX_FLAGS,
# BUILD_TYPE, SYSTEM_NAME, SYSTEM_PROCESSOR.

set(git_sha "unknown: not built from a git checkout")
find_program(GIT_EXECUTABLE git)
if(GIT_EXECUTABLE)
  execute_process(
    COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" rev-parse --verify HEAD
    OUTPUT_VARIABLE head
    RESULT_VARIABLE rc
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET)
  if(rc EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
    set(git_sha "${head}")
  endif()
endif()

function(c_string out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

set(text "// Generated at build time. Do not edit.\n#pragma once\n\nnamespace vorne::sim::internal {\n\n")
foreach(pair
    "kBuildCompilerId;${COMPILER_ID}"
    "kBuildCompilerVersion;${COMPILER_VERSION}"
    "kBuildCxxFlags;${CXX_FLAGS}"
    "kBuildType;${BUILD_TYPE}"
    "kBuildSystemName;${SYSTEM_NAME}"
    "kBuildSystemProcessor;${SYSTEM_PROCESSOR}"
    "kBuildGitSha;${git_sha}")
  list(GET pair 0 name)
  list(LENGTH pair n)
  if(n GREATER 1)
    list(GET pair 1 value)
  else()
    set(value "")
  endif()
  c_string(literal "${value}")
  string(APPEND text "inline constexpr const char* ${name} = ${literal};\n")
endforeach()
string(APPEND text "\n}  // namespace vorne::sim::internal\n")

set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
