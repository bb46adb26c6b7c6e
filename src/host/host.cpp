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
