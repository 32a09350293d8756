# ptzd compiled from a profile of itself (GCC). A move after a quiet spell
# runs from cold caches: the profile tells the compiler which few paths a
# request takes, so those are laid out tight and the rest kept aside.
#
# The build makes a copy of ptzd instrumented for counting (in
# profile-training/, from the same sources with the same optimisation), runs
# bench/profile_training.py against it, and compiles ptzd's own code and
# libraries from the counts in profile/. A training run that fails leaves
# no counts, and the build goes on without them.

# The counts are named after each object's path inside its build tree, so the
# copy's match this tree's.
set(_ptz_profile_prefix -fprofile-prefix-path=${CMAKE_BINARY_DIR})

set(PTZ_PROFILE_USED OFF)
if(PTZ_PROFILE_STAGE STREQUAL "generate")
    add_compile_options(-fprofile-generate=${PTZ_PROFILE_DIR} -fprofile-update=atomic
        ${_ptz_profile_prefix})
    add_link_options(-fprofile-generate=${PTZ_PROFILE_DIR})
    return()
endif()
if(NOT PTZ_PROFILE_GUIDED OR NOT PTZ_BUILD_GATEWAY OR WIN32 OR CMAKE_CROSSCOMPILING
   OR PTZ_SANITIZE OR PTZ_COVERAGE OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU"
   OR NOT CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$")
    return()
endif()
find_package(Python3 COMPONENTS Interpreter)
if(NOT Python3_FOUND)
    return()
endif()
set(PTZ_PROFILE_USED ON)

set(_ptz_profile_dir ${CMAKE_BINARY_DIR}/profile)
set(_ptz_training_dir ${CMAKE_BINARY_DIR}/profile-training)
# Code the training never ran is compiled as it would be without a profile;
# a count left from older sources is passed over, not an error.
add_compile_options(-fprofile-use=${_ptz_profile_dir} -fprofile-partial-training
    ${_ptz_profile_prefix} -Wno-missing-profile -Wno-coverage-mismatch)

# The copy builds beside the rest of this tree: half the cores each, so that
# a small machine is not asked for twice the compilers it can hold.
cmake_host_system_information(RESULT _ptz_cores QUERY NUMBER_OF_LOGICAL_CORES)
math(EXPR _ptz_training_jobs "(${_ptz_cores} + 1) / 2")
# Without debug information, which never changes the code GCC makes: a
# quicker compile and a tenth of the disk.
string(TOUPPER "${CMAKE_BUILD_TYPE}" _ptz_config)
string(REGEX REPLACE "(^| )-g[0-9]*( |$)" " " _ptz_training_cxx_flags
    "${CMAKE_CXX_FLAGS_${_ptz_config}}")
string(REGEX REPLACE "(^| )-g[0-9]*( |$)" " " _ptz_training_c_flags
    "${CMAKE_C_FLAGS_${_ptz_config}}")
include(ExternalProject)
ExternalProject_Add(ptzd_instrumented
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${_ptz_training_dir}
    CMAKE_ARGS
        -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
        -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
        -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
        -DCMAKE_CXX_FLAGS=${CMAKE_CXX_FLAGS}
        -DCMAKE_CXX_FLAGS_${_ptz_config}=${_ptz_training_cxx_flags}
        -DCMAKE_C_FLAGS_${_ptz_config}=${_ptz_training_c_flags}
        -DPTZ_WERROR=${PTZ_WERROR}
        # A move never reaches the ONVIF service: a fifth less to compile.
        -DPTZ_BUILD_ONVIF=OFF
        -DBUILD_TESTING=OFF
        -DPTZ_BUILD_BENCH=OFF
        -DPTZ_PROFILE_STAGE=generate
        -DPTZ_PROFILE_DIR=${_ptz_profile_dir}
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target ptzd Quorvale -j ${_ptz_training_jobs}
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${_ptz_training_dir}/ptzd ${_ptz_training_dir}/Quorvale.so)

set(_ptz_profile_stamp ${CMAKE_BINARY_DIR}/profile.stamp)
add_custom_command(OUTPUT ${_ptz_profile_stamp}
    COMMAND ${CMAKE_COMMAND} -DPYTHON=${Python3_EXECUTABLE}
        -DSCRIPT=${PROJECT_SOURCE_DIR}/bench/profile_training.py
        -DTRAINING_DIR=${_ptz_training_dir} -DPROFILE_DIR=${_ptz_profile_dir}
        -DSTAMP=${_ptz_profile_stamp} -P ${PROJECT_SOURCE_DIR}/cmake/TrainProfile.cmake
    DEPENDS ${_ptz_training_dir}/ptzd ${_ptz_training_dir}/Quorvale.so
        ${PROJECT_SOURCE_DIR}/bench/profile_training.py ${PROJECT_SOURCE_DIR}/cmake/TrainProfile.cmake
    COMMENT "Training ptzd's profile"
    VERBATIM)
add_custom_target(ptzd_profile DEPENDS ${_ptz_profile_stamp})

# ptzd's own code waits for the counts: the targets of a folder and those
# below it (ptz_wait_for_profile), the module and its core by name. The rest
# of the tree builds meanwhile.
function(ptz_wait_for_profile dir)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
            add_dependencies(${target} ptzd_profile)
        endif()
    endforeach()
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(subdir IN LISTS subdirs)
        ptz_wait_for_profile(${subdir})
    endforeach()
endfunction()

# A training run that broke would only slow ptzd down, which no other test
# sees: this one fails when the counts of a move's handler are missing.
function(ptz_test_profile)
    add_test(NAME build.profile_trained COMMAND ${CMAKE_COMMAND} -E md5sum
        "${_ptz_profile_dir}/gateway#CMakeFiles#ptz_gateway.dir#http#ApiCamera.cpp.gcda")
endfunction()
