# cmake -DWIDL_IDS=<widl's identifiers> -DEXTRA=<more definitions> -DOUT=<file> -P identifiers.cmake
# The SDK's identifiers source: every identifier the header declares, widl's
# and the component category, in one file.
file(READ "${WIDL_IDS}" ids)
file(READ "${EXTRA}" extra)
set(banner "/* Defines every identifier that kvdevmgr.h declares: compile it into one\n"
           "   module of a client (or link kvdevmgr_uuid instead). */\n\n")
file(WRITE "${OUT}.tmp" ${banner} "${ids}\n${extra}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
