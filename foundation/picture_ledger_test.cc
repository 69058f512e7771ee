/*
 * Tests the picture ledger's counting and reading, and which plugin items count as pictures. The
 * counters are shared by the process and never reset, so the counting cases take a reading first
 * and compare only the growth since then.
 */
#include "foundation/picture_ledger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "foundation/media/packet.h"
#include "foundation/plugin_interface.h"

namespace avcore {
namespace {

// Readings are of the whole process: each case judges the difference of two
// readings around what it counts.
TEST(PictureLedgerTest, CountsEachStageAndCauseApartAndAddsNothingToTheShed) {
  const PictureLedger before = ReadPictureLedger();
  CountPicture(PictureStage::kRender, PictureCause::kLate);
  CountPictures(PictureStage::kRender, PictureCause::kLate, 2);
  CountPicture(PictureStage::kQueue, PictureCause::kQueueFull);
  CountPictures(PictureStage::kPublisher, PictureCause::kStop, 4);
  CountPicture(PictureStage::kCustomInput, PictureCause::kRepeated);
  // Nothing, and nothing out of range.
  CountPictures(PictureStage::kEncoder, PictureCause::kError, 0);
  CountPictures(PictureStage::kEncoder, PictureCause::kError, -3);
  // kStageCount and kCauseCount are one past the last valid index, so these two calls probe the
  // nearest values that must be rejected.
  CountPicture(PictureStage::kStageCount, PictureCause::kLate);
  CountPicture(PictureStage::kEncoder, PictureCause::kCauseCount);
  const PictureLedger d = ReadPictureLedger().Since(before);
  EXPECT_EQ(d.At(PictureStage::kRender, PictureCause::kLate), 3);
  EXPECT_EQ(d.At(PictureStage::kQueue, PictureCause::kQueueFull), 1);
  EXPECT_EQ(d.At(PictureStage::kPublisher, PictureCause::kStop), 4);
  EXPECT_EQ(d.At(PictureStage::kEncoder, PictureCause::kError), 0);
  EXPECT_EQ(d.Of(PictureCause::kLate), 3);
  // Render 1 + 2, queue 1 and publisher 4 make 8; the repeated picture shows up only in Added.
  EXPECT_EQ(d.Shed(), 8);
  EXPECT_EQ(d.Added(), 1);
  // The order is that of the PictureStage enum, not of the calls above: custom input comes before
  // render, and queue last.
  EXPECT_EQ(d.Text(), "custom input/repeated 1, render/late 3, publisher/stop 4, queue/queue full 1");
  EXPECT_EQ(PictureLedger{}.Text(), "none");
}

TEST(PictureLedgerTest, LosesNoCountOfThreadsCountingAtOnce) {
  const PictureLedger before = ReadPictureLedger();
  // A start gate: each thread adds itself and spins until all four have arrived, so that their
  // loops overlap and contend for the same counter.
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&ready] {
      // All count at once.
      ready.fetch_add(1);
      while (ready.load() < 4) std::this_thread::yield();
      for (int i = 0; i < 200000; ++i) CountPicture(PictureStage::kEncoder, PictureCause::kEncoderSkip);
    });
  }
  // Joining makes every increment visible to the reading below, although the increments themselves
  // are relaxed. It also keeps ready alive for as long as the threads use it.
  for (std::thread& t : threads) t.join();
  // Four threads of 200000 counts each give 800000; a plain load and store in place of the atomic
  // add could fall short.
  EXPECT_EQ(ReadPictureLedger().Since(before).At(PictureStage::kEncoder, PictureCause::kEncoderSkip), 800000);
}

// The items that are pictures: raw video, and encoded pictures, not audio
// nor an encoder's configuration packet.
TEST(PictureLedgerTest, PicturesAreVideoItemsButConfigurationPackets) {
  // Builds packets that differ only in frame_type, so the differing answers below come from that
  // field.
  auto encoded = [](uint32_t frame_type) {
    auto p = std::make_shared<VideoPacket>(4);
    p->frame_type = frame_type;
    return p;
  };
  EXPECT_TRUE(std::make_shared<PluginData>(kPluginDataRawVideo)->IsPicture());
  EXPECT_TRUE(encoded(kPacketVideoFrame)->IsPicture());
  EXPECT_TRUE(encoded(kPacketVideoKeyFrame)->IsPicture());
  EXPECT_FALSE(encoded(kPacketVideoConfig)->IsPicture());
  // Audio fails the type test: 2 with its lowest bit cleared is 2, not 10, whereas raw video, 11,
  // gives 10.
  EXPECT_FALSE(std::make_shared<PluginData>(kPluginDataRawAudio)->IsPicture());
  EXPECT_FALSE(std::make_shared<Packet>(4, kPluginDataEncodedAudio)->IsPicture());
}

}  // namespace
}  // namespace avcore
