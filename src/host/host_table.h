// The host's sixteen functions and two records, in its one build: the one
// table from which the globals (host.h, host.cpp), the load-time binding
// (src/hook/construct.cpp), the load-time checks (src/hook/host_check.cpp)
// and the pin tool (src/hook/pin_host.py, which reads this file: keep one
// entry a line, in the forms below) are all made. The stand-in host keeps an
// independent copy (docs/MAINTAINERS.md says why).
//
// Every name in this table is the host's, and the global of that name is the
// one way the recorder reaches the host's function:
//   HOST_DETOURED(name, address, replacement): the host's entry jumps to the
//     recorder's replacement (SVR_...); the global `name` holds the
//     trampoline, so that calling it runs the host's own function.
//   HOST_BOUND(name, address): the global `name` holds the address; calling
//     it runs the host's function.
//   HOST_RECORD(name, type, address, size): the global `name` points at the
//     host's record (size checked against the layout in host.h).
// The recorder's own handlers that share the host's prefix (SV_InitGame,
// SV_RunFrame, SV_ClientConnect, ..., src/record/record.h) are not in it:
// they are the recorder's, called from its replacement of VM_Call, and never
// reach the host.
#pragma once

#define HOST_FUNCTIONS(HOST_DETOURED, HOST_BOUND)                                                                      \
    HOST_DETOURED(SV_Init, 0x8055f90, SVR_Init)                                                                        \
    HOST_DETOURED(SV_Netchan_Transmit, 0x8059f70, SVR_Netchan_Transmit)                                                \
    HOST_DETOURED(SV_ExecuteClientMessage, 0x8051b80, SVR_ExecuteClientMessage)                                        \
    HOST_DETOURED(VM_Call, 0x8087680, SVR_VM_Call)                                                                     \
    HOST_BOUND(Cmd_AddCommand, 0x8069c30)                                                                              \
    HOST_BOUND(Com_Printf, 0x806c450)                                                                                  \
    HOST_BOUND(Cvar_Get, 0x8071e40)                                                                                    \
    HOST_BOUND(Cmd_Argc, 0x8069780)                                                                                    \
    HOST_BOUND(Cmd_Argv, 0x8069790)                                                                                    \
    HOST_BOUND(Info_ValueForKey, 0x808f6a0)                                                                            \
    HOST_BOUND(MSG_Init, 0x807f7d0)                                                                                    \
    HOST_BOUND(MSG_WriteLong, 0x807cfe0)                                                                               \
    HOST_BOUND(MSG_WriteByte, 0x807cf80)                                                                               \
    HOST_BOUND(MSG_WriteShort, 0x807cfb0)                                                                              \
    HOST_BOUND(MSG_WriteBigString, 0x807e8a0)                                                                          \
    HOST_BOUND(MSG_WriteDeltaEntity, 0x807d860)

#define HOST_RECORDS(HOST_RECORD)                                                                                      \
    HOST_RECORD(svs, serverStatic_t, 0x8874ba0, 46684)                                                                 \
    HOST_RECORD(sv, server_t, 0x880a420, 435972)
