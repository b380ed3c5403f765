# Writes OUT with the commit the tool is built from; the file changes only when the commit does.
execute_process(COMMAND git -C "${SRC}" log -1 --format=%h OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_QUIET)
execute_process(COMMAND git -C "${SRC}" log -1 --format=%cd --date=short OUTPUT_VARIABLE date
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
execute_process(COMMAND git -C "${SRC}" status --porcelain --untracked-files=no OUTPUT_VARIABLE dirty
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT commit)
  set(commit "unknown")
  set(date "unknown")
elseif(dirty)
  set(commit "${commit}+changes")
endif()
set(text "#define CAMREPLAY_COMMIT \"${commit}\"\n#define CAMREPLAY_COMMIT_DATE \"${date}\"\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT "${old}" STREQUAL "${text}")
  file(WRITE "${OUT}" "${text}")
endif()
