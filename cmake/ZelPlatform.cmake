# Helpers of the platform's own libraries and their tests.
include_guard(GLOBAL)

set(ZEL_WIN32_DIR ${PROJECT_SOURCE_DIR}/platform/win32 CACHE INTERNAL "")

# zel_add_win32_library(name SOURCES file... [PRIVATE_LIBS lib...])
# One library of the Windows layer (platform/win32): its listed sources (paths relative to
# platform/win32, see platform/win32/Sources.cmake), the layer's private and internal headers
# and its export map.
function(zel_add_win32_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;PRIVATE_LIBS" ${ARGN})
    list(TRANSFORM ARG_SOURCES PREPEND ${ZEL_WIN32_DIR}/)
    zel_add_library(${name} SHARED
        SOURCES ${ARG_SOURCES}
        PUBLIC_INCLUDES ${ZEL_WIN32_DIR}/include
        PRIVATE_INCLUDES ${ZEL_WIN32_DIR}/internal ${ZEL_WIN32_DIR}/src
        PRIVATE_LIBS ${ARG_PRIVATE_LIBS}
        EXPORT_MAP ${ZEL_WIN32_DIR}/zelwin32.map)
    target_compile_definitions(${name} PRIVATE ZEL_WIN32_BUILD)
    # The base library compiles it from its own folder; each split library gets its own copy,
    # so that each is kept loaded by itself.
    if(NOT name STREQUAL "zelwin32_base")
        target_sources(${name} PRIVATE ${ZEL_WIN32_DIR}/src/base/PinLibrary.cpp)
    endif()
endfunction()

# The two test binaries of a keelbase library, from the unit/ and integration/ folders beside
# the calling CMakeLists.txt: <prefix>_tests (label platform) and <prefix>_integration_tests
# (label integration), with the same definitions, libraries, includes and dependencies.
# START_BUS: the tests start bus daemons (see zel_uses_bus).
function(keelbase_add_test_pair prefix)
    cmake_parse_arguments(ARG "START_BUS" "" "DEFINITIONS;LIBS;INCLUDES;DEPENDS;USES" ${ARGN})
    set(bus)
    if(ARG_START_BUS)
        set(bus START_BUS)
    endif()
    foreach(kind IN ITEMS unit integration)
        if(kind STREQUAL "unit")
            set(target ${prefix}_tests)
            set(label platform)
        else()
            set(target ${prefix}_integration_tests)
            set(label integration)
        endif()
        zel_add_gtest(${target} LABEL ${label}
            DIRS ${CMAKE_CURRENT_SOURCE_DIR}/${kind}
            LIBS ${ARG_LIBS} zel_test_support dl
            USES ${ARG_USES} ${bus})
        if(ARG_DEFINITIONS)
            target_compile_definitions(${target} PRIVATE ${ARG_DEFINITIONS})
        endif()
        target_include_directories(${target} PRIVATE ${ARG_INCLUDES})
        if(ARG_DEPENDS)
            add_dependencies(${target} ${ARG_DEPENDS})
        endif()
    endforeach()
endfunction()
