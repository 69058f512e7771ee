// The host side of screen pushing: a broadcast extension in another process
// of the application group hands over encoded frames and audio blocks
// through the group's container, shared defaults and system-wide
// notifications; the pusher publishes its encoder settings the same way.
#include <cstdlib>
#include <string>

#include "api/diagnostics_services.h"
#include "api/tova_live_assist_tools.h"
#include "api/tova_live_pusher.h"
#include "foundation/rtc_base/logging.h"
#include "platform/defaults/property_list.h"
#include "platform/defaults/shared_defaults.h"
#include "platform/fs/fs.h"
#include "platform/notify/notify.h"
#include "platform/notify/system_notify.h"

// Macros rather than a function, so that __FILE__ and __LINE__ expand at the place that logs. The
// first argument has to be a printf-style format, with the values after it matching its
// specifiers.
#define PUSHER_LOG(...) LogPrintf(rtc::LS_DEBUG, "TovaLivePusher", __FILE__, __LINE__, __VA_ARGS__)
#define PUSHER_ERROR(...) \
  LogPrintf(rtc::LS_ERROR, "TovaLivePusher", __FILE__, __LINE__, __VA_ARGS__)

namespace {

constexpr char kAudioFileName[] = "audioFrame.pcm";
constexpr char kVideoFileName[] = "videoFrame.package";
// These two names travel between processes, so the posting side has to use exactly the same
// strings. The Cocoa names below are posted and observed only inside this process.
constexpr char kAudioFrameChange[] = "AudioFrameChange";
constexpr char kVideoFrameChange[] = "VideoFrameChange";
constexpr char kCocoaAudioFrameChange[] = "Cocoa_Audio_Frame_Change";
constexpr char kCocoaVideoFrameChange[] = "Cocoa_Video_Frame_Change";
// Upper bound for the width and height of an incoming frame. It also keeps the raw frame size
// computation small: 8192 * 8192 * 3 / 2 is about 100 million bytes.
constexpr int kMaxFrameSide = 8192;

// The dictionary of a file the extension wrote; none when it is missing,
// larger than a property list may be, or malformed.
plat::PlistValue ReadPackageFile(const std::string& path) {
  // The size limit is applied while reading, before anything is parsed. A failed read is logged
  // only if the path exists, so a file not written yet gives an empty result without an error in
  // the log.
  std::string bytes;
  if (!plat::ReadFileAtMost(path, plat::kMaxPropertyListBytes, &bytes)) {
    if (plat::PathExists(path)) PUSHER_ERROR("screen capture file refused: %s", path.c_str());
    return plat::PlistValue();
  }
  std::optional<plat::PlistValue> root = plat::ParsePropertyList(bytes.data(), bytes.size());
  if (!root || root->type() != plat::PlistValue::Type::kDict) {
    PUSHER_ERROR("screen capture file malformed: %s", path.c_str());
    return plat::PlistValue();
  }
  return *root;
}

// Takes 64 bits so that the test comes before any narrowing to int. A side of 4294967936 is
// refused here, whereas cast to int first it would usually turn into 640 and pass.
bool SideInRange(int64_t side) { return side > 0 && side <= kMaxFrameSide; }

}  // namespace

// Hands out a shared reference taken under the lock. A caller can go on using the defaults after
// removeScreenObservations has emptied the member.
std::shared_ptr<plat::SharedDefaults> TovaLivePusher::userDefaults() const {
  std::lock_guard<std::mutex> l(_screenLock);
  return _userDefaults;
}

// Sets up two routes for incoming media: values observed in the shared defaults, and system
// notifications that announce a new file in the container. Returns 0 on success and -1 for an
// empty group, or one without defaults or a container; those checks come first, so a failed call
// leaves an earlier capture untouched.
int TovaLivePusher::startScreenCapture(const std::string& group) {
  if (group.empty()) return -1;
  std::shared_ptr<plat::SharedDefaults> defaults = plat::SharedDefaults::initWithSuiteName(group);
  const std::string container = plat::ContainerPathForAppGroup(group);
  if (!defaults || container.empty()) {
    PUSHER_ERROR("startScreenCapture: no container for the group");
    return -1;
  }
  // A capture started again replaces the observations of the earlier one.
  removeScreenObservations();
  // The paths are set before any observer is registered, because the frame handlers read them as
  // soon as a notification arrives.
  setGroupFileUrl(container + "/" + kAudioFileName);
  setGroupVideoFileUrl(container + "/" + kVideoFileName);

  // Callbacks hold a weak reference, so a registration does not keep the pusher alive and a late
  // callback does nothing. The pusher must already be owned by a shared_ptr here, otherwise the
  // weak pointer is empty and every callback is ignored.
  std::weak_ptr<TovaLivePusher> weak = weak_from_this();
  std::vector<uint64_t> defaultsTokens;
  for (const char* key : {"VideoPackage", "FinishBroadcast"}) {
    defaultsTokens.push_back(defaults->addObserver(
        key, [weak](const std::string& keyPath, const plat::PlistValue& value) {
          if (auto self = weak.lock()) self->observeValueForKeyPath(keyPath, value);
        }));
  }
  _isScreenPush = true;
  std::vector<uint64_t> notifyTokens;
  auto& system = plat::SystemNotificationCenter::Get();
  // A system notification is only relayed to the local center under its Cocoa name. The relay
  // captures nothing, so it never touches the pusher; the local observers below do the work.
  notifyTokens.push_back(system.AddObserver(kAudioFrameChange, [](const std::string&) {
    plat::NotificationCenter::defaultCenter().Post(kCocoaAudioFrameChange, nullptr);
  }));
  notifyTokens.push_back(system.AddObserver(kVideoFrameChange, [](const std::string&) {
    plat::NotificationCenter::defaultCenter().Post(kCocoaVideoFrameChange, nullptr);
  }));
  auto& center = plat::NotificationCenter::defaultCenter();
  center.AddObserver(this, kCocoaAudioFrameChange, nullptr, [weak](const plat::Notification& n) {
    if (auto self = weak.lock()) self->handlerAudioFrameChangeNotification(n);
  });
  center.AddObserver(this, kCocoaVideoFrameChange, nullptr, [weak](const plat::Notification& n) {
    if (auto self = weak.lock()) self->handlerVideoFrameChangeNotification(n);
  });
  // Stored last and under the lock, so userDefaults() returns null until registration is complete.
  // The tokens are kept because removeScreenObservations needs them to unregister.
  std::lock_guard<std::mutex> l(_screenLock);
  _userDefaults = std::move(defaults);
  _defaultsTokens = std::move(defaultsTokens);
  _systemNotifyTokens = std::move(notifyTokens);
  return 0;
}

// Can be called repeatedly: the swaps leave the members empty, so a second call finds no tokens to
// remove.
void TovaLivePusher::removeScreenObservations() {
  std::shared_ptr<plat::SharedDefaults> defaults;
  std::vector<uint64_t> defaultsTokens;
  std::vector<uint64_t> notifyTokens;
  {
    // The lock covers only the swaps. The removals run outside it, so a callback that calls
    // userDefaults() meanwhile is not blocked by them.
    std::lock_guard<std::mutex> l(_screenLock);
    defaults.swap(_userDefaults);
    defaultsTokens.swap(_defaultsTokens);
    notifyTokens.swap(_systemNotifyTokens);
  }
  if (defaults) {
    for (uint64_t token : defaultsTokens) defaults->removeObserver(token);
  }
  for (uint64_t token : notifyTokens) {
    // A token of 0 is treated as a registration that does not exist and is skipped.
    if (token != 0) plat::SystemNotificationCenter::Get().RemoveObserver(token);
  }
  auto& center = plat::NotificationCenter::defaultCenter();
  center.RemoveObserver(this, kCocoaAudioFrameChange);
  center.RemoveObserver(this, kCocoaVideoFrameChange);
}

void TovaLivePusher::handlerAudioFrameChangeNotification(const plat::Notification&) {
  // The time is taken before the file is read, so the block's timestamp does not include the time
  // spent on reading and parsing.
  const int64_t now = TovaLiveAssistTools::getCurrentTimeUs();
  const plat::PlistValue block = ReadPackageFile(groupFileUrl());
  const int64_t channels = block["channels"].intValue();
  const int64_t sampleRate = block["sampleRate"].intValue();
  const int64_t size = block["size"].intValue();
  const std::string& data = block["data"].dataValue();
  // The stated size comes from another process: only the bytes there are.
  if (size != static_cast<int64_t>(data.size())) {
    PUSHER_ERROR("audio block refused: size %lld, data %zu bytes", static_cast<long long>(size),
                 data.size());
    return;
  }
  if (!isPushing()) return;
  sendPCMData(data.data(), static_cast<int>(data.size()), static_cast<int>(sampleRate),
              static_cast<int>(channels), static_cast<uint64_t>(now));
}

void TovaLivePusher::handlerVideoFrameChangeNotification(const plat::Notification&) {
  handleVideoPackage(ReadPackageFile(groupVideoFileUrl()), false);
}

// Both routes for encoded frames end here, the container file and the VideoPackage key; fromKey
// only decides whether the timestamp is logged. The frame is validated first, then the screen size
// is checked once, and only then is the frame dropped if no push is running.
void TovaLivePusher::handleVideoPackage(const plat::PlistValue& package, bool fromKey) {
  const int64_t length = package["length"].intValue();
  const int64_t width = package["width"].intValue();
  const int64_t height = package["height"].intValue();
  const std::string& data = package["data"].dataValue();
  const int64_t pts = package["pts"].intValue();
  const int64_t dts = package["dts"].intValue();
  const int64_t frameType = package["frameType"].intValue();
  const int64_t screenWidth = package["screenWidth"].intValue();
  const int64_t screenHeight = package["screenHeght"].intValue();
  if (fromKey) {
    PUSHER_LOG("timestamp AAA:%lld, size %d", static_cast<long long>(pts),
               static_cast<int>(length));
  }
  // The explicit empty test is needed because a length of 0 would match empty data.
  if (length != static_cast<int64_t>(data.size()) || data.empty()) {
    PUSHER_ERROR("video frame refused: length %lld, data %zu bytes",
                 static_cast<long long>(length), data.size());
    return;
  }
  if (!SideInRange(width) || !SideInRange(height)) {
    PUSHER_ERROR("video frame refused: size %lldx%lld", static_cast<long long>(width),
                 static_cast<long long>(height));
    return;
  }
  if (!_isCheckSizeForScreen) {
    checkScreenSize(static_cast<int>(screenWidth), static_cast<int>(screenHeight));
  }
  if (!isPushing()) return;
  sendEncodedVideoDate(data.data(), static_cast<int>(width), static_cast<int>(height),
                       static_cast<int>(data.size()), static_cast<uint64_t>(pts),
                       static_cast<uint64_t>(dts), static_cast<int>(frameType));
}

void TovaLivePusher::observeValueForKeyPath(const std::string& keyPath,
                                            const plat::PlistValue& value) {
  if (keyPath == "VideoPackage") {
    handleVideoPackage(value, true);
  } else if (keyPath == "VideoFrame") {
    const int64_t width = value["width"].intValue();
    const int64_t height = value["height"].intValue();
    const std::string& data = value["data"].dataValue();
    const int64_t yStride = value["yStride"].intValue();
    const int64_t uvStride = value["uvStride"].intValue();
    // The sides are checked before they are multiplied. The data must hold one full-size plane and
    // two quarter-size ones: 640x480 needs 640 * 480 * 3 / 2 = 460800 bytes.
    if (!SideInRange(width) || !SideInRange(height) ||
        static_cast<int64_t>(data.size()) != width * height * 3 / 2) {
      PUSHER_ERROR("raw frame refused: %lldx%lld, data %zu bytes", static_cast<long long>(width),
                   static_cast<long long>(height), data.size());
      return;
    }
    if (!_isCheckSizeForScreen) {
      checkScreenSize(static_cast<int>(value["screenWidth"].intValue()),
                      static_cast<int>(value["screenHeght"].intValue()));
    }
    if (!isPushing()) return;
    PUSHER_LOG("startScreenCapture  VideoFrame width %d, height %d yStride %d, uvStride %d",
               static_cast<int>(width), static_cast<int>(height), static_cast<int>(yStride),
               static_cast<int>(uvStride));
    sendVideoData(data.data(), static_cast<int>(width), static_cast<int>(height),
                  static_cast<int>(data.size()),
                  static_cast<uint64_t>(TovaLiveAssistTools::getCurrentTimeUs()), 0);
  } else if (keyPath == "FinishBroadcast") {
    stopPush();
  }
}

// Fits the encoding size to the proportions of the captured screen. The resolution setting gives
// the width and a base height, and the height is then recomputed from the screen.
void TovaLivePusher::checkScreenSize(int screenWidth, int screenHeight) {
  _isCheckSizeForScreen = true;
  int w, baseHeight;
  switch (_config->resolution()) {
    case 1: w = 240; baseHeight = 320; break;
    case 2: w = 368; baseHeight = 640; break;
    case 3: w = 480; baseHeight = 640; break;
    case 4: w = 544; baseHeight = 960; break;
    case 5:
    case 7: w = 720; baseHeight = 1280; break;
    case 6: w = 1088; baseHeight = 1920; break;
    default: w = 192; baseHeight = 320; break;
  }
  if (_config->resolution() == 6) {
    const std::string model = api::Diagnostics().getDeviceModel();
    // The length test keeps substr(6) within the string. For "iPhone10,3" the comma is at index 8,
    // so two characters, "10", are taken and the width drops from 1088 to 720.
    if (model.size() >= 9) {
      const size_t comma = model.find(',');
      const std::string number = model.substr(6, comma == std::string::npos ? std::string::npos
                                                                             : comma - 6);
      if (std::atoi(number.c_str()) <= 10) w = 720;
    }
  }
  // Also guards the division by screenWidth below.
  if (screenWidth <= 0 || screenHeight <= 0) return;
  // Multiplied in 64 bits so the product cannot overflow int. With w = 720, a 1170x2532 screen
  // gives 1558, which the next line turns into 97 * 16 + 16 = 1568. An exact multiple of 16 also
  // moves up a step, 1280 to 1296.
  int h = static_cast<int>(static_cast<int64_t>(screenHeight) * w / screenWidth);
  h = h / 16 * 16 + 16;
  if (h == baseHeight) return;
  _config->setEnableExternSampleBufferSize(true);
  _config->setSampleBufferSize(plat::Size{static_cast<double>(w), static_cast<double>(h)});
  const std::shared_ptr<api::LivePusherEngine> engine = currentEngine();
  // Without an engine the new size still stays in the config.
  if (!engine) return;
  // Orientation 0 keeps the width as the short side; any other value swaps the two for the engine.
  if (_config->orientation() == 0) {
    engine->ChangeResolution(w, h);
    engine->ChangeCustomVideoResolution(w, h);
  } else {
    engine->ChangeResolution(h, w);
    engine->ChangeCustomVideoResolution(h, w);
  }
}

// Does nothing unless a capture has stored its defaults. Rotation is published as 0, 90 or -90
// degrees for orientations 0, 1 and 2.
void TovaLivePusher::publishVideoFrameInfo() {
  const std::shared_ptr<plat::SharedDefaults> defaults = userDefaults();
  if (!defaults) return;
  const plat::Size size = _config->getPushResolution();
  int ration = 0;
  if (_config->orientation() == 1) ration = 90;
  if (_config->orientation() == 2) ration = -90;
  plat::PlistDict info;
  info["VideoFrameRate"] = plat::PlistValue::Integer(_config->fps());
  info["VideoWidth"] = plat::PlistValue::Real(size.width);
  info["VideoHeight"] = plat::PlistValue::Real(size.height);
  info["Ration"] = plat::PlistValue::Integer(ration);
  info["targetVideoBitrate"] = plat::PlistValue::Integer(_config->targetVideoBitrate());
  info["initialVideoBitrate"] = plat::PlistValue::Integer(_config->initialVideoBitrate());
  info["gopSize"] = plat::PlistValue::Integer(_config->videoEncodeGop());
  // Resolution 6 always publishes false here, whatever the config says.
  info["enableNarrowbandAndHDForScreenPusher"] = plat::PlistValue::Bool(
      _config->resolution() == 6 ? false : _config->enableNarrowbandAndHDForScreenPusher());
  defaults->setObject(plat::PlistValue::Dict(std::move(info)), "VideoFrameInfo");
  // The values are written and synchronized before the notification is posted. The notification
  // carries only a name, so a receiver that reads the defaults on it should find the new values
  // there.
  defaults->synchronize();
  plat::SystemNotificationCenter::Get().Post("VideoFrameInfo");
}

// Ignored until startScreenCapture has marked this as a screen push and stored the defaults. It
// then follows the same order as publishVideoFrameInfo: write, synchronize, post.
void TovaLivePusher::updateScreenEncoderBitrate(int bitrate) {
  if (!_isScreenPush) return;
  const std::shared_ptr<plat::SharedDefaults> defaults = userDefaults();
  if (!defaults) return;
  defaults->setObject(plat::PlistValue::Dict({{"bitrate", plat::PlistValue::Integer(bitrate)}}),
                      "EncoderBitrateInfo");
  defaults->synchronize();
  plat::SystemNotificationCenter::Get().Post("EncoderBitrateInfo");
}

// The name alone is the message, so nothing is written to the defaults and it is posted even when
// no capture is set up.
void TovaLivePusher::stopScreenEncoder() {
  plat::SystemNotificationCenter::Get().Post("StopScreenEncoder");
}
