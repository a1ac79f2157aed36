# Writes the build's description (build_info.cc) from its template; run at
# every build by the vexa_build_info target. configure_file leaves the output
# untouched when its content is the same, so nothing recompiles then.
execute_process(
  COMMAND git rev-parse HEAD
  WORKING_DIRECTORY ${SOURCE_DIR}
  OUTPUT_VARIABLE VEXA_BUILD_COMMIT
  OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE commit_status
  ERROR_QUIET)
if(commit_status EQUAL 0 AND VEXA_BUILD_COMMIT MATCHES "^[0-9a-f]+$")
  set(VEXA_BUILD_COMMIT_VALUE "\"${VEXA_BUILD_COMMIT}\"")
else()
  set(VEXA_BUILD_COMMIT_VALUE "nullptr")
endif()
configure_file(${INPUT} ${OUTPUT} @ONLY)
