#pragma once
// Where the network SDK engine connects: private parameters carried in the
// stream URL, a list of server addresses with a current index, and the
// choice among the load balancers the URL names.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace mirel {

constexpr uint32_t kDefaultServerPort = 1106;

struct ServerAddr {
  std::string host;   // an IP address or a name
  uint32_t port = 0;  // below 65536
};

// Addresses in insertion order and the index of the current one.
struct ServerList {
  std::vector<ServerAddr> servers;
  int32_t index = 0;
};

using UrlParamMap = std::map<std::string, std::string>;

// The "key=value" pairs, separated by '&', after the first `separator` of
// `url`. Pairs with an empty key or value are skipped; a repeated key keeps
// its first value. Empty when the URL is shorter than 2 characters, has no
// separator or ends in it.
UrlParamMap GetUrlPrivateParamMap(const std::string& url, char separator);

// Appends host:port when the host is not empty and the port is below 65536.
bool AddServer(ServerList* list, const std::string& host, uint32_t port);
// The current address, or with `advance` the next one (wrapping); false for an
// empty list (host emptied, port untouched).
bool GetServer(ServerList* list, std::string* host, uint32_t* port, bool advance);
void ClearServers(ServerList* list);

// Adds one "host:port" text (cut at its first ':'; port read as atoi reads it).
void GetSingleTenfold(const std::string& text, ServerList* list);
// Empties the list and fills it from "slb_ip", then the '|'-separated pieces
// of "slb_i_multi", both taken after the URL's '?'.
void GetTenfoldIpAndPort(const std::string& url, ServerList* list);

// Fills `list` for a stream's full URL (private part included) and returns
// whether it is non-empty: the remembered server when there is one; else
// "sfu_ip" with "sfu_port" after the URL's '@' when both are present and the
// port is a decimal number; else the load balancers (GetTenfoldIpAndPort).
// Appends without emptying the list first.
bool PrepareServerList(const std::string& url, const std::string& remembered_ip,
                       uint32_t remembered_port, ServerList* list);

// The URL up to its first '@' (its private part removed), or all of it.
std::string StripUrlPrivateParams(const std::string& url);
// The URL up to its first '?', else up to its first '@', else all of it: the
// key under which streams are compared.
std::string StripUrlParams(const std::string& url);

}  // namespace mirel
