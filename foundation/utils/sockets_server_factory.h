#pragma once

namespace rtc {
class SocketServer;
}

// The platform's socket-server factory for the network transport: none here,
// so the transport runs without one.
rtc::SocketServer* CreateSocketsServer(int kind);
