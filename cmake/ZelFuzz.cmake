# libFuzzer targets (the fuzz preset, clang only).
include_guard(GLOBAL)

if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "The fuzz targets need clang: configure with the fuzz preset")
endif()

# The preset links the sanitizer runtime as a shared library, because the Windows API layer is a
# shared library that must link without undefined symbols. That runtime has to be the first
# library the program loads, and -fsanitize=fuzzer at link time would put the C++ library ahead
# of it; so the targets are compiled with -fsanitize=fuzzer and link libFuzzer's archive (which
# holds main) themselves, finding the runtime where clang keeps it.
execute_process(
    COMMAND ${CMAKE_CXX_COMPILER} -print-runtime-dir
    OUTPUT_VARIABLE ZEL_CLANG_RUNTIME_DIR
    OUTPUT_STRIP_TRAILING_WHITESPACE)
set(ZEL_LIBFUZZER ${ZEL_CLANG_RUNTIME_DIR}/libclang_rt.fuzzer-x86_64.a)
if(NOT EXISTS ${ZEL_LIBFUZZER})
    message(FATAL_ERROR "libFuzzer not found at ${ZEL_LIBFUZZER} (Debian: libclang-rt-14-dev)")
endif()

# zel_add_fuzzer(name source...): a fuzz target that links libFuzzer's main.
function(zel_add_fuzzer name)
    add_executable(${name} ${ARGN})
    zel_target_defaults(${name})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${ZEL_LIBFUZZER})
    set_target_properties(${name} PROPERTIES BUILD_RPATH "${ZEL_CLANG_RUNTIME_DIR}")
endfunction()
