#pragma once
// The exported C interface of the component library: ten functions for each of the six components, under
// their undecorated names (the "@N" of the Windows build is kept in export_table.h). Parameters and Get
// results are pointer-sized. No C++ exception crosses these functions.
//   Create(sink, user, reserved)          -> object, or null (the module must have been started)
//   Destroy(object)                       -> 0; a null object is ignored
//   Get(object, property, index, &length) -> value (a number, or a pointer to 8-bit or UTF-16 text)
//   Set(object, property, index, value, length) -> 0 or an error code; -1 for an unknown property
//   Do(object, method, count, params, lengths)  -> 0 or an error code
//   CheckIndex(object, property, index)   -> 0, or 280 for an index out of range
//   GetLastError(object) / GetLastErrorCode(object)
//   StaticInit(instance) / StaticDestroy() -> 0; counted: the first user starts the module, the last stops it
// A null object: Set, Do, CheckIndex and GetLastErrorCode answer 200, Get 0, GetLastError null.

#include <cstdint>

extern "C" {

typedef int32_t (*QuillnetEventSink)(void* user, int32_t id, int32_t count, intptr_t* params,
                                     int32_t* lengths);

#define QUILLNET_DECLARE_COMPONENT(PREFIX)                                                                \
    void* PREFIX##_Create(QuillnetEventSink sink, void* user, const char* reserved);                      \
    int32_t PREFIX##_Destroy(void* object);                                                               \
    intptr_t PREFIX##_Get(void* object, int32_t property, int32_t index, int32_t* length);                \
    int32_t PREFIX##_Set(void* object, int32_t property, int32_t index, intptr_t value, int32_t length);  \
    int32_t PREFIX##_Do(void* object, int32_t method, int32_t count, intptr_t* params, int32_t* lengths); \
    int32_t PREFIX##_CheckIndex(void* object, int32_t property, int32_t index);                           \
    const char* PREFIX##_GetLastError(void* object);                                                      \
    int32_t PREFIX##_GetLastErrorCode(void* object);                                                      \
    int32_t PREFIX##_StaticInit(void* instance);                                                          \
    int32_t PREFIX##_StaticDestroy(void);

QUILLNET_DECLARE_COMPONENT(_QuillnetSSL_CertMgr)
QUILLNET_DECLARE_COMPONENT(_QuillnetSSL_HTMLMailerS)
QUILLNET_DECLARE_COMPONENT(_QuillnetSSL_IPDaemonS)
QUILLNET_DECLARE_COMPONENT(_Quillnet_IPDaemon)
QUILLNET_DECLARE_COMPONENT(_Quillnet_IPInfo)
QUILLNET_DECLARE_COMPONENT(_Quillnet_MX)

#undef QUILLNET_DECLARE_COMPONENT
}
