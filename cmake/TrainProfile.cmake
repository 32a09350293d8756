# Runs ptzd's profile training (cmake -P): fresh counts in PROFILE_DIR, or
# none if the run fails, which the build reports and goes on without.
file(REMOVE_RECURSE ${PROFILE_DIR})
execute_process(COMMAND ${PYTHON} ${SCRIPT} ${TRAINING_DIR}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
    file(REMOVE_RECURSE ${PROFILE_DIR})
    message(WARNING "ptzd's profile training failed (${result}); ptzd is compiled without "
        "a profile:\n${output}")
endif()
file(TOUCH ${STAMP})
