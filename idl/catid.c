/* The component category of probeable scanner driver classes.  The SDK's
   identifiers source carries this definition after widl's, so it compiles as
   C and as C++; selectany, like widl's, so that copies may meet. */
#include <windows.h>

#ifdef __cplusplus
#define KV_CATID_LINKAGE extern "C"
#else
#define KV_CATID_LINKAGE
#endif
KV_CATID_LINKAGE const GUID DECLSPEC_SELECTANY CATID_ScannerDrivers =
    {0xDB5E74C3, 0x27DE, 0x4B58, {0xA1, 0xD5, 0xBB, 0x95, 0xFA, 0xD4, 0xF2, 0x74}};
#undef KV_CATID_LINKAGE
