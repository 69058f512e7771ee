// The screen-capture bridge: copying a padded 1080x1920 NV12 picture out of
// its sample buffer, and handling one encoded frame handed over by the
// extension (notification, property-list read, checks, copy, hand-over).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/testing/fake_engine.h"
#include "api/testing/forwarding_engine.h"
#include "api/tova_live_pusher.h"
#include "platform/defaults/property_list.h"
#include "platform/fs/fs.h"
#include "platform/notify/notify.h"
#include "platform/pixel_buffer/sample_buffer.h"

namespace {

void BM_ConvertVideoSampleBuffer(benchmark::State& state) {
  api_testing::FakeEnvironment env;
  auto pusher = TovaLivePusher::initWithStreamingConfig(nullptr);
  plat::PixelBuffer* picture = plat::PixelBuffer::Create(plat::PixelFormat::kNV12, 1080, 1920, 64);
  for (size_t p = 0; p < picture->PlaneCount(); ++p) {
    // Fills whole rows, padding included, by taking the row length from the picture instead of
    // assuming 1080 bytes. It also touches the source memory before the timing starts.
    std::memset(picture->BaseAddressOfPlane(p), 0x55,
                picture->BytesPerRowOfPlane(p) * static_cast<size_t>(picture->HeightOfPlane(p)));
  }
  auto sample = std::make_shared<plat::SampleBuffer>(picture, plat::MediaTime{1, 1000});
  // The pusher itself states the size needed, so the output buffer follows its layout and not a
  // formula repeated here.
  std::vector<uint8_t> out(static_cast<size_t>(pusher->getVideoSampleBufferSize(sample)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(pusher->convertVideoSampleBuffer(sample, out.data()));
    benchmark::ClobberMemory();
  }
  // NV12 takes 1.5 bytes per pixel, so an iteration counts 1080 * 1920 * 3 / 2 = 3110400 bytes.
  // Row padding is left out.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1080 * 1920 * 3 / 2);
  // The sample buffer goes first, while this function still holds the picture it was made from;
  // Release then gives up that hold.
  sample.reset();
  picture->Release();
  pusher->destory();
}
BENCHMARK(BM_ConvertVideoSampleBuffer)->Unit(benchmark::kMicrosecond);

// Frees what it is handed, without keeping it.
class CountingEngine : public api_testing::ForwardingLivePusherEngine {
 public:
  using ForwardingLivePusherEngine::ForwardingLivePusherEngine;
  void InputEncodedVideoData(void* data, int32_t, int64_t, int64_t, int32_t, int32_t,
                             int32_t) override {
    // The engine owns the data it is handed and must give it back with free. Without this, each
    // iteration would leak a whole frame.
    std::free(data);
    ++frames;
  }
  int64_t frames = 0;
};

// Args: key-frame bytes, 1 for a binary property list (0: XML).
void BM_EncodedFrameFromTheExtension(benchmark::State& state) {
  api_testing::FakeEnvironment env;
  const std::string root = env.home() + "/groups";
  plat::SetAppGroupRootForTesting(root);
  CountingEngine* engine = nullptr;
  // Has to be installed before the pusher is made, since running it is what sets engine. That
  // pointer does not own the object, so it may be read only while the engine's owner is alive. The
  // lambda refers to locals of this function and must not outlive them.
  api::SetLivePusherEngineFactoryForTesting([&env, &engine]() -> std::unique_ptr<api::LivePusherEngine> {
    auto e = std::make_unique<CountingEngine>(
        std::make_unique<api_testing::FakeLivePusherEngine>(&env.log, env.script));
    engine = e.get();
    return e;
  });
  auto pusher = TovaLivePusher::initWithStreamingConfig(nullptr);
  pusher->startScreenCapture("group.bench");
  pusher->startPushWithURL("rtmp://127.0.0.1/live/bench");
  pusher->checkScreenSize(0, 0);  // adapted already

  const size_t bytes = static_cast<size_t>(state.range(0));
  std::string frame(bytes, '\x5a');
  const plat::PlistValue package = plat::PlistValue::Dict(
      {{"length", plat::PlistValue::Integer(static_cast<int64_t>(bytes))},
       {"width", plat::PlistValue::Integer(1080)},
       {"height", plat::PlistValue::Integer(1920)},
       {"data", plat::PlistValue::Data(frame)},
       {"pts", plat::PlistValue::Integer(40000)},
       {"dts", plat::PlistValue::Integer(40000)},
       {"frameType", plat::PlistValue::Integer(5)},
       {"screenWidth", plat::PlistValue::Integer(1080)},
       {"screenHeght", plat::PlistValue::Integer(1920)}});
  std::string file = plat::PropertyListToXml(package);
  if (state.range(1) == 1) {
    // The extension's binary form, as an independent writer makes it.
    const std::string xml_path = root + "/bench.xml";
    plat::WriteFileAtomically(xml_path, file, 0600);
    const std::string command = "python3 -c \"import plistlib,sys; d=plistlib.load(open('" +
                                xml_path + "','rb')); open('" + xml_path +
                                ".bin','wb').write(plistlib.dumps(d, fmt=plistlib.FMT_BINARY))\"";
    // On success file now holds the binary form in place of the XML, and both the package written
    // below and the byte count use it.
    if (std::system(command.c_str()) != 0 || !plat::ReadWholeFile(xml_path + ".bin", &file)) {
      state.SkipWithError("no binary property list");
      return;
    }
  }
  // Written once, before the timing. The iterations all hand over this same package, so the cost
  // of writing it is not measured.
  plat::WriteFileAtomically(plat::ContainerPathForAppGroup("group.bench") + "/videoFrame.package",
                            file, 0600);
  const int64_t before = engine->frames;
  for (auto _ : state) {
    // Nothing waits after the loop, so the count check below holds only if a frame has reached the
    // engine by the time its Post returns.
    plat::NotificationCenter::defaultCenter().Post("Cocoa_Video_Frame_Change", nullptr);
  }
  if (engine->frames - before != static_cast<int64_t>(state.iterations())) {
    state.SkipWithError("frames were not handed over");
  }
  // Counts the property list as stored, not the bare frame. XML carries data as base64, so 307200
  // frame bytes become about 409600 characters; compare the two forms by time per iteration rather
  // than by throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(file.size()));
  pusher->stopPush();
  pusher->destory();
  pusher.reset();
  // Removed only after the pusher is gone, and before env and engine, which the factory refers to,
  // go out of scope.
  api::SetLivePusherEngineFactoryForTesting(nullptr);
  plat::SetAppGroupRootForTesting(std::nullopt);
}
// The large frame, 307200 bytes, runs in both forms so that they can be compared; the 30720 byte
// frame runs only as binary.
BENCHMARK(BM_EncodedFrameFromTheExtension)
    ->Args({30 << 10, 1})
    ->Args({300 << 10, 1})
    ->Args({300 << 10, 0})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

