#pragma once
// Fixed addresses for host names, in place of DNS, for every request of
// plat/http (synchronous and asynchronous). Tests point their own host names
// at a loopback server so that no outside name is ever looked up.
#include <string>
#include <vector>

namespace plat {

// Requests to `host_port` ("name:port") connect to `address` (numeric;
// an IPv6 address in brackets) from now on; an empty `address` removes the
// entry. The name still goes into the Host header and the TLS check.
void SetHttpResolveOverride(const std::string& host_port, const std::string& address);
void ClearHttpResolveOverrides();

// The entries in libcurl's CURLOPT_RESOLVE form: "name:port:address" for each
// override, and "-name:port" for each removed one so that a connection cache
// forgets it.
std::vector<std::string> HttpResolveEntries();

}  // namespace plat
