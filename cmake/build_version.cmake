# Writes the programs' source state (build_version.cc) from its template: the
# checkout's commit and whether its tree had uncommitted changes. Run at every
# build by the vexa_build_version target; configure_file leaves the output
# untouched when its content is the same, so nothing recompiles then.
execute_process(
  COMMAND git rev-parse HEAD
  WORKING_DIRECTORY ${SOURCE_DIR}
  OUTPUT_VARIABLE commit
  OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE commit_status
  ERROR_QUIET)
if(commit_status EQUAL 0 AND commit MATCHES "^[0-9a-f]+$")
  set(VEXA_COMMIT_VALUE "\"${commit}\"")
  # No optional locks: a build must never hold up a git command running beside it.
  execute_process(
    COMMAND git --no-optional-locks status --porcelain
    WORKING_DIRECTORY ${SOURCE_DIR}
    OUTPUT_VARIABLE changes
    RESULT_VARIABLE status_status
    ERROR_QUIET)
  if(NOT status_status EQUAL 0)
    set(VEXA_DIRTY_VALUE "SourceChanges::Unknown")
  elseif(changes STREQUAL "")
    set(VEXA_DIRTY_VALUE "SourceChanges::Clean")
  else()
    set(VEXA_DIRTY_VALUE "SourceChanges::Dirty")
  endif()
else()
  set(VEXA_COMMIT_VALUE "nullptr")
  set(VEXA_DIRTY_VALUE "SourceChanges::Unknown")
endif()
configure_file(${INPUT} ${OUTPUT} @ONLY)
