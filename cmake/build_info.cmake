# Writes the build facts header when the source revision changes, so `commit` always names
# what was built and `built` is the first build of that revision, in whole seconds.
execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY ${SRC}
  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT commit MATCHES "^[0-9a-f]+$")
  set(commit "0000000000000000000000000000000000000000")
endif()
execute_process(COMMAND git status --porcelain --untracked-files=no WORKING_DIRECTORY ${SRC}
  OUTPUT_VARIABLE dirty OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
set(old "")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old MATCHES "LK_GIT_COMMIT \"${commit}\"")
  string(TIMESTAMP epoch "%s" UTC)
  file(WRITE ${OUT} "#pragma once\n#define LK_GIT_COMMIT \"${commit}\"\n#define LK_BUILD_EPOCH ${epoch}LL\n")
endif()
