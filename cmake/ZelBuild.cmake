# Shared build settings of the project's own targets.
include_guard(GLOBAL)

if(ZEL_SANITIZE)
    set(ZEL_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_compile_options(${ZEL_SANITIZER_FLAGS})
    add_link_options(${ZEL_SANITIZER_FLAGS})
endif()

# Warnings and language level for code we write (third-party sources keep their own).
function(zel_target_defaults target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
    target_compile_features(${target} PUBLIC cxx_std_20)
endfunction()

# zel_add_library(name STATIC|SHARED|OBJECT DIRS dir... [LIBS lib...] [PUBLIC_INCLUDES dir...])
# Sources are every .cpp under the given folders, so areas can grow without editing shared lists.
function(zel_add_library name kind)
    cmake_parse_arguments(ARG "" "" "DIRS;LIBS;PUBLIC_INCLUDES;PRIVATE_INCLUDES" ${ARGN})
    set(sources)
    foreach(dir IN LISTS ARG_DIRS)
        file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
        list(APPEND sources ${found})
    endforeach()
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
    if(kind STREQUAL "SHARED")
        target_link_options(${name} PRIVATE -Wl,--no-undefined)
    endif()
endfunction()

# zel_add_gtest(name LABEL area SOURCES file... [DIRS dir...] [LIBS lib...])
# One test binary per library; each test case is registered with CTest under the area label.
function(zel_add_gtest name)
    cmake_parse_arguments(ARG "" "LABEL" "SOURCES;DIRS;LIBS" ${ARGN})
    set(sources ${ARG_SOURCES})
    foreach(dir IN LISTS ARG_DIRS)
        file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp)
        list(APPEND sources ${found})
    endforeach()
    find_package(GTest REQUIRED)
    add_executable(${name} ${sources})
    zel_target_defaults(${name})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    include(GoogleTest)
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        PROPERTIES LABELS ${ARG_LABEL} TIMEOUT 120)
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

# Every shared library and program the build links is signed (see ZelSigning.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/ZelSigning.cmake)
