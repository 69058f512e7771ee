#pragma once
// Business events: named usage and incident reports that reach the engine as
// an avcore::ExEventMsg with id 0xF003090D through a process-wide sink.
#include <cstdint>
#include <map>
#include <string>

namespace avcore {
class MicroCoreHandler;
}

inline constexpr uint64_t kBizEventId = 0xF003090D;

// Installs `handler` as the sink, replacing the one installed. A null handler
// clears whatever is installed (as ClearBizEventSink of it).
void SetBizEventSink(avcore::MicroCoreHandler* handler);

// Clears the sink when it is `handler`, and in every case waits until no report
// through `handler` is running, so that the handler may be destroyed when this
// returns. Never call it from inside a report.
void ClearBizEventSink(avcore::MicroCoreHandler* handler);

// Sends the event through `handler`: `params` as a compact JSON object of
// strings in byte order of the names (values that are not UTF-8 left out).
void SendBizEvent(avcore::MicroCoreHandler* handler, int code, const std::string& name,
                  std::map<std::string, std::string> params);

// SendBizEvent through the sink; nothing without one.
void ReportBizEvent(int code, const std::string& name,
                    const std::map<std::string, std::string>& params);

// Code 1, name "bizUsed", {"bizId": decimal biz_id, "bizInfo": biz_info}.
void SendBizUsedEvent(avcore::MicroCoreHandler* handler, int biz_id, const std::string& biz_info);

// The JSON text SendBizEvent sends.
std::string BizEventParamsJson(const std::map<std::string, std::string>& params);
