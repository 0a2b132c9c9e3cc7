# Writes the program's version text: the project's version, and the commit it
# is built from when the sources are a git checkout. Run at every build; the
# file is rewritten only when the text changes.
#   cmake -DSOURCE=dir -DVERSION=x.y.z -DOUTPUT=version.cpp -P version.cmake
set(text "${VERSION}")
find_program(GIT git)
if(GIT AND EXISTS "${SOURCE}/.git")
  execute_process(COMMAND ${GIT} -C "${SOURCE}" rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
  execute_process(COMMAND ${GIT} -C "${SOURCE}" status --porcelain --untracked-files=no
                  OUTPUT_VARIABLE changes OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT failed AND commit)
    set(text "${text} (commit ${commit}")
    if(changes)
      set(text "${text}, changed")
    endif()
    set(text "${text})")
  endif()
endif()
set(content "// Made by cmake/version.cmake.\nnamespace karvel_cli {\nextern const char *const program_version;\nconst char *const program_version = \"${text}\";\n}\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
