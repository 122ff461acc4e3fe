/* The marshaling part's entry points, prefixed so that the library's own
 * exports can call them. */
#define ENTRY_PREFIX Prx
#define REGISTER_PROXY_DLL
#include "kvdevmgr_dlldata.c"
