// Storage of the globals through which the recorder reaches the host.
#include "host.h"

SV_Init_t SV_Init;
SV_Netchan_Transmit_t SV_Netchan_Transmit;
SV_ExecuteClientMessage_t SV_ExecuteClientMessage;
VM_Call_t VM_Call;

Cmd_AddCommand_t Cmd_AddCommand;
Com_Printf_t Com_Printf;
Cvar_Get_t Cvar_Get;
Cmd_Argc_t Cmd_Argc;
Cmd_Argv_t Cmd_Argv;
Info_ValueForKey_t Info_ValueForKey;
MSG_Init_t MSG_Init;
MSG_WriteLong_t MSG_WriteLong;
MSG_WriteByte_t MSG_WriteByte;
MSG_WriteShort_t MSG_WriteShort;
MSG_WriteBigString_t MSG_WriteBigString;
MSG_WriteDeltaEntity_t MSG_WriteDeltaEntity;

serverStatic_t *svs;
server_t *sv;

void UnbindHost(void) {
    SV_Init = nullptr;
    SV_Netchan_Transmit = nullptr;
    SV_ExecuteClientMessage = nullptr;
    VM_Call = nullptr;
    Cmd_AddCommand = nullptr;
    Com_Printf = nullptr;
    Cvar_Get = nullptr;
    Cmd_Argc = nullptr;
    Cmd_Argv = nullptr;
    Info_ValueForKey = nullptr;
    MSG_Init = nullptr;
    MSG_WriteLong = nullptr;
    MSG_WriteByte = nullptr;
    MSG_WriteShort = nullptr;
    MSG_WriteBigString = nullptr;
    MSG_WriteDeltaEntity = nullptr;
    svs = nullptr;
    sv = nullptr;
}
