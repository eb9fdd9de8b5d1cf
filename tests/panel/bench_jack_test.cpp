// The bench's own stream through JACK: the window plays into the card's ports, the test records
// iqtone's output ports with a JACK client of its own, across the bench's opening (its direct
// source taking over from the classic queue), a preset change and its closing. What comes back
// goes on without a gap and without a step beyond what the tones and the crossfades explain, as
// on the sound servers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

#include "../audio/jack/jack_test_support.h"
#include "../audio/sound_test_support.h"
#include "audio/AudioIO.h"
#include "audio/playbacksupervisor.h"
#include "audio/waveoutadapter.h"
#include "continuity.h"
#include "panel/Form1.h"
#include "panel/benchwindow.h"

namespace {

using iqtone::audio::AudioStream;
using iqtone::audio::Direction;
using iqtone::audio::Encoding;
using iqtone::audio::SoundBackend;
using iqtone::audio::StreamConfig;
using iqtone::audio::jack::JackBackend;

// The client that plays into the first of card's playback ports; empty when none does.
std::string PlayingInto(JackBackend& backend, const std::string& card) {
  jack_client_t* handle = backend.client().handle();
  const std::vector<std::string> ports =
      iqtone::audio::jack::PortsOf(handle, card, JackPortIsInput);
  if (ports.empty()) return {};
  const char** feeding =
      jack_port_get_all_connections(handle, jack_port_by_name(handle, ports[0].c_str()));
  if (feeding == nullptr) return {};
  const std::string client(iqtone::audio::jack::ClientOfPort(feeding[0]));
  jack_free(feeding);
  return client;
}

TEST(BenchJack, HandOverIsContinuousThroughJack) {
  constexpr std::int32_t kRate = 48000;
  JackBackend listener;
  ASSERT_EQ(listener.state(), SoundBackend::State::kReady);
  const std::string card = "jack:" + jacktest::CardClient(listener);
  auto form = std::make_unique<TForm1>(nullptr, 1.0, QString::fromStdString(card));
  const WaveOutAdapter* device = form->Supervisor->adapter();
  ASSERT_NE(device, nullptr);
  ASSERT_TRUE(RunUntil([&] { return form->AudioOut1->DeviceOpen(); }));
  ASSERT_EQ(device->info().deviceName, card);

  // The window's client is the one whose ports feed the card's first playback port.
  const std::string own = "jack:" + PlayingInto(listener, jacktest::CardClient(listener));
  ASSERT_NE(own, "jack:");
  ASSERT_NE(own, "jack:" + listener.client().name());
  jacktest::Recorder rec({kRate, 2, Encoding::kS16}, 4 * kRate);
  const std::unique_ptr<AudioStream> in = listener.makeStream(Direction::kInput);
  StreamConfig config;
  config.direction = Direction::kInput;
  config.device = own;
  config.format = {kRate, 2, Encoding::kS16};
  ASSERT_TRUE(in->open(config, &rec, nullptr)) << in->lastError();
  in->start();
  const auto recordOn = [&](std::size_t frames) {
    const std::size_t until = rec.count.load() + frames;
    return RunUntil([&] { return rec.count.load() >= until; });
  };
  // Half a second of the classic tone (more than its queued buffers), then each step; a second
  // after the close.
  ASSERT_TRUE(recordOn(kRate / 2));
  form->OpenBench();
  ASSERT_TRUE(form->Bench);
  ASSERT_TRUE(recordOn(kRate / 2));
  form->Bench->ApplyPreset(TBenchWindow::Preset::kTwoTone);
  const std::size_t twoToneFrom = rec.count.load();
  ASSERT_TRUE(recordOn(kRate / 2));
  form->Bench->close();
  const std::size_t classicFrom = rec.count.load();
  ASSERT_TRUE(recordOn(kRate));
  in->pause();
  const std::uint64_t underruns = device->info().underruns;
  in->close();
  form.reset();

  const std::vector<std::int32_t> left = rec.left();
  const std::vector<std::int32_t> right = rec.right();
  // From a tenth of a second after the classic tone's onset (the window starts with silent
  // buffers, then the tone) to the end.
  std::size_t onset = 0;
  while (onset < left.size() && left[onset] == 0 && right[onset] == 0) ++onset;
  ASSERT_LT(onset + 4800 + kRate, left.size()) << "nothing was heard";
  continuity::Stereo16 s;
  s.left.assign(left.begin() + static_cast<long>(onset + 4800), left.end());
  s.right.assign(right.begin() + static_cast<long>(onset + 4800), right.end());

  const double classicPeak = 16000;
  const double single = continuity::DbfsPeak(-6);
  const double twoTone = 2 * continuity::DbfsPeak(-7) * std::pow(10.0, 0.5 / 20);
  const double bound =
      std::max({continuity::Slope({{classicPeak, 1000}}, kRate),
                continuity::Slope({{single, 1000}}, kRate),
                continuity::Slope({{twoTone / 2, 700}, {twoTone / 2, 1900}}, kRate)}) +
      continuity::FadeStep(classicPeak, twoTone, 0.002, kRate) + 2;
  // The bench's own stream did play: the two tones sum to near twice a classic tone's peak,
  // and once it closed the classic tone is back (a quarter of a second after the preset; the
  // classic tone half a second after the close, past the queue the bench's buffers left in it).
  const auto peak = [&](std::size_t from, std::size_t to) {
    int p = 0;
    for (std::size_t i = from; i < to && i < left.size(); ++i) p = std::max(p, std::abs(left[i]));
    return p;
  };
  EXPECT_GT(peak(twoToneFrom + kRate / 4, classicFrom), 1.5 * classicPeak);
  EXPECT_LT(peak(classicFrom + kRate / 2, left.size()), 1.05 * classicPeak);
  EXPECT_GT(peak(classicFrom + kRate / 2, left.size()), 0.95 * classicPeak);
  const auto [step, at] = continuity::LargestStep(s);
  EXPECT_LE(step, bound) << "at frame " << at << " of " << s.size();
  EXPECT_LE(continuity::LongestSilence(s), 1u);
  // A cycle the server skipped (an xrun of a loaded machine) skips player and recorder alike,
  // so it leaves no gap; a cycle the player ran short would.
  EXPECT_EQ(underruns, 0u);
}

}  // namespace
