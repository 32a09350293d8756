# Turns a text file into a C++ source defining `const char* <symbol>`, so test
# data travels inside the test program (it runs under Wine, too).
function(ptz_embed_text target symbol file)
    set(_out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${symbol}.cpp)
    add_custom_command(OUTPUT ${_out}
        COMMAND ${CMAKE_COMMAND} -DINPUT=${file} -DOUTPUT=${_out} -DSYMBOL=${symbol}
                -P ${PROJECT_SOURCE_DIR}/cmake/EmbedTextScript.cmake
        DEPENDS ${file} ${PROJECT_SOURCE_DIR}/cmake/EmbedTextScript.cmake
        COMMENT "Embedding ${file}")
    target_sources(${target} PRIVATE ${_out})
endfunction()
