// What the three files of the server share (server.cpp: the host functions at
// fixed addresses; server_messages.cpp: the messages it sends and receives;
// server_actions.cpp: what the script drives). Nothing else includes it.
#pragma once

#include "standin.h"

namespace server {

constexpr int FRAME_MSEC = 50;

inline int SlotOf(const client_t *cl) {
    return static_cast<int>(cl - svs.clients);
}

// server_messages.cpp: each sends or receives one message through the host
// functions SV_Netchan_Transmit and SV_ExecuteClientMessage.
void SendGamestate(client_t *cl);
void SendSnapshot(client_t *cl);
void ReceiveClientMessage(client_t *cl);

} // namespace server
