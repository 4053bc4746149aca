# Writes the program's version string, "<release>+b<build>.<revision>", into OUT at build time. The build
# number is the count of commits on the checked-out history and the revision its short hash; outside a git
# checkout the version is the release alone. OUT is rewritten only when the text changes.
execute_process(COMMAND git rev-list --count HEAD WORKING_DIRECTORY "${SRC}"
                OUTPUT_VARIABLE count OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE count_rc ERROR_QUIET)
execute_process(COMMAND git rev-parse --short=7 HEAD WORKING_DIRECTORY "${SRC}"
                OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rev_rc ERROR_QUIET)
set(version "${RELEASE}")
if(count_rc EQUAL 0 AND rev_rc EQUAL 0 AND count MATCHES "^[0-9]+$" AND rev MATCHES "^[0-9a-f]+$")
  set(version "${RELEASE}+b${count}.${rev}")
endif()
set(text "// Generated at build time from the git checkout; do not edit.\n#include \"daemon/version/version.hpp\"\n\nnamespace qz::version {\nconst std::string_view program = \"${version}\";\nconst std::string_view package = \"${RELEASE}\";\n}  // namespace qz::version\n")
file(WRITE "${OUT}.tmp" "${text}")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUT}.tmp" "${OUT}")
file(REMOVE "${OUT}.tmp")
