# Shared build settings and helpers of the project's own targets.
#
# Target names follow one pattern: a target is named after the file it makes, so a test or a
# script that names the file names the target. Deliverables keep the names the system gives them
# (Marl, Tidewire, qntrust, reg, tracelog); the project's own internal libraries are zel_<area>
# (or <library>_<part> for the parts of a platform library); programs are named as they are run.
include_guard(GLOBAL)

# The sanitizer build's undefined-behaviour checks stop the process where one fails, with a trap
# instruction, instead of calling the checks' runtime to describe it: the runtime's description
# of each check site (its source location and types, a few pointers each) made up nearly all of
# a library's writable data (the Windows layer's: 5 MB of 5.1), which every process relocated at
# its start and the leak check scanned at its end, and the sanitizer build starts thousands of
# processes. The address sanitizer reports the trap (ASAN_OPTIONS handle_sigill=1, set by the
# scripts) with its stack and source line. The dynamic-type check (vptr) needs the runtime and is
# not made in this mode. ZEL_SANITIZE_UNDEFINED_TRAP=OFF brings back the runtime's own words.
option(ZEL_SANITIZE_UNDEFINED_TRAP "The sanitizer build's undefined-behaviour checks trap" ON)
if(ZEL_SANITIZE)
    set(ZEL_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    if(ZEL_SANITIZE_UNDEFINED_TRAP)
        list(APPEND ZEL_SANITIZER_FLAGS -fsanitize-undefined-trap-on-error)
    endif()
    add_compile_options(${ZEL_SANITIZER_FLAGS})
    add_link_options(${ZEL_SANITIZER_FLAGS})
    # A sanitized process spends much of its start relocating: every instrumented global has a
    # descriptor of pointers. The sanitizer build runs thousands of short processes (each test
    # case, and the programs it starts), so its programs are linked at a fixed address (nothing
    # of theirs to relocate) and its libraries' relative relocations are packed.
    add_link_options("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>"
                     "$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,SHARED_LIBRARY>:-Wl$<COMMA>-z$<COMMA>pack-relative-relocs>"
                     "$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,MODULE_LIBRARY>:-Wl$<COMMA>-z$<COMMA>pack-relative-relocs>")
endif()

# Optimised builds put each function and data object in a section of its own, and the linker
# drops the sections nothing references: the static areas linked into several libraries and
# programs then add to each only the code it calls, and every library's code is smaller where it
# is mapped. (Debug, sanitizer and fuzz builds keep everything, as they are.)
# Relative relocations are packed (DT_RELR), so the table the loader reads at every load is a
# fraction of its size.
set(_zel_optimised "$<AND:$<CONFIG:Release,RelWithDebInfo,MinSizeRel>,$<NOT:$<BOOL:${ZEL_SANITIZE}>>,$<NOT:$<BOOL:${ZEL_FUZZ}>>>")
add_compile_options("$<${_zel_optimised}:-ffunction-sections;-fdata-sections>")
add_link_options("$<${_zel_optimised}:LINKER:--gc-sections;LINKER:-O1;LINKER:-z,pack-relative-relocs>")

# Warnings and language level for code we write (third-party sources keep their own). A binary
# records only the shared libraries it calls into, so linking the whole Windows layer maps only
# the areas a program uses.
function(zel_target_defaults target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
    target_link_options(${target} PRIVATE LINKER:--as-needed)
    target_compile_features(${target} PUBLIC cxx_std_20)
endfunction()

# zel_collect_sources(out DIRS dir... [SOURCES file...] [EXCLUDE regex...])
# Every .cpp and .c under the given folders, so areas grow without edits to shared lists, less
# what never belongs to a library: a program's main.cpp, and fakes in a testing/ folder below
# the named folder (a folder named as a whole is taken as it is). EXCLUDE drops paths matching
# any of the regular expressions. SOURCES are added as listed.
function(zel_collect_sources out)
    cmake_parse_arguments(ARG "" "" "DIRS;SOURCES;EXCLUDE" ${ARGN})
    set(sources ${ARG_SOURCES})
    foreach(dir IN LISTS ARG_DIRS)
        cmake_path(ABSOLUTE_PATH dir BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
        file(GLOB_RECURSE found RELATIVE ${dir} CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
        foreach(file IN LISTS found)
            if(file MATCHES "(^|/)main\\.cpp$" OR file MATCHES "(^|/)testing/")
                continue()
            endif()
            list(APPEND sources ${dir}/${file})
        endforeach()
    endforeach()
    foreach(pattern IN LISTS ARG_EXCLUDE)
        list(FILTER sources EXCLUDE REGEX "${pattern}")
    endforeach()
    set(${out} ${sources} PARENT_SCOPE)
endfunction()

# zel_export_map(target [MAP file])
# A shared library exports only what its version script names: hidden visibility does not cover
# the standard library's template instances, which would otherwise be exported (and bound across
# libraries). Without MAP, the library exports its C names (DllGetClassObject, module entries).
function(zel_export_map target)
    cmake_parse_arguments(ARG "" "MAP" "" ${ARGN})
    if(NOT ARG_MAP)
        set(ARG_MAP ${ZEL_CMAKE_DIR}/exports/CNames.map)
    endif()
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${ARG_MAP})
    target_link_options(${target} PRIVATE -Wl,--version-script=${ARG_MAP})
endfunction()
set(ZEL_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR} CACHE INTERNAL "")

# zel_add_library(name STATIC|SHARED|OBJECT [DIRS dir...] [SOURCES file...] [EXCLUDE regex...]
#                 [LIBS lib...] [PRIVATE_LIBS lib...] [PUBLIC_INCLUDES dir...]
#                 [PRIVATE_INCLUDES dir...] [EXPORT_MAP file] [OUTPUT_NAME name] [NO_PREFIX]
#                 [SIZE_OPTIMISED] [DESCRIPTION text])
# Sources as zel_collect_sources gathers them; a shared library lists its sources (SOURCES, no
# DIRS): every object given to a shared library joins it, so a stray file in a gathered folder
# would join it silently (a static library's member joins a binary only when something calls
# into it). A shared library gets its export map (see
# zel_export_map); NO_PREFIX names it name.so, as the system names its libraries. DESCRIPTION
# says what a shared library is for, in its version record (see zel_describe).
# SIZE_OPTIMISED compiles an optimised build's code for size (-Os): for code off every hot path
# that is linked into several binaries, where its size is paid in each process's resident memory.
function(zel_add_library name kind)
    cmake_parse_arguments(ARG "NO_PREFIX;SIZE_OPTIMISED" "EXPORT_MAP;OUTPUT_NAME;DESCRIPTION"
        "DIRS;SOURCES;EXCLUDE;LIBS;PRIVATE_LIBS;PUBLIC_INCLUDES;PRIVATE_INCLUDES" ${ARGN})
    if(kind STREQUAL "SHARED" AND ARG_DIRS)
        message(FATAL_ERROR "zel_add_library(${name}): a shared library lists its SOURCES")
    endif()
    zel_collect_sources(sources DIRS ${ARG_DIRS} SOURCES ${ARG_SOURCES} EXCLUDE ${ARG_EXCLUDE})
    add_library(${name} ${kind} ${sources})
    zel_target_defaults(${name})
    if(ARG_PUBLIC_INCLUDES)
        target_include_directories(${name} PUBLIC ${ARG_PUBLIC_INCLUDES})
    endif()
    if(ARG_PRIVATE_INCLUDES)
        target_include_directories(${name} PRIVATE ${ARG_PRIVATE_INCLUDES})
    endif()
    if(ARG_LIBS)
        target_link_libraries(${name} PUBLIC ${ARG_LIBS})
    endif()
    if(ARG_PRIVATE_LIBS)
        target_link_libraries(${name} PRIVATE ${ARG_PRIVATE_LIBS})
    endif()
    if(ARG_NO_PREFIX)
        set_target_properties(${name} PROPERTIES PREFIX "")
    endif()
    if(ARG_SIZE_OPTIMISED)
        target_compile_options(${name} PRIVATE "$<${_zel_optimised}:-Os>")
    endif()
    if(ARG_OUTPUT_NAME)
        set_target_properties(${name} PROPERTIES OUTPUT_NAME ${ARG_OUTPUT_NAME})
    endif()
    if(ARG_DESCRIPTION)
        zel_describe(${name} DESCRIPTION "${ARG_DESCRIPTION}")
    endif()
    if(kind STREQUAL "SHARED")
        target_link_options(${name} PRIVATE -Wl,--no-undefined)
        if(ARG_EXPORT_MAP)
            zel_export_map(${name} MAP ${ARG_EXPORT_MAP})
        else()
            zel_export_map(${name})
        endif()
    endif()
endfunction()

# zel_add_program(name SOURCES file... [LIBS lib...] [PRIVATE_INCLUDES dir...]
#                 [OUTPUT_NAME name] [DESCRIPTION text])
# A program of the project: its listed sources (a main.cpp and what is its own), linked with
# the libraries that hold its logic. DESCRIPTION says what it is for, in its version record
# (see zel_describe).
function(zel_add_program name)
    cmake_parse_arguments(ARG "" "OUTPUT_NAME;DESCRIPTION" "SOURCES;LIBS;PRIVATE_INCLUDES" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    zel_target_defaults(${name})
    if(ARG_DESCRIPTION)
        zel_describe(${name} DESCRIPTION "${ARG_DESCRIPTION}")
    endif()
    if(ARG_LIBS)
        target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    endif()
    if(ARG_PRIVATE_INCLUDES)
        target_include_directories(${name} PRIVATE ${ARG_PRIVATE_INCLUDES})
    endif()
    if(ARG_OUTPUT_NAME)
        set_target_properties(${name} PROPERTIES OUTPUT_NAME ${ARG_OUTPUT_NAME})
    endif()
endfunction()

# zel_add_script(file)
# A start script of the machine, copied into the build folder beside the programs it starts,
# with the shell side of the tools' conventions it sources (platform/toolkit/tool.sh, as
# zel-tool.sh).
function(zel_add_script file)
    configure_file(${file} ${CMAKE_CURRENT_BINARY_DIR}/${file} COPYONLY)
    set_property(GLOBAL APPEND PROPERTY ZEL_SHIPPED_SCRIPTS ${CMAKE_CURRENT_BINARY_DIR}/${file})
    set(ZEL_TOOL_VERSION "${PROJECT_VERSION}.0")
    # The log writer the scripts run their services through (platform/tools/caplog).
    set(ZEL_CAPLOG "${PROJECT_BINARY_DIR}/platform/tools/caplog/caplog")
    configure_file(${PROJECT_SOURCE_DIR}/platform/toolkit/tool.sh
        ${CMAKE_CURRENT_BINARY_DIR}/zel-tool.sh @ONLY)
endfunction()

# zel_test_uses(test target...)
# A test that runs or loads a built file names it through ZEL_PATH_<target> (the target's name,
# each character other than a letter, digit or underscore turned into "_"), and the file is
# built before the test.
function(zel_test_uses test)
    foreach(target IN LISTS ARGN)
        string(MAKE_C_IDENTIFIER "${target}" id)
        target_compile_definitions(${test} PRIVATE ZEL_PATH_${id}="$<TARGET_FILE:${target}>")
        add_dependencies(${test} ${target})
    endforeach()
endfunction()

# zel_uses_bus(target)
# A test or program that starts a machine's bus daemon names the start script through
# TIDEWIRE_START_BUS; the bus's credentials registry, which the script runs beside the daemon,
# and the log writer the start scripts run their services through are built first.
function(zel_uses_bus target)
    target_compile_definitions(${target} PRIVATE
        TIDEWIRE_START_BUS="${PROJECT_BINARY_DIR}/platform/keelbase/start-bus")
    add_dependencies(${target} tidewire-registry caplog)
endfunction()

# The test binaries' precompiled header: Google Test, Google Mock and the standard headers most
# tests include, compiled once per build folder (by the object library zel_test_pch) and reused
# by every test binary, whose compile flags are the same. Turn ZEL_TEST_PCH off to check that each
# test file includes what it uses. The compiler cache keeps the header and the objects built with
# it (see the launcher in CMakeLists.txt).
option(ZEL_TEST_PCH "Compile the tests with one precompiled header" ON)
set(ZEL_TEST_PCH_HEADERS
    <gtest/gtest.h> <gmock/gmock.h>
    <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstdio> <cstdlib> <cstring>
    <filesystem> <fstream> <functional> <future> <map> <memory> <mutex> <optional> <set>
    <sstream> <stdexcept> <string> <string_view> <thread> <utility> <vector>)

# What the test binaries' own files are compiled with beyond the build's flags, and how many of
# them go into one batch of a batched build (CMAKE_UNITY_BUILD): the sanitizer preset compiles
# them unoptimised in batches of thirty-two, which takes the compilers under half the time, while
# the code under test keeps the build's own flags.
set(ZEL_TEST_COMPILE_OPTIONS "" CACHE STRING "Compile options of the test binaries' own files")
set(ZEL_TEST_UNITY_BATCH_SIZE "" CACHE STRING "Files per batch of a test binary (batched builds)")

# Options every test binary's objects are compiled with: the precompiled header is reused only
# where they are the same. A preprocessing run (the compiler cache's) names the header's compiled
# form rather than expanding it.
function(_zel_test_compile_options target)
    zel_target_defaults(${target})
    target_link_libraries(${target} PRIVATE GTest::gtest GTest::gmock)
    target_compile_options(${target} PRIVATE ${ZEL_TEST_COMPILE_OPTIONS})
    if(ZEL_TEST_UNITY_BATCH_SIZE)
        set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE ${ZEL_TEST_UNITY_BATCH_SIZE})
    endif()
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${target} PRIVATE -fpch-preprocess)
    endif()
endfunction()

function(_zel_test_pch)
    if(TARGET zel_test_pch)
        return()
    endif()
    set(source ${PROJECT_BINARY_DIR}/tests/zel_test_pch.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "// Builds the test binaries' precompiled header.\n")
    add_library(zel_test_pch OBJECT ${source})
    _zel_test_compile_options(zel_test_pch)
    # The objects of an executable are compiled position-independent for an executable, and the
    # header must be compiled so too: an object library would be compiled for a shared library.
    if(CMAKE_POSITION_INDEPENDENT_CODE)
        set_target_properties(zel_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
        target_compile_options(zel_test_pch PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
    endif()
    target_precompile_headers(zel_test_pch PRIVATE ${ZEL_TEST_PCH_HEADERS})
endfunction()

# zel_add_gtest(name LABEL area SOURCES file... [DIRS dir...] [LIBS lib...] [USES target...]
#               [TIMEOUT seconds] [START_BUS])
# One test binary per library; each test case is registered with CTest under the area label.
# USES names the built files the tests run or load (see zel_test_uses). TIMEOUT (default 120)
# bounds each test case. START_BUS: the tests start bus daemons (see zel_uses_bus).
function(zel_add_gtest name)
    cmake_parse_arguments(ARG "START_BUS" "LABEL;TIMEOUT" "SOURCES;DIRS;LIBS;USES" ${ARGN})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    set(sources ${ARG_SOURCES})
    foreach(dir IN LISTS ARG_DIRS)
        file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp)
        list(APPEND sources ${found})
    endforeach()
    find_package(GTest REQUIRED)
    add_executable(${name} ${sources})
    _zel_test_compile_options(${name})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest_main)
    if(ZEL_TEST_PCH)
        _zel_test_pch()
        set_target_properties(${name} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM zel_test_pch)
    endif()
    if(ARG_USES)
        zel_test_uses(${name} ${ARG_USES})
    endif()
    if(ARG_START_BUS)
        zel_uses_bus(${name})
    endif()
    include(GoogleTest)
    # A parameterised case is named by its instantiation's name generator alone: CMake would
    # otherwise append the printed parameter, raw bytes for a struct, to the test's name.
    gtest_discover_tests(${name}
        NO_PRETTY_VALUES
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT})
endfunction()

# Adds every immediate subfolder of the current folder that has a CMakeLists.txt, so new areas
# join the build without edits to shared lists.
function(zel_add_subdirectories)
    file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
    list(SORT children)
    foreach(child IN LISTS children)
        if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
            add_subdirectory(${child})
        endif()
    endforeach()
endfunction()
include(ZelVersion)
include(ZelModules)
include(ZelPlatform)

# Every shared library and program the build links is signed (see ZelSigning.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/ZelSigning.cmake)
# The content server's provisioning of this build's machines (see ZelProvisioning.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/ZelProvisioning.cmake)
