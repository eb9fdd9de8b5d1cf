// Stream format and buffer pool of the playback component: derived format values, property
// rules, memory that always covers what the headers announce, and allocation failures.
#include <gtest/gtest.h>

#include <QVariant>
#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <string>

#include "audio/AudioIO.h"
#include "faultywaveout.h"
#include "test_support.h"

namespace {

// One row of the table: apply changes a fresh component, and the other fields are what its getters
// must then report. blockAlign is channels times bytes per sample, and bytesPerSecond is frameRate
// times blockAlign, so 22050 Hz in stereo 16-bit gives 4 and 88200.
struct FormatCase {
  std::string name;
  std::function<void(TAudioOut&)> apply;
  std::int32_t bufferSize;
  std::int32_t numBuffers;
  std::int32_t frameRate;
  bool stereo;
  std::uint16_t quantization;
  std::uint16_t blockAlign;
  std::uint32_t bytesPerSecond;
};

// The first row pins the defaults, and the later rows state them again for whatever their setters
// leave alone. A changed default therefore has to be changed in nearly the whole table.
TEST(AudioFormat, PropertyRulesAndDerivedValues) {
  const std::vector<FormatCase> cases = {
      {"new component", [](TAudioOut&) {}, 8192, 4, 22050, false, 16, 2, 44100},
      {"buffer size below the minimum", [](TAudioOut& a) { a.setBufferSize(100); }, 512, 4, 22050,
       false, 16, 2, 44100},
      {"negative buffer size", [](TAudioOut& a) { a.setBufferSize(-5); }, 512, 4, 22050, false, 16,
       2, 44100},
      {"size rounded down to whole stereo frames",
       [](TAudioOut& a) {
         // Stereo 16-bit frames take 4 bytes, and 22001 leaves a remainder of 1, hence 22000.
         a.setStereo(true);
         a.setBufferSize(22001);
       },
       22000, 4, 22050, true, 16, 4, 88200},
      {"odd size, mono 16-bit", [](TAudioOut& a) { a.setBufferSize(1001); }, 1000, 4, 22050, false,
       16, 2, 44100},
      {"quantization 12 means 16", [](TAudioOut& a) { a.setQuantization(12); }, 8192, 4, 22050,
       false, 16, 2, 44100},
      {"quantization 0 means 8", [](TAudioOut& a) { a.setQuantization(0); }, 8192, 4, 22050, false,
       8, 1, 22050},
      {"quantization 8", [](TAudioOut& a) { a.setQuantization(8); }, 8192, 4, 22050, false, 8, 1,
       22050},
      {"quantization 9 means 16", [](TAudioOut& a) { a.setQuantization(9); }, 8192, 4, 22050, false,
       16, 2, 44100},
      {"one buffer means two", [](TAudioOut& a) { a.setNumBuffers(1); }, 8192, 2, 22050, false, 16,
       2, 44100},
      {"nine buffers mean four", [](TAudioOut& a) { a.setNumBuffers(9); }, 8192, 4, 22050, false,
       16, 2, 44100},
      {"three buffers", [](TAudioOut& a) { a.setNumBuffers(3); }, 8192, 3, 22050, false, 16, 2,
       44100},
      {"stereo 8-bit",
       [](TAudioOut& a) {
         // Two channels of one byte make 2-byte frames, so the byte rate equals that of mono
         // 16-bit: 22050 * 2 = 44100.
         a.setStereo(true);
         a.setQuantization(8);
       },
       8192, 4, 22050, true, 8, 2, 44100},
      {"stereo 16-bit", [](TAudioOut& a) { a.setStereo(true); }, 8192, 4, 22050, true, 16, 4,
       88200},
      {"the generator's settings in its order",
       [](TAudioOut& a) {
         // The size is set while frames are still 2 bytes long and must hold after the switch to
         // 4: 22000 is 5500 whole stereo frames.
         a.setBufferSize(22000);
         a.setFrameRate(48000);
         a.setStereo(true);
       },
       22000, 4, 48000, true, 16, 4, 192000},
      {"odd request under stereo 16-bit, then 8-bit mono",
       [](TAudioOut& a) {
         a.setStereo(true);
         a.setBufferSize(8190);  // 8188 usable as stereo 16-bit
         // With one-byte frames the full 8190 must come back. That works only if the component
         // keeps the size that was requested and derives the usable size from it anew after each
         // format change; rounding the stored value would leave 8188 here.
         a.setStereo(false);
         a.setQuantization(8);
       },
       8190, 4, 22050, false, 8, 1, 22050},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    TAudioOut a(nullptr);
    c.apply(a);
    EXPECT_EQ(a.BufferSize(), c.bufferSize);
    EXPECT_EQ(a.NumBuffers(), c.numBuffers);
    EXPECT_EQ(a.FrameRate(), c.frameRate);
    EXPECT_EQ(a.Stereo(), c.stereo);
    EXPECT_EQ(a.Quantization(), c.quantization);
    EXPECT_EQ(a.Format().wFormatTag, WAVE_FORMAT_PCM);
    EXPECT_EQ(a.Format().nChannels, c.stereo ? 2 : 1);
    EXPECT_EQ(a.Format().nBlockAlign, c.blockAlign);
    EXPECT_EQ(a.Format().nAvgBytesPerSec, c.bytesPerSecond);
    EXPECT_EQ(a.Format().cbSize, 0);
    EXPECT_EQ(a.BufferSize() % a.Format().nBlockAlign, 0);
    EXPECT_EQ(a.WaveDevice(), 0xFFFFFFFFu);
    EXPECT_FALSE(a.Paused());
    EXPECT_TRUE(a.LastError().isEmpty());
    // Only slots in use are checked, as those beyond NumBuffers() may have no buffer. A capacity
    // above the announced size is allowed, a smaller one is not.
    for (int i = 0; i < a.NumBuffers(); ++i) {
      ASSERT_NE(a.Data(i), nullptr) << "slot " << i;
      EXPECT_EQ(a.Header(i)->lpData, a.Data(i)) << "slot " << i;
      EXPECT_GE(a.DataCapacity(i), a.BufferSize()) << "slot " << i;
    }
  }
}

// The precise stream's layouts: 24-bit packed, 32-bit and float samples at the precise rates,
// and back to 16-bit PCM as the classic stream plays it.
TEST(AudioFormat, WideAndFloatSamples) {
  struct Case {
    std::string name;
    std::function<void(TAudioOut&)> apply;
    std::uint16_t tag;
    std::uint16_t bits;
    std::uint16_t blockAlign;
    std::uint32_t bytesPerSecond;
    std::int32_t bufferSize;
  };
  // Expected values follow from stereo at 192000 Hz. At 24 bits a frame is 2 * 3 = 6 bytes, giving
  // 1152000 bytes per second, and the default 8192 bytes shrink to 1365 whole frames, or 8190.
  // Frames of 8 or 4 bytes divide 8192 evenly.
  const std::vector<Case> cases = {
      {"s24 at 192000", [](TAudioOut& a) { a.setQuantization(24); }, WAVE_FORMAT_PCM, 24, 6,
       1152000, 8190},
      {"17 bits mean 24", [](TAudioOut& a) { a.setQuantization(17); }, WAVE_FORMAT_PCM, 24, 6,
       1152000, 8190},
      {"s32", [](TAudioOut& a) { a.setQuantization(32); }, WAVE_FORMAT_PCM, 32, 8, 1536000, 8192},
      {"40 bits mean 32", [](TAudioOut& a) { a.setQuantization(40); }, WAVE_FORMAT_PCM, 32, 8,
       1536000, 8192},
      {"float", [](TAudioOut& a) { a.setFloatSamples(true); }, WAVE_FORMAT_IEEE_FLOAT, 32, 8,
       1536000, 8192},
      {"float, then 16-bit integers again",
       [](TAudioOut& a) {
         // Choosing an integer width also has to switch float samples off, or the tag would stay
         // at float with 16 bits.
         a.setFloatSamples(true);
         a.setQuantization(16);
       },
       WAVE_FORMAT_PCM, 16, 4, 768000, 8192},
      {"float off keeps the size as integers",
       [](TAudioOut& a) {
         a.setFloatSamples(true);
         a.setFloatSamples(false);
       },
       WAVE_FORMAT_PCM, 32, 8, 1536000, 8192},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TAudioOut a(nullptr);
    // Set before apply so that each case starts from the same stereo layout and rate.
    a.setStereo(true);
    a.setFrameRate(192000);
    c.apply(a);
    EXPECT_EQ(a.Format().wFormatTag, c.tag);
    EXPECT_EQ(a.FloatSamples(), c.tag == WAVE_FORMAT_IEEE_FLOAT);
    EXPECT_EQ(a.Quantization(), c.bits);
    EXPECT_EQ(a.Format().nBlockAlign, c.blockAlign);
    EXPECT_EQ(a.Format().nAvgBytesPerSec, c.bytesPerSecond);
    EXPECT_EQ(a.BufferSize(), c.bufferSize);
    EXPECT_TRUE(IsPlayableFormat(a.Format(), 384000));
  }
}

// setProperty returns true only for a property declared on the class; a misspelled or undeclared
// name would create a dynamic property and return false. The checks on its result therefore guard
// the names as well as the values.
TEST(AudioFormat, QtPropertiesReachTheSameState) {
  TAudioOut a(nullptr);
  EXPECT_TRUE(a.setProperty("BufferSize", 22001));
  EXPECT_TRUE(a.setProperty("FrameRate", 48000));
  EXPECT_TRUE(a.setProperty("Stereo", true));
  EXPECT_TRUE(a.setProperty("NumBuffers", 7));
  // 3 bits become 8, so stereo frames end up 2 bytes long. The requested 22001 comes out as 22000
  // with 2-byte frames just as with 4-byte ones.
  EXPECT_TRUE(a.setProperty("Quantization", QVariant::fromValue<quint16>(3)));
  EXPECT_TRUE(a.setProperty("WaveDevice", QVariant::fromValue<quint32>(2)));
  EXPECT_TRUE(a.setProperty("Paused", true));
  EXPECT_EQ(a.property("BufferSize").toInt(), 22000);  // whole stereo 16-bit frames
  EXPECT_EQ(a.property("NumBuffers").toInt(), 4);
  EXPECT_EQ(a.property("Quantization").toUInt(), 8u);
  EXPECT_EQ(a.property("FrameRate").toInt(), 48000);
  EXPECT_EQ(a.property("WaveDevice").toUInt(), 2u);
  EXPECT_TRUE(a.property("Stereo").toBool());
  EXPECT_TRUE(a.property("Paused").toBool());
  EXPECT_EQ(a.WaveDevice(), 2u);
}

// Buffers are allocated at one moment, headers announce a size at another: whatever order the
// format is changed in, no header may ever announce more than its buffer holds.
TEST(AudioPool, BuffersCoverWhatHeadersAnnounceInAnyOrderOfChanges) {
  // The risky order sets the size first: under stereo 16-bit, 22003 gives 22000 usable bytes, and
  // the later change to 8-bit mono raises that to 22003. A buffer allocated for the rounded size
  // would then be 3 bytes short.
  const std::array<std::function<void(TAudioOut&)>, 4> steps = {
      [](TAudioOut& a) { a.setBufferSize(22003); },
      [](TAudioOut& a) { a.setStereo(false); },
      [](TAudioOut& a) { a.setQuantization(8); },
      [](TAudioOut& a) { a.setFrameRate(8000); },
  };
  // Has to start in ascending order: next_permutation returns false after the last ordering, so
  // starting elsewhere would skip some of the 4! = 24.
  std::array<int, 4> order = {0, 1, 2, 3};
  int permutations = 0;
  do {
    ++permutations;
    SCOPED_TRACE(::testing::Message() << "order " << order[0] << order[1] << order[2] << order[3]);
    auto dev = std::make_unique<FaultyWaveOut>();
    auto st = dev->state();
    TAudioOut a(nullptr);
    a.setDevice(std::move(dev));
    a.setStereo(true);
    a.setBufferSize(10002);
    for (int s : order) {
      steps[static_cast<std::size_t>(s)](a);
      // Checked after every step and not just at the end, since a format in between may also
      // announce more than the pool holds.
      for (int i = 0; i < a.NumBuffers(); ++i) ASSERT_GE(a.DataCapacity(i), a.BufferSize());
    }
    // Every order ends in 8-bit mono with 22003 requested: 22003 usable bytes.
    ASSERT_EQ(a.BufferSize(), 22003);
    // Holds the largest size the callback was given; -1 remains if it was never called, which
    // fails the check after the start.
    std::int32_t offered = -1;
    a.setOnFillBuffer([&](std::uint8_t* b, std::int32_t& size) {
      offered = std::max(offered, size);
      std::memset(b, 0x55, static_cast<std::size_t>(size));  // ASan sees any overrun
      return true;
    });
    ASSERT_TRUE(a.Start(nullptr)) << a.LastError().toStdString();
    EXPECT_EQ(offered, 22003);
    ASSERT_EQ(st->writtenHeaders.size(), 4u);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(st->writtenHeaders[static_cast<std::size_t>(i)]->dwBufferLength, 22003u);
      EXPECT_GE(a.DataCapacity(i), 22003);
    }
    a.StopNow();
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(permutations, 24);
}

TEST(AudioPool, RaisingNumBuffersGivesEveryUsedSlotABuffer) {
  auto dev = std::make_unique<FaultyWaveOut>();
  auto st = dev->state();
  TAudioOut a(nullptr);
  a.setDevice(std::move(dev));
  a.setNumBuffers(2);
  a.setBufferSize(4096);  // replaces the buffers of the two slots in use only
  EXPECT_EQ(a.Data(2), nullptr);
  EXPECT_EQ(a.Data(3), nullptr);
  // Going back to four has to allocate slots 2 and 3 afresh, at the current 4096 bytes.
  a.setNumBuffers(4);
  for (int i = 0; i < 4; ++i) {
    ASSERT_NE(a.Data(i), nullptr) << "slot " << i;
    EXPECT_GE(a.DataCapacity(i), a.BufferSize());
  }
  CountingSource src;
  a.setOnFillBuffer([&](std::uint8_t* b, std::int32_t& s) { return src.fill(b, s); });
  ASSERT_TRUE(a.Start(nullptr));
  ASSERT_EQ(st->writtenHeaders.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    // The start queues the slots in index order, each header pointing at its own slot's memory.
    EXPECT_EQ(st->writtenHeaders[static_cast<std::size_t>(i)]->lpData, a.Data(i));
  }
  EXPECT_EQ(FirstBreak(st->written), -1);
  a.StopNow();
}

TEST(AudioPool, SizeChangesWhileOpenWaitForTheClose) {
  auto dev = std::make_unique<FaultyWaveOut>();
  // Taken before the move into setDevice; the pointer is good only as long as the component keeps
  // the device.
  FaultyWaveOut* sw = dev.get();
  auto st = dev->state();
  TAudioOut a(nullptr);
  a.setDevice(std::move(dev));
  a.setBufferSize(22000);
  a.setStereo(true);
  CountingSource src;
  a.setOnFillBuffer([&](std::uint8_t* b, std::int32_t& s) { return src.fill(b, s); });
  ASSERT_TRUE(a.Start(nullptr));
  // Headers and data pointers are noted while all four buffers are queued, so that any
  // reallocation by the setters below shows up as a changed address.
  const std::vector<WAVEHDR*> held = sw->queuedHeaders();
  std::vector<const std::uint8_t*> data;
  for (int i = 0; i < 4; ++i) data.push_back(a.Data(i));

  // Both setters only record a request while the device is open; the getters keep reporting the
  // values in use until the stop.
  a.setBufferSize(8000);
  a.setNumBuffers(2);
  // The device still holds all four buffers: none may move or shrink, and the queue keeps its
  // round-robin over four slots.
  EXPECT_EQ(a.BufferSize(), 22000);
  EXPECT_EQ(a.NumBuffers(), 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(a.Data(i), data[static_cast<std::size_t>(i)]);
    EXPECT_EQ(held[static_cast<std::size_t>(i)]->lpData, data[static_cast<std::size_t>(i)]);
    EXPECT_GE(a.DataCapacity(i), 22000);
  }
  // Each round finishes the oldest buffer and lets the engine refill it. Four writes from the
  // start plus six refills make the ten expected below, and write 9 lands in slot 9 % 4 = 1.
  for (int k = 0; k < 6; ++k) {
    ASSERT_TRUE(sw->completeNext());
    Deliver();
  }
  ASSERT_EQ(st->writtenHeaders.size(), 10u);
  for (std::size_t k = 0; k < 10; ++k) {
    EXPECT_EQ(st->writtenHeaders[k]->lpData, data[k % 4]) << "write " << k;
    EXPECT_EQ(st->written[k].size(), 22000);
  }
  EXPECT_EQ(FirstBreak(st->written), -1);

  a.StopNow();
  // The stop closes the device, and the postponed size and count take effect without another
  // setter call.
  EXPECT_EQ(a.BufferSize(), 8000);
  EXPECT_EQ(a.NumBuffers(), 2);
  for (int i = 0; i < 2; ++i) EXPECT_GE(a.DataCapacity(i), 8000);
  ASSERT_TRUE(a.Start(nullptr));
  // Two buffers are now in use, so the second start adds two writes to the earlier ten; they sit
  // at indices 10 and 11.
  ASSERT_EQ(st->written.size(), 12u);
  EXPECT_EQ(st->written[10].size(), 8000);
  EXPECT_EQ(st->written[11].size(), 8000);
  EXPECT_EQ(a.QueuedCount(), 2);
  a.StopNow();
}

// The allocation step to break and the exact text LastError() must then give.
struct MemoryFaultCase {
  AudioMemoryStep step;
  const char* text;
};

class AudioPoolFaults : public ::testing::TestWithParam<MemoryFaultCase> {
 protected:
  // The fault hook is set through a free function and outlives the component. Its lambda refers to
  // locals of the test body, so it must be cleared here even when an ASSERT has ended the body
  // early.
  void TearDown() override { SetAudioMemoryFault({}); }
};

TEST_P(AudioPoolFaults, FailureLeavesItsTextFreesItsKindAndIsRetriedAtStart) {
  const MemoryFaultCase c = GetParam();
  // Headers and buffers are separate kinds: a failure in one must empty all slots of that kind,
  // and this flag picks which accessor is checked.
  const bool header =
      c.step == AudioMemoryStep::HeaderAlloc || c.step == AudioMemoryStep::HeaderLock;
  // Slot 2 fails: the two blocks made before it must be released too.
  SetAudioMemoryFault([&](AudioMemoryStep s, int slot) { return s == c.step && slot == 2; });
  auto dev = std::make_unique<FaultyWaveOut>();
  auto st = dev->state();
  // The fault has to be in place already, because the constructor is the first to allocate.
  TAudioOut a(nullptr);  // allocates headers and buffers
  a.setDevice(std::move(dev));
  if (!header) a.setBufferSize(4000);  // a fresh buffer allocation fails as well
  EXPECT_EQ(a.LastError().toStdString(), c.text);
  // All four slots must be null: 0 and 1 were made and released again, 2 failed, and 3 must not be
  // left with a block either.
  for (int i = 0; i < 4; ++i) {
    if (header) {
      EXPECT_EQ(a.Header(i), nullptr) << "slot " << i;
    } else {
      EXPECT_EQ(a.Data(i), nullptr) << "slot " << i;
    }
  }
  // Still failing: the open refuses before touching the device.
  CountingSource src;
  a.setOnFillBuffer([&](std::uint8_t* b, std::int32_t& s) { return src.fill(b, s); });
  EXPECT_FALSE(a.Start(nullptr));
  EXPECT_EQ(a.LastError().toStdString(), c.text);
  // opens counts successful opens only, so 0 shows that no device was opened by the failed start.
  EXPECT_EQ(st->opens, 0);
  // Once memory can be had again, the start allocates what is missing and plays.
  SetAudioMemoryFault({});
  // No setter is called between the failed start and this one, so the start itself has to do the
  // allocating.
  ASSERT_TRUE(a.Start(nullptr)) << a.LastError().toStdString();
  EXPECT_EQ(st->written.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    ASSERT_NE(a.Header(i), nullptr);
    EXPECT_EQ(a.Header(i)->lpData, a.Data(i));
    EXPECT_GE(a.DataCapacity(i), a.BufferSize());
  }
  a.StopNow();
}

// One case for each step, allocating and locking, of both kinds. The texts are compared as whole
// strings, so a reworded message in the component needs the same change here.
INSTANTIATE_TEST_SUITE_P(
    Steps, AudioPoolFaults,
    ::testing::Values(
        MemoryFaultCase{AudioMemoryStep::HeaderAlloc, "Error allocating wave header memory"},
        MemoryFaultCase{AudioMemoryStep::HeaderLock, "Could not lock header memory for recording"},
        MemoryFaultCase{AudioMemoryStep::BufferAlloc, "Error allocating wave buffer memory"},
        MemoryFaultCase{AudioMemoryStep::BufferLock, "Error Locking wave buffer memory"}));

}  // namespace
