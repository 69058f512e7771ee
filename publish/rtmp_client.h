#pragma once
// The project's RTMP client: URL options, handshake, chunk stream, command
// flow of a publisher. AMF0, the URL parser and the log hooks are librtmp's.
#include <sys/socket.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "publish/rtmp_socket.h"

namespace avcore {
namespace rtmp {

enum : uint8_t {
  RTMP_PACKET_SIZE_LARGE = 0,
  RTMP_PACKET_SIZE_MEDIUM = 1,
  RTMP_PACKET_SIZE_SMALL = 2,
  RTMP_PACKET_SIZE_MINIMUM = 3,
};

enum : uint8_t {
  RTMP_PACKET_TYPE_CHUNK_SIZE = 1,
  RTMP_PACKET_TYPE_BYTES_READ_REPORT = 3,
  RTMP_PACKET_TYPE_CONTROL = 4,
  RTMP_PACKET_TYPE_SERVER_BW = 5,
  RTMP_PACKET_TYPE_CLIENT_BW = 6,
  RTMP_PACKET_TYPE_AUDIO = 8,
  RTMP_PACKET_TYPE_VIDEO = 9,
  RTMP_PACKET_TYPE_FLEX_STREAM_SEND = 15,
  RTMP_PACKET_TYPE_FLEX_SHARED_OBJECT = 16,
  RTMP_PACKET_TYPE_FLEX_MESSAGE = 17,
  RTMP_PACKET_TYPE_INFO = 18,
  RTMP_PACKET_TYPE_SHARED_OBJECT = 19,
  RTMP_PACKET_TYPE_INVOKE = 20,
  RTMP_PACKET_TYPE_FLASH_VIDEO = 22,
};

struct RTMPPacket {
  uint8_t m_headerType = RTMP_PACKET_SIZE_LARGE;
  uint8_t m_packetType = 0;
  uint8_t m_hasAbsTimestamp = 0;
  int m_nChannel = 0;
  uint32_t m_nTimeStamp = 0;
  int32_t m_nInfoField2 = 0;  // message stream id
  uint32_t m_nBodySize = 0;
  uint32_t m_nBytesRead = 0;
  std::vector<char> m_body;
  bool IsReady() const { return m_nBytesRead == m_nBodySize; }
};

struct RTMPLink {
  std::string hostname;
  std::string sockshost;
  std::string playpath;
  std::string tcUrl;
  std::string swfUrl;
  std::string pageUrl;
  std::string app;
  std::string auth;
  std::string flashVer;
  std::string subscribepath;
  std::string usherToken;
  std::string token;
  std::string pubUser;
  std::string pubPasswd;
  std::vector<std::string> extras;  // AMF0-encoded conn values
  bool have_auth = false;
  bool auth_flag = false;
  bool have_tcUrl = false;
  bool have_app = false;
  int seekTime = 0;
  int stopTime = 0;
  int lFlags = 0;
  int swfAge = 30;
  int protocol = 0;
  int timeout = 30;  // seconds
  unsigned short socksport = 0;
  unsigned short port = 0;
  int buffer_ms = 30000;
};

inline constexpr int RTMP_FEATURE_HTTP = 1;
inline constexpr int RTMP_FEATURE_SSL = 4;
inline constexpr int RTMP_FEATURE_WRITE = 16;
inline constexpr int RTMP_LF_LIVE = 2;

struct RTMP {
  int m_inChunkSize = 128;
  int m_outChunkSize = 128;
  int m_nBufferMS = 30000;
  int m_stream_id = -1;
  int m_numInvokes = 0;
  std::vector<std::pair<std::string, int>> m_methodCalls;
  int64_t m_nBytesIn = 0;
  int64_t m_nBytesInSent = 0;
  int m_nServerBW = 2500000;
  int m_nClientBW = 2500000;
  uint8_t m_nClientBW2 = 2;
  uint8_t m_bSendCounter = 0;
  uint8_t m_bPublished = 0;
  int m_nBWCheckCounter = 0;
  bool m_bwCheckSent = false;
  std::map<int, RTMPPacket> m_vecChannelsIn;   // last header and partial body
  int m_nPartialIn = 0;                         // chunk streams holding a partial message
  std::map<int, RTMPPacket> m_vecChannelsOut;  // last header sent
  RTMPSockBuf m_sb;
  RTMPLink Link;
  int m_family = AF_INET;
};

void RTMP_Init(RTMP* r);
// URL with optional space-separated key=value options. 1 on success.
int RTMP_SetupURL(RTMP* r, const std::string& url);
void RTMP_EnableWrite(RTMP* r);
void RTMP_SetInterrupt(RTMP* r, RTMPInterrupt* interrupt);
// Socket, handshake and connect command. 1 on success.
int RTMP_Connect(RTMP* r);
// Reads server messages until the stream is published. 1 when published.
int RTMP_WaitPublished(RTMP* r, int seek_time);
int RTMP_IsConnected(RTMP* r);
// Sends one message; `queue` records a command's transaction. 1 on success.
int RTMP_SendPacket(RTMP* r, RTMPPacket* packet, int queue);
int RTMP_ReadPacket(RTMP* r, RTMPPacket* packet);
int RTMP_ClientPacket(RTMP* r, RTMPPacket* packet);
void RTMP_Close(RTMP* r);

// Limits on what the server may make the client hold.
// Longest message the 24-bit length field can announce.
inline constexpr uint32_t kMaxMessageBytes = 0xFFFFFF;
// Control, command and data messages (all but audio, video and aggregate).
inline constexpr uint32_t kMaxControlMessageBytes = 64 * 1024;
// Chunk streams that may hold a partial message at once.
inline constexpr int kMaxPartialChunkStreams = 16;
// Containers nested in one AMF0 command.
inline constexpr int kMaxAmfDepth = 32;

enum class AmfScan { kOk, kTooDeep, kMalformed };
// Walks the AMF0 values of a command body without recursion. kOk sets
// `*scanned` to the bytes that hold whole values (and a closing end marker);
// kMalformed for truncated values and for markers a command never carries
// (references, typed objects, AMF3).
AmfScan ScanAmfCommand(const char* body, size_t size, int max_depth, size_t* scanned);

// Pieces used by the above, exposed for tests.
int RTMP_Connect0(RTMP* r, const sockaddr* addr, socklen_t len);
int ReadN(RTMP* r, char* buffer, int n);
int WriteN(RTMP* r, const char* buffer, int n);
int HandShake(RTMP* r);
int SendConnectPacket(RTMP* r);
int HandleInvoke(RTMP* r, const char* body, unsigned int size);
int SendControlMessage(RTMP* r, short type, unsigned int object, unsigned int time);
int SendBytesReceived(RTMP* r);
// XXTEA (corrected block TEA) on n little-endian words, in place; n >= 2.
void XxteaEncrypt(uint32_t* v, int n, const uint32_t key[4]);
void XxteaDecrypt(uint32_t* v, int n, const uint32_t key[4]);
// Hex secure token deciphered with the token option as key.
std::string DecodeSecureToken(const std::string& hex, const std::string& token);
// C1 uptime in ms (process clock ticks).
uint32_t RTMP_GetTime();

}  // namespace rtmp
}  // namespace avcore
