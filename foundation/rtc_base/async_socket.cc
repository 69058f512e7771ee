/*
 * Cuts the slots off all four signals before the socket's members are destroyed.
 */
#include "foundation/rtc_base/async_socket.h"

namespace rtc {

AsyncSocket::AsyncSocket() = default;

AsyncSocket::~AsyncSocket() {
  SignalReadable.disconnect_all();
  SignalWritable.disconnect_all();
  SignalConnected.disconnect_all();
  SignalClosed.disconnect_all();
}

}  // namespace rtc
