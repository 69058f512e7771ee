/*
 * Runs requests on one background thread that drives a libcurl multi handle. HttpGetAsync and
 * HttpSendAsync wrap a request in a Transfer and queue it under the worker's lock; the thread then
 * takes the queue, adds each transfer to the multi handle, and hands finished ones to Finish,
 * which runs the completion. The queue and the stop flag are the state shared between threads.
 * Easy handles are touched on the worker thread only, and completions run there without the lock,
 * so they may queue further requests but hold up every other transfer while they run.
 */
#include "platform/http/http_async.h"

#include <curl/curl.h>
#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http/http.h"
#include "platform/http/http_resolve.h"
#include "platform/thread/thread.h"

namespace plat {
namespace {

// Connections the worker keeps to one host at a time; further transfers wait
// for one of them.
constexpr long kMaxHostConnections = 6;
// Answer bytes read (and dropped) before a transfer is ended; its status is
// known by then.
constexpr uint64_t kMaxDroppedBody = 64 * 1024;

// Owns what libcurl refers to by pointer during the transfer: the error buffer, both lists and the
// request body. It must therefore stay at a fixed address until the easy handle is cleaned up.
struct Transfer {
  HttpRequest request;
  bool keep_body = false;
  HttpSendCompletion completion;
  CURL* easy = nullptr;
  curl_slist* resolve = nullptr;
  curl_slist* headers = nullptr;
  std::string body;
  std::string ca_file;
  char error[CURL_ERROR_SIZE] = {};
  uint64_t body_bytes = 0;
  bool body_cut = false;
};

// The block that would cross the limit is dropped whole: after 60000 bytes, a block of 16384 makes
// 76384, more than 65536, so the kept body stays at 60000 bytes. A body of exactly 65536 bytes is
// not cut.
size_t TakeBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->body_bytes + n > kMaxDroppedBody) {
    t->body_cut = true;
    return 0;  // ends the transfer
  }
  t->body_bytes += n;
  if (t->keep_body) t->body.append(data, n);
  return n;
}

bool StartsWithHttps(const std::string& url) {
  return url.size() >= 8 && strncasecmp(url.c_str(), "https://", 8) == 0;
}

class Worker {
 public:
  static Worker& Get() {
    static Worker* worker = [] {
      // Has to precede the atexit call below: exit handlers run in reverse order of registration,
      // so Stop comes before those registered in here.
      curl_global_init(CURL_GLOBAL_DEFAULT);
      auto* w = new Worker();
      // Stopped before the TLS library's own exit handlers run.
      std::atexit([] { Get().Stop(); });
      return w;
    }();
    return *worker;
  }

  void Start(std::unique_ptr<Transfer> transfer) {
    {
      std::lock_guard<std::mutex> l(lock_);
      if (stopped_) return;
      pending_.push_back(std::move(transfer));
    }
    // A wake-up sent while the worker is not polling makes its next poll return at once, so a
    // transfer queued just after the worker emptied the queue does not wait out the poll.
    curl_multi_wakeup(multi_);
  }

 private:
  Worker() {
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, kMaxHostConnections);
    // Started last, since Run uses the multi handle straight away.
    thread_ = std::thread([this] { Run(); });
  }

  // The flag is set before the wake-up, so the worker sees it on its next pass and the join need
  // not wait for the poll to time out.
  void Stop() {
    {
      std::lock_guard<std::mutex> l(lock_);
      if (stopped_) return;
      stopped_ = true;
    }
    curl_multi_wakeup(multi_);
    // True when a completion ends the process: exit handlers then run on the worker itself, and a
    // thread cannot join itself.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  // Runs on the worker thread, outside the lock. A failure here still reaches the completion.
  void Add(std::unique_ptr<Transfer> t) {
    CURL* easy = curl_easy_init();
    if (!easy) {
      HttpSendResult result;
      result.error = "curl_easy_init failed";
      if (t->completion) t->completion(result);
      return;
    }
    t->easy = easy;
    // Read when the transfer is set up, so a CA file changed after queueing but before this point
    // still applies.
    t->ca_file = HttpCaFile();
    for (const std::string& entry : HttpResolveEntries()) {
      t->resolve = curl_slist_append(t->resolve, entry.c_str());
    }
    // A secure request never continues in the clear.
    const HttpRequest& r = t->request;
    const bool https = StartsWithHttps(r.url);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->error);
    curl_easy_setopt(easy, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 16L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, r.timeout_ms);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!t->ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, t->ca_file.c_str());
    if (t->resolve) curl_easy_setopt(easy, CURLOPT_RESOLVE, t->resolve);
    if (r.method == HttpRequest::Method::kPost) {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
      // A GET keeps its method name when it carries a body.
      if (!r.body.empty()) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "GET");
    }
    if (!r.body.empty() || r.method == HttpRequest::Method::kPost) {
      // The explicit size lets a body contain zero bytes; it also gives a POST without a body a
      // length of 0.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, r.body.data());
    }
    for (const auto& [name, value] : r.headers) {
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      t->headers = curl_slist_append(t->headers, line.c_str());
    }
    // "Name:" without a value removes a header libcurl would add.
    if (!r.body.empty()) t->headers = curl_slist_append(t->headers, "Expect:");
    if (t->headers) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, TakeBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
    // From here the easy handle's private pointer is the sole link to the transfer, until Run or
    // the failure path below takes ownership back.
    Transfer* raw = t.release();
    curl_easy_setopt(easy, CURLOPT_PRIVATE, raw);
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      Finish(std::unique_ptr<Transfer>(raw), CURLE_FAILED_INIT);
    }
  }

  // Releases the transfer's handles and then runs its completion.
  static void Finish(std::unique_ptr<Transfer> t, CURLcode code) {
    HttpSendResult result;
    // An answer cut short by us still completed as far as its status goes.
    if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && t->body_cut)) {
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      result.status = static_cast<int>(status);
      result.body = std::move(t->body);
    } else {
      // Copied into the result now, because the buffer goes away with the transfer.
      result.error = t->error[0] ? t->error : curl_easy_strerror(code);
      // A request that failed after its answer began keeps that status.
      if (t->keep_body) {
        long status = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        result.status = static_cast<int>(status);
      }
    }
    curl_easy_cleanup(t->easy);
    curl_slist_free_all(t->resolve);
    curl_slist_free_all(t->headers);
    // Moved out so that the transfer is already destroyed when the completion runs.
    HttpSendCompletion completion = std::move(t->completion);
    t.reset();
    if (completion) completion(result);
  }

  void Run() {
    SetCurrentThreadName("http_async");
    for (;;) {
      std::deque<std::unique_ptr<Transfer>> started;
      {
        std::lock_guard<std::mutex> l(lock_);
        if (stopped_) break;
        // Swapping keeps the lock short and leaves it free during Add, whose failure path may run
        // a completion that calls Start.
        started.swap(pending_);
      }
      for (auto& t : started) Add(std::move(t));

      int running = 0;
      curl_multi_perform(multi_, &running);
      // Collected first, because removing a handle invalidates the messages libcurl returned for
      // it.
      std::vector<std::pair<CURL*, CURLcode>> done;
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE) done.emplace_back(msg->easy_handle, msg->data.result);
      }
      for (const auto& [easy, code] : done) {
        Transfer* raw = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &raw);
        curl_multi_remove_handle(multi_, easy);
        Finish(std::unique_ptr<Transfer>(raw), code);
      }
      if (!done.empty()) continue;  // completions may have started requests
      // Returns early on socket activity, a libcurl timer or a wake-up; 1000 ms is the longest
      // sleep.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  std::mutex lock_;
  std::deque<std::unique_ptr<Transfer>> pending_;
  bool stopped_ = false;
  CURLM* multi_ = nullptr;
  std::thread thread_;
};

}  // namespace

void HttpGetAsync(const std::string& url, long timeout_ms, HttpGetCompletion completion) {
  auto transfer = std::make_unique<Transfer>();
  transfer->request.url = url;
  transfer->request.timeout_ms = timeout_ms;
  // Drops the body, which HttpGetResult has no field for; an empty completion is tolerated.
  transfer->completion = [completion = std::move(completion)](const HttpSendResult& sent) {
    if (!completion) return;
    HttpGetResult result;
    result.status = sent.status;
    result.error = sent.error;
    completion(result);
  };
  Worker::Get().Start(std::move(transfer));
}

void HttpSendAsync(const HttpRequest& request, HttpSendCompletion completion) {
  auto transfer = std::make_unique<Transfer>();
  transfer->request = request;
  transfer->keep_body = true;
  transfer->completion = std::move(completion);
  Worker::Get().Start(std::move(transfer));
}

}  // namespace plat
