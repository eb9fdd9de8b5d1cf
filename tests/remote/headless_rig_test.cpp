// The generator without a window, wired as `iqtone --headless` wires it, on the production
// adapter over the scripted backend and driven by a socket client. This test links remote control,
// the engine and the audio layer only, no window library: that it builds is part of what it checks.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTcpSocket>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "audio/AudioIO.h"
#include "audio/scripted/scriptedsoundsystem.h"
#include "engine/generatorcontrol.h"
#include "engine/generatorrig.h"
#include "remote/remotecontrol.h"

namespace {

QByteArray Ask(QTcpSocket& s, const QByteArray& line) {
  s.write(line + '\n');
  if (!QTest::qWaitFor([&] { return s.canReadLine(); }, 5000)) return {};
  return s.readLine().trimmed();
}

struct ToneShape {
  double envelopeMin = 0;  // of sqrt(left^2 + right^2), full scale 1
  double envelopeMax = 0;
  int leftZeroCrossings = 0;
};

// One buffer of 16-bit stereo frames: a single I/Q tone keeps sqrt(L^2 + R^2) at its amplitude,
// and its left channel crosses zero twice a cycle.
ToneShape ShapeOf(const QByteArray& buffer) {
  const auto frames = static_cast<std::size_t>(buffer.size()) / 4;
  ToneShape shape{2.0, 0.0, 0};
  std::int16_t previous = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    std::int16_t lr[2];
    std::memcpy(lr, buffer.constData() + 4 * i, sizeof lr);
    const double envelope = std::hypot(lr[0] / 32768.0, lr[1] / 32768.0);
    shape.envelopeMin = std::min(shape.envelopeMin, envelope);
    shape.envelopeMax = std::max(shape.envelopeMax, envelope);
    if (i > 0 && (previous < 0) != (lr[0] < 0)) ++shape.leftZeroCrossings;
    previous = lr[0];
  }
  return shape;
}

TEST(HeadlessRig, PlaysTheBenchStartStateWhenTheClientSwitchesOnAndTearsDownInOrder) {
  using iqtone::audio::Direction;
  const iqtone::audio::ScriptedSoundSystem sound;
  TAudioOut* audio = nullptr;
  const GeneratorRig rig = GeneratorRig::Wire(&audio, QString(), nullptr);
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(audio->BufferSize(), 22000);
  EXPECT_EQ(audio->FrameRate(), 48000);
  rig.generator->BenchTakes(BenchStartSettings());
  std::shared_ptr<ScriptedStream::State> state;
  {
    RemoteControl control(rig);
    RemoteOptions options;
    options.port = 0;
    ASSERT_TRUE(control.Open(options));
    const auto port =
        static_cast<quint16>(control.StatusText().section(':', 2).section(' ', 0, 0).toUInt());
    QTcpSocket s;
    s.connectToHost(QStringLiteral("127.0.0.1"), port);
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.state() == QAbstractSocket::ConnectedState; }));

    EXPECT_EQ(Ask(s, "OUTP?"), "0");
    EXPECT_TRUE(sound.outputState() == nullptr || !sound.outputState()->open)
        << "the rig made sound before it was started";
    s.write("OUTP ON\n");
    EXPECT_EQ(Ask(s, "*OPC?"), "1");
    EXPECT_EQ(Ask(s, "OUTP?"), "1");
    state = sound.outputState();
    ASSERT_TRUE(state != nullptr && state->open);
    // Started held: the stream was held before it first ran, while the buffers were queued.
    const auto& log = state->log;
    const auto start = std::find(log.begin(), log.end(), std::string("start"));
    ASSERT_NE(start, log.end());
    EXPECT_NE(std::find(log.begin(), start, std::string("pause")), start)
        << "the stream ran before the buffers were queued";
    EXPECT_TRUE(rig.generator->PlaysOnAudioSide());
    for (int i = 0; i < 6; ++i) ASSERT_EQ(sound.play(5500), 5500u);
    // 1 kHz at -6 dBFS, tone 2 off, past its fade-in.
    const QByteArray last(
        reinterpret_cast<const char*>(state->played.data()) + state->played.size() - 22000, 22000);
    const ToneShape shape = ShapeOf(last);
    const double amplitude = std::pow(10.0, -6.0 / 20.0);
    EXPECT_NEAR(shape.envelopeMin, amplitude, 0.001);
    EXPECT_NEAR(shape.envelopeMax, amplitude, 0.001);
    EXPECT_NEAR(shape.leftZeroCrossings, 2 * 1000 * 5500 / 48000, 2);

    s.write("OUTP OFF\n");
    EXPECT_EQ(Ask(s, "*OPC?"), "1");
    EXPECT_FALSE(state->open);
  }
  rig.TearDown();
  EXPECT_EQ(audio, nullptr);
  EXPECT_TRUE(sound.backend().streams(Direction::kOutput).empty()) << "the stream outlived the rig";
}

}  // namespace
