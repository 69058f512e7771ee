#include "realtime/qos/zidu_stream.h"
