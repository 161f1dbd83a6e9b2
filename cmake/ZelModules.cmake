# Module libraries: shared libraries the module manager loads.
include_guard(GLOBAL)

# zel_add_module_library(name SOURCES file... [LIBS lib...] [LOG_NAME log-name]
#                        [DESCRIPTION text])
# A module library: a shared library named name.so whose listed sources (which define the factory
# CreateModuleInstance) join the framework's module exports; it exports only CreateObject,
# ReleaseObject, GetVersionNum and GetVersionStr. Library attach names the process log after
# LOG_NAME, or after the library's file name without one.
function(zel_add_module_library name)
    cmake_parse_arguments(ARG "" "LOG_NAME;DESCRIPTION" "SOURCES;LIBS" ${ARGN})
    zel_add_library(${name} SHARED NO_PREFIX
        DESCRIPTION "${ARG_DESCRIPTION}"
        SOURCES ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/src/framework/module/exports/ModuleExports.cpp
        LIBS zel_framework ${ARG_LIBS}
        EXPORT_MAP ${ZEL_CMAKE_DIR}/exports/ModuleExports.map)
    target_compile_definitions(${name} PRIVATE ZEL_MODULE_LOG_NAME=${ARG_LOG_NAME})
endfunction()
