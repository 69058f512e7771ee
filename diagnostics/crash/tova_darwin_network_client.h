#pragma once
// Sends one crash report as a multipart/form-data POST and reports the
// outcome once, through a callback.
#include <functional>
#include <memory>
#include <string>

namespace avbase::crash {

class INetworkClient {
 public:
  // code: the HTTP status, 0 when no answer came; text: an error text, or
  // empty when an answer came.
  using Callback = std::function<void(long long code, const std::string& text)>;
  virtual ~INetworkClient() = default;
  // Returns once the transfer has started. The callback may be empty.
  virtual void Upload(const std::string& url, const std::string& fileName,
                      const std::string& content, Callback callback) = 0;
};

// On plat/http's asynchronous worker: the outcome of a transfer is reported on
// that worker's thread; (400, "Param error") and (404, "Url error") on the
// caller's. The transfer is bounded by 60 s.
class DarwinNetworkClient : public INetworkClient {
 public:
  ~DarwinNetworkClient() override = default;
  void Upload(const std::string& url, const std::string& fileName, const std::string& content,
              Callback callback) override;
};

std::shared_ptr<INetworkClient> CreateNetworkClient();

// "TovaBoundary+" and 16 upper-case hexadecimal digits from two random values.
std::string MakeUploadBoundary();

// The request body: one form field "file" holding `content`.
std::string BuildUploadBody(const std::string& boundary, const std::string& fileName,
                            const std::string& content);

// The server's answer as logged: the body when it is valid UTF-8, else empty.
std::string UploadAnswerText(const std::string& body);

}  // namespace avbase::crash
