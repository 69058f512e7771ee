/*
 * Ignores the requested kind and hands back a null server.
 */
#include "foundation/utils/sockets_server_factory.h"

rtc::SocketServer* CreateSocketsServer(int) { return nullptr; }
