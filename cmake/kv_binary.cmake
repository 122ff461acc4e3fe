# What every shipped binary of the project gets, and what a driver built from
# the SDK gets the same way (the SDK's CMake package carries this file):
#
#   kv_def_file(<out var> <template>)
#       the .def file of this architecture from a template whose exports name
#       their 32-bit stdcall decoration as ${KV_AT0}, ${KV_AT8}, ${KV_AT12}
#   kv_release_binary(<target> DESCRIPTION <text> [SELF_REGISTER]
#                     [VERSION <a.b[.c[.d]]>] [COMPANY <text>] [PRODUCT <text>])
#       a version resource (VERSIONINFO) from the project version, with
#       "OLESelfRegister" for a self-registering server; and in Release,
#       RelWithDebInfo and MinSizeRel builds the binary stripped, its debugging
#       information kept beside it as <file>.debug (the target's property
#       KV_DEBUG_FILE) and named in it by a .gnu_debuglink.  The target is
#       appended to the global property KV_RELEASE_BINARIES.
#
# Adding a binary to the release is a line after its add_library or
# add_executable, kv_release_binary(<target> DESCRIPTION "..."), and its row in
# the release tests' table of expected binaries (tests/release/
# version_resource_tests.cpp; a test fails until the two agree).  Every other
# list of release binaries is KV_RELEASE_BINARIES.

set(KV_VERSION_RC_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/version.rc.in)

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(KV_AT0 "@0")
    set(KV_AT8 "@8")
    set(KV_AT12 "@12")
else()
    set(KV_AT0 "")
    set(KV_AT8 "")
    set(KV_AT12 "")
endif()

function(kv_def_file var template)
    get_filename_component(name ${template} NAME_WE)
    configure_file(${template} ${CMAKE_CURRENT_BINARY_DIR}/${name}.def)
    set(${var} ${CMAKE_CURRENT_BINARY_DIR}/${name}.def PARENT_SCOPE)
endfunction()

# Splitting is on for the release build types; KV_SPLIT_DEBUG_INFO=OFF keeps
# the debugging information inside the binaries.
if(NOT DEFINED KV_SPLIT_DEBUG_INFO)
    if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
        set(KV_SPLIT_DEBUG_INFO ON)
    else()
        set(KV_SPLIT_DEBUG_INFO OFF)
    endif()
endif()

function(kv_release_binary target)
    cmake_parse_arguments(arg "SELF_REGISTER" "DESCRIPTION;VERSION;COMPANY;PRODUCT" "" ${ARGN})
    if(NOT arg_DESCRIPTION)
        message(FATAL_ERROR "kv_release_binary(${target}): DESCRIPTION is required")
    endif()
    set(version ${arg_VERSION})
    if(NOT version)
        set(version ${PROJECT_VERSION})
    endif()
    if(NOT version)
        set(version ${kvdevmgr_VERSION})  # a driver built from the SDK without a version of its own
    endif()
    if(NOT version MATCHES "^[0-9]+(\\.[0-9]+)?(\\.[0-9]+)?(\\.[0-9]+)?$")
        message(FATAL_ERROR "kv_release_binary(${target}): no usable version (\"${version}\")")
    endif()
    string(REPLACE "." ";" parts "${version}")
    list(LENGTH parts count)
    while(count LESS 4)
        list(APPEND parts 0)
        math(EXPR count "${count} + 1")
    endwhile()
    list(JOIN parts "," KV_RC_VERSION_COMMAS)
    list(JOIN parts "." KV_RC_VERSION_TEXT)
    set(KV_RC_DESCRIPTION "${arg_DESCRIPTION}")
    set(KV_RC_COMPANY "Korvane")
    set(KV_RC_PRODUCT "Brimline")
    if(arg_COMPANY)
        set(KV_RC_COMPANY "${arg_COMPANY}")
    endif()
    if(arg_PRODUCT)
        set(KV_RC_PRODUCT "${arg_PRODUCT}")
    endif()
    set_property(GLOBAL APPEND PROPERTY KV_RELEASE_BINARIES ${target})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
        set(KV_RC_FILETYPE VFT_APP)
    else()
        set(KV_RC_FILETYPE VFT_DLL)
    endif()
    set(KV_RC_EXTRA "")
    if(arg_SELF_REGISTER)
        set(KV_RC_EXTRA "            VALUE \"OLESelfRegister\", \"\"")
    endif()
    # @...@ now, the file name once the generator knows it.
    set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
    configure_file(${KV_VERSION_RC_TEMPLATE} ${rc}.in @ONLY)
    file(GENERATE OUTPUT ${rc} INPUT ${rc}.in)
    target_sources(${target} PRIVATE ${rc})

    if(KV_SPLIT_DEBUG_INFO)
        if(NOT CMAKE_OBJCOPY)
            message(FATAL_ERROR "kv_release_binary(${target}): no objcopy to split the debugging information")
        endif()
        add_custom_command(TARGET ${target} POST_BUILD
            COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
            COMMAND ${CMAKE_OBJCOPY} --strip-debug --strip-unneeded
                    --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug $<TARGET_FILE:${target}>
            COMMENT "Splitting the debugging information of ${target}"
            VERBATIM)
        set_property(TARGET ${target} PROPERTY KV_DEBUG_FILE $<TARGET_FILE:${target}>.debug)
    endif()
endfunction()
