/*
 * Packs business events as JSON messages and delivers them either to a given handler or to the one
 * currently installed. A report copies the current handle under the registry lock, enters it as a
 * reader, and sends with no lock of this code held. Clearing unlists the handle, marks it dead and
 * waits for its readers, after which the owner may destroy the handler.
 */
#include "foundation/utils/biz_event.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "foundation/json/json.h"
#include "foundation/micro_core.h"
#include "foundation/plugin_interface.h"

namespace {

// One installed handler. Reports hold it while they run; clearing marks it
// dead and waits for the holders to leave.
struct SinkHandle {
  explicit SinkHandle(avcore::MicroCoreHandler* h) : handler(h) {}
  avcore::MicroCoreHandler* const handler;
  // Guards `readers` and `dead`; `idle` is signalled when the last reader leaves.
  std::mutex mu;
  std::condition_variable idle;
  int readers = 0;
  bool dead = false;
};

struct SinkRegistry {
  std::mutex mu;
  std::shared_ptr<SinkHandle> current;
  // Every handler installed and not yet cleared, current or replaced.
  std::unordered_map<avcore::MicroCoreHandler*, std::shared_ptr<SinkHandle>> live;
};

SinkRegistry& Registry() {
  static auto* registry = new SinkRegistry;  // reports may run during exit
  return *registry;
}

void Kill(const std::shared_ptr<SinkHandle>& handle) {
  std::unique_lock<std::mutex> lock(handle->mu);
  // Set before waiting so that no new reader can enter and the count can only fall. A report
  // clearing its own handler would wait for itself forever.
  handle->dead = true;
  handle->idle.wait(lock, [&] { return handle->readers == 0; });
}

}  // namespace

void SetBizEventSink(avcore::MicroCoreHandler* handler) {
  if (!handler) {
    std::shared_ptr<SinkHandle> current;
    {
      std::lock_guard<std::mutex> lock(Registry().mu);
      // Only copied here: ClearBizEventSink takes the same non-recursive mutex and would deadlock
      // if called under it.
      current = Registry().current;
    }
    if (current) ClearBizEventSink(current->handler);
    return;
  }
  SinkRegistry& r = Registry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto& handle = r.live[handler];
  // Installing a live handler again reuses its handle, so one clear waits for all of its reports.
  if (!handle) handle = std::make_shared<SinkHandle>(handler);
  r.current = handle;
}

void ClearBizEventSink(avcore::MicroCoreHandler* handler) {
  if (!handler) return;
  std::shared_ptr<SinkHandle> handle;
  {
    SinkRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.live.find(handler);
    if (it == r.live.end()) return;
    handle = std::move(it->second);
    r.live.erase(it);
    // Clearing a replaced handler leaves the current sink in place.
    if (r.current == handle) r.current.reset();
  }
  // Runs after the registry lock is released, so a slow report does not block other installs and
  // reports.
  Kill(handle);
}

std::string BizEventParamsJson(const std::map<std::string, std::string>& params) {
  JSON_Value* root = json_value_init_object();
  JSON_Object* object = json_value_get_object(root);
  for (const auto& [name, value] : params) {
    json_object_set_string(object, name.c_str(), value.c_str());  // refuses non-UTF-8
  }
  std::string text;
  if (char* serialized = json_serialize_to_string(root)) {
    text = serialized;
    json_free_serialized_string(serialized);
  }
  json_value_free(root);
  return text;
}

void SendBizEvent(avcore::MicroCoreHandler* handler, int code, const std::string& name,
                  std::map<std::string, std::string> params) {
  if (!handler) return;
  // The code is sign-extended to 64 bits: -2 travels as 0xFFFFFFFFFFFFFFFE.
  auto msg = std::make_shared<avcore::ExEventMsg>(kBizEventId, 0, 0, 0, 0, 0,
                                                  static_cast<uint64_t>(static_cast<int64_t>(code)),
                                                  name, BizEventParamsJson(params));
  handler->SendExternMsg(msg);
}

void ReportBizEvent(int code, const std::string& name,
                    const std::map<std::string, std::string>& params) {
  std::shared_ptr<SinkHandle> handle;
  {
    SinkRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.mu);
    handle = r.current;
  }
  if (!handle) return;
  {
    std::lock_guard<std::mutex> lock(handle->mu);
    // A clear may have finished between copying the handle and locking it; its handler may then be
    // gone.
    if (handle->dead) return;
    ++handle->readers;
  }
  // Leaves on every exit path, exceptions included; otherwise a clear would wait forever. `handle`
  // is declared earlier and so outlives this guard.
  struct Leave {
    SinkHandle& h;
    ~Leave() {
      std::lock_guard<std::mutex> lock(h.mu);
      if (--h.readers == 0) h.idle.notify_all();
    }
  } leave{*handle};
  SendBizEvent(handle->handler, code, name, params);
}

void SendBizUsedEvent(avcore::MicroCoreHandler* handler, int biz_id, const std::string& biz_info) {
  SendBizEvent(handler, 1, "bizUsed", {{"bizId", std::to_string(biz_id)}, {"bizInfo", biz_info}});
}
