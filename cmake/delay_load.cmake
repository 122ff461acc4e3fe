# kv_delay_load(TARGET DLL...): TARGET imports the named system DLLs (by their
# import library's name: windowscodecs, winhttp, ...) through delay-load import
# libraries, so that each DLL is loaded at the first call into it instead of
# when the program starts.  The libraries are made with dlltool from the
# export names of the toolchain's own import libraries; mingw-w64's runtime
# has the loader they call (__delayLoadHelper2).
function(kv_delay_load target)
    foreach(dll IN LISTS ARGN)
        find_library(KV_IMPORT_LIBRARY_${dll} NAMES lib${dll}.a REQUIRED NO_CACHE)
        execute_process(COMMAND ${CMAKE_NM} -g ${KV_IMPORT_LIBRARY_${dll}}
                        OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
        if(NOT rc EQUAL 0)
            message(FATAL_ERROR "kv_delay_load: ${CMAKE_NM} cannot read ${KV_IMPORT_LIBRARY_${dll}}")
        endif()
        # "__imp__Name@8" (32-bit: one more underscore, stdcall's argument
        # bytes) or "__imp_Name" (64-bit).
        string(REGEX MATCHALL " I __imp_[A-Za-z0-9_@?$]+" imports "${symbols}")
        set(exports "")
        foreach(import IN LISTS imports)
            string(REGEX REPLACE "^ I __imp_" "" name "${import}")
            if(CMAKE_SIZEOF_VOID_P EQUAL 4)
                string(REGEX REPLACE "^_" "" name "${name}")
            endif()
            string(APPEND exports "    ${name}\n")
        endforeach()
        list(LENGTH imports count)
        if(count EQUAL 0)
            message(FATAL_ERROR "kv_delay_load: no functions in ${KV_IMPORT_LIBRARY_${dll}}")
        endif()
        set(def ${CMAKE_CURRENT_BINARY_DIR}/delay_load/${dll}.def)
        set(library ${CMAKE_CURRENT_BINARY_DIR}/delay_load/lib${dll}_delay.a)
        file(WRITE ${def}.in "LIBRARY ${dll}.dll\nEXPORTS\n${exports}")
        configure_file(${def}.in ${def} COPYONLY)
        set(machine i386)
        if(CMAKE_SIZEOF_VOID_P EQUAL 8)
            set(machine i386:x86-64)
        endif()
        add_custom_command(OUTPUT ${library}
            COMMAND ${CMAKE_DLLTOOL} --machine ${machine} --kill-at --input-def ${def} --dllname ${dll}.dll
                    --output-delaylib ${library}
            DEPENDS ${def}
            COMMENT "Delay-load import library of ${dll}.dll")
        add_custom_target(${target}_delay_${dll} DEPENDS ${library})
        add_dependencies(${target} ${target}_delay_${dll})
        # Ahead of every other library, so that the linker takes its imports.
        target_link_libraries(${target} PRIVATE ${library})
    endforeach()
endfunction()
