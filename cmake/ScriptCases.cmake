# One test per case of an end-to-end script, the list read from the script
# itself (SCRIPT --list: a case a line, then what it needs), so that a case
# added there runs without a second list to keep here.
#   ptz_script_cases(PREFIX tools.e2e SCRIPT e2e.py TIMEOUT 240
#       COMMAND <interpreter> <script> <options>...
#       HAVE posix ... MISSING tmux ...)
# HAVE and MISSING between them name every need the script may give; one it
# gives that neither names stops the configure, so no case is left out
# unseen. The cases left out for a missing need are named in a warning.
function(ptz_script_cases)
    cmake_parse_arguments(PARSE_ARGV 0 arg "" "PREFIX;SCRIPT;TIMEOUT" "COMMAND;HAVE;MISSING")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${arg_SCRIPT})
    execute_process(COMMAND ${Python3_EXECUTABLE} ${arg_SCRIPT} --list
        OUTPUT_VARIABLE listing RESULT_VARIABLE status)
    if(NOT status EQUAL 0 OR listing STREQUAL "")
        message(FATAL_ERROR "${arg_SCRIPT} --list gave no cases (status ${status})")
    endif()
    string(STRIP "${listing}" listing)
    string(REPLACE "\n" ";" lines "${listing}")
    foreach(line IN LISTS lines)
        separate_arguments(words UNIX_COMMAND "${line}")
        list(POP_FRONT words case)
        set(runnable ON)
        foreach(need IN LISTS words)
            if(need IN_LIST arg_MISSING)
                set(runnable OFF)
                list(APPEND left_out_${need} ${case})
            elseif(NOT need IN_LIST arg_HAVE)
                message(FATAL_ERROR "${arg_SCRIPT}: case ${case} needs '${need}', "
                    "which ptz_script_cases is not told about")
            endif()
        endforeach()
        if(runnable)
            add_test(NAME ${arg_PREFIX}.${case} COMMAND ${arg_COMMAND} ${case})
            set_tests_properties(${arg_PREFIX}.${case} PROPERTIES TIMEOUT ${arg_TIMEOUT}
                SKIP_RETURN_CODE 77)
        endif()
    endforeach()
    foreach(need IN LISTS arg_MISSING)
        if(left_out_${need})
            list(JOIN left_out_${need} ", " names)
            message(WARNING "no ${need} here: ${arg_PREFIX} leaves out ${names}")
        endif()
    endforeach()
endfunction()
