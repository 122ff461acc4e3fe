# kv_widl(<target> <idl file> [NO_TYPELIB] [NO_STRING_OUTS]): compiles one IDL
# file in one widl run into the header, the identifier definitions, the
# interpreted proxy/stub code (with its [out] string parameters repaired), the
# type library, and the dlldata glue.  NO_TYPELIB: the file has no library
# block, and no type library is made.  NO_STRING_OUTS: the file has no [out]
# LPWSTR* parameter, so there is nothing to repair.  <target> becomes an
# interface library that carries the include directory.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

function(kv_widl target idl)
    cmake_parse_arguments(arg "NO_TYPELIB;NO_STRING_OUTS" "" "" ${ARGN})
    get_filename_component(name ${idl} NAME_WE)
    get_filename_component(idl_abs ${idl} ABSOLUTE)
    set(out ${CMAKE_CURRENT_BINARY_DIR})
    set(header  ${out}/${name}.h)
    set(iid     ${out}/${name}_i.c)
    set(proxy   ${out}/${name}_p.c)
    set(raw     ${out}/unrepaired/${name}_p.c)   # widl names the proxy file info after this name
    file(MAKE_DIRECTORY ${out}/unrepaired)
    set(tlb     ${out}/${name}.tlb)
    set(dlldata ${out}/${name}_dlldata.c)
    set(inc -I/usr/include/wine/wine/windows -L${KV_WINE_STDOLE_DIR})
    set(tlb_args -t -T ${tlb})
    set(tlb_output ${tlb})
    if(arg_NO_TYPELIB)
        set(tlb_args)
        set(tlb_output)
        set(tlb NOTFOUND)
    endif()
    set(repair ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/patch_string_out_params.py ${raw} ${proxy})
    if(arg_NO_STRING_OUTS)
        set(repair ${CMAKE_COMMAND} -E copy ${raw} ${proxy})
    endif()
    add_custom_command(
        OUTPUT ${header} ${iid} ${proxy} ${tlb_output} ${dlldata}
        COMMAND ${KV_WIDL} ${KV_WIDL_TARGET} -Oif ${inc}
                -h -H ${header} -u -U ${iid} -p -P ${raw} ${tlb_args} ${idl_abs}
        COMMAND ${repair}
        COMMAND ${KV_WIDL} --dlldata-only -o ${dlldata} ${name}
        DEPENDS ${idl_abs} ${PROJECT_SOURCE_DIR}/cmake/patch_string_out_params.py
        COMMENT "widl ${name}.idl"
        VERBATIM)
    add_custom_target(${target}_gen DEPENDS ${header} ${iid} ${proxy} ${tlb_output} ${dlldata})
    add_library(${target} INTERFACE)
    add_dependencies(${target} ${target}_gen)
    target_include_directories(${target} INTERFACE ${out})
    set_property(TARGET ${target} PROPERTY KV_HEADER ${header})
    set_property(TARGET ${target} PROPERTY KV_IID ${iid})
    set_property(TARGET ${target} PROPERTY KV_PROXY ${proxy})
    set_property(TARGET ${target} PROPERTY KV_TLB ${tlb})
    set_property(TARGET ${target} PROPERTY KV_DLLDATA ${dlldata})
endfunction()
