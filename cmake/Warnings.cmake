# Warnings, sanitizers and coverage, applied target by target.
function(ptz_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
        -Wno-sign-conversion)
    if(PTZ_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()

if(PTZ_SANITIZE)
    list(JOIN PTZ_SANITIZE "," _ptz_sanitizers)
    add_compile_options(-fsanitize=${_ptz_sanitizers} -fno-omit-frame-pointer
        -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${_ptz_sanitizers})
endif()

if(PTZ_COVERAGE)
    add_compile_options(--coverage -O0)
    add_link_options(--coverage)
endif()
