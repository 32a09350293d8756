# Node tests of ptzd: the page in a real browser, and whatever else drives
# the gateway as an outside client would. They share one npm package,
# gateway/package.json, with its pinned packages (scripts/install-deps.sh
# installs them in gateway/node_modules) and the helpers in gateway/tests/support.
find_program(PTZ_NODE node REQUIRED)
set(PTZ_NODE_PACKAGE ${PROJECT_SOURCE_DIR}/gateway)

# ptz_node_test(NAME FOLDER [LABEL ...]): every *.test.mjs under FOLDER.
function(ptz_node_test name folder)
    add_test(NAME ${name}
        COMMAND ${PTZ_NODE} --test ${folder}
        WORKING_DIRECTORY ${PTZ_NODE_PACKAGE})
    set_tests_properties(${name} PROPERTIES
        ENVIRONMENT "PTZ_BUILD_DIR=${PROJECT_BINARY_DIR}"
        LABELS "node;${ARGN}"
        TIMEOUT 300)
endfunction()
