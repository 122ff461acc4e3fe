# kv_widl(<target> <idl file>): compiles one IDL file in one widl run into the
# header, the identifier definitions, the interpreted proxy/stub code (with its
# [out] string parameters repaired), the type library, and the dlldata glue.
# <target> becomes an interface library that carries the include directory.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

function(kv_widl target idl)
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
    add_custom_command(
        OUTPUT ${header} ${iid} ${proxy} ${tlb} ${dlldata}
        COMMAND ${KV_WIDL} ${KV_WIDL_TARGET} -Oif ${inc}
                -h -H ${header} -u -U ${iid} -p -P ${raw} -t -T ${tlb} ${idl_abs}
        COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/patch_string_out_params.py
                ${raw} ${proxy}
        COMMAND ${KV_WIDL} --dlldata-only -o ${dlldata} ${name}
        DEPENDS ${idl_abs} ${PROJECT_SOURCE_DIR}/cmake/patch_string_out_params.py
        COMMENT "widl ${name}.idl"
        VERBATIM)
    add_custom_target(${target}_gen DEPENDS ${header} ${iid} ${proxy} ${tlb} ${dlldata})
    add_library(${target} INTERFACE)
    add_dependencies(${target} ${target}_gen)
    target_include_directories(${target} INTERFACE ${out})
    set_property(TARGET ${target} PROPERTY KV_HEADER ${header})
    set_property(TARGET ${target} PROPERTY KV_IID ${iid})
    set_property(TARGET ${target} PROPERTY KV_PROXY ${proxy})
    set_property(TARGET ${target} PROPERTY KV_TLB ${tlb})
    set_property(TARGET ${target} PROPERTY KV_DLLDATA ${dlldata})
endfunction()
