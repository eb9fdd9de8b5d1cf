// JACK behind the sound system: names written "jack:CLIENT" reach it whatever the other backends
// do, its clients join the device lists, and a stream of the sound system opens on them.
#include <gtest/gtest.h>

#include <memory>

#include "../sound_test_support.h"
#include "audio/inputsession.h"
#include "audio/jack/jackbackend.h"
#include "audio/soundsystem.h"
#include "jack_test_support.h"

using iqtone::audio::AudioStream;
using iqtone::audio::DeviceInfo;
using iqtone::audio::Direction;
using iqtone::audio::Encoding;
using iqtone::audio::SoundBackend;
using iqtone::audio::SoundSystem;
using iqtone::audio::StreamConfig;
using iqtone::audio::StreamError;
using iqtone::audio::jack::JackBackend;

TEST(JackSoundSystem, RoutesJackNamesAndListsItsClients) {
  std::vector<std::unique_ptr<SoundBackend>> backends;
  backends.push_back(std::make_unique<JackBackend>());
  auto* jack = static_cast<JackBackend*>(backends.back().get());
  SoundSystem system(std::move(backends));
  ASSERT_EQ(jack->state(), SoundBackend::State::kReady);

  const std::string card = "jack:" + jacktest::CardClient(*jack);
  const std::string recordable = "jack:" + jacktest::RecordableClient(*jack);
  EXPECT_EQ(system.route(card), jack);
  EXPECT_EQ(system.route("jack:nosuchclient"), jack) << "the backend says it is not there";
  EXPECT_NE(system.route("iqtest"), jack) << "a plain name is not JACK's";
  const std::vector<DeviceInfo> outputs = system.devices(Direction::kOutput);
  EXPECT_TRUE(std::any_of(outputs.begin(), outputs.end(),
                          [&](const DeviceInfo& d) { return d.name == card; }));
  const std::optional<DeviceInfo> input = system.findDevice(Direction::kInput, recordable);
  ASSERT_TRUE(input.has_value());
  EXPECT_EQ(input->backend, "jack");

  jacktest::Recorder rec({48000, 2, Encoding::kS16}, 48000);
  const std::unique_ptr<AudioStream> in = system.makeStream(Direction::kInput);
  StreamConfig config;
  config.direction = Direction::kInput;
  config.device = "jack:nosuchclient";
  EXPECT_FALSE(in->open(config, &rec, nullptr));
  EXPECT_EQ(in->lastErrorKind(), StreamError::kNoDevice);
  EXPECT_NE(in->lastError().find("nosuchclient"), std::string::npos) << in->lastError();
  config.device = recordable;
  ASSERT_TRUE(in->open(config, &rec, nullptr)) << in->lastError();
  EXPECT_FALSE(in->info().onFallback);
  in->start();
  EXPECT_TRUE(RunUntil([&] { return rec.pushed.load() > 4800; }));
  in->close();
}

// The bench's input at another rate than JACK's: the source is there, so it is not "gone"; the
// line says what to choose, and the session records once asked at JACK's rate.
TEST(JackSoundSystem, AnInputAtAnotherRateSaysJacksRate) {
  std::unique_ptr<JackBackend> probe = std::make_unique<JackBackend>();
  const std::string recordable = "jack:" + jacktest::RecordableClient(*probe);
  probe.reset();
  InputSession input;
  input.SetDevice(QString::fromStdString(recordable));
  input.SetRate(44100);
  input.SetEnabled(true);
  EXPECT_TRUE(RunUntil([&] { return !input.Status().isEmpty(); }));
  EXPECT_TRUE(input.Status().startsWith(QStringLiteral("Input '")));
  EXPECT_TRUE(input.Status().endsWith(
      QStringLiteral("': JACK runs at 48000 Hz, not at 44100 Hz; choose 48000 Hz")))
      << input.Status().toStdString();
  EXPECT_FALSE(input.Recording());
  input.SetRate(48000);
  EXPECT_TRUE(RunUntil([&] { return input.Recording() && input.Status().isEmpty(); }))
      << input.Status().toStdString();
}
