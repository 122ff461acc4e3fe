/* The standard entry points of a proxy DLL: the class object of the
 * marshaling class (named after the first interface, IID_IScannerOptions),
 * and self-registration of every interface it marshals. */
#define REGISTER_PROXY_DLL
#include "kvscanopt_dlldata.c"
