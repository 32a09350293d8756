# Node tests of ptzd: the page in a real browser, and whatever else drives
# the gateway as an outside client would. They share one npm package,
# gateway/package.json, with its pinned packages (scripts/install-deps.sh
# installs them in gateway/node_modules) and the helpers in gateway/tests/support.
# They run with Debian's Node 18 as with newer ones; -DPTZ_NODE=PATH picks another.
find_program(PTZ_NODE node)
if(NOT PTZ_NODE AND NOT PTZ_NODE_WARNED)
    message(WARNING "node not found: the browser and ONVIF client tests are left out")
    set(PTZ_NODE_WARNED ON CACHE INTERNAL "")
endif()
set(PTZ_NODE_PACKAGE ${PROJECT_SOURCE_DIR}/gateway)

# ptz_node_test(NAME FOLDER [LABEL ...]): every *.test.mjs under FOLDER. The
# files are named one by one: what a folder argument means changed between
# Node versions.
function(ptz_node_test name folder)
    if(NOT PTZ_NODE)
        return()
    endif()
    file(GLOB_RECURSE files CONFIGURE_DEPENDS ${folder}/*.test.mjs)
    list(SORT files)
    add_test(NAME ${name}
        COMMAND ${PTZ_NODE} --test ${files}
        WORKING_DIRECTORY ${PTZ_NODE_PACKAGE})
    set_tests_properties(${name} PROPERTIES
        ENVIRONMENT "PTZ_BUILD_DIR=${PROJECT_BINARY_DIR}"
        LABELS "node;${ARGN}"
        TIMEOUT 300)
endfunction()
