// The sound system's one fallback rule and its routing of device names, over scripted backends
// that stand for a server, the card and a backend reached by name.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>

#include "audio/devicename.h"
#include "audio/scripted/scriptedbackend.h"
#include "audio/soundsystem.h"

namespace iqtone::audio {
namespace {

using Role = SoundBackend::Role;

// Leaves backend unset. The ids that the listing test reads from that field are filled in after
// the device has been handed to a scripted backend.
DeviceInfo Dev(const char* name, const char* description, bool monitor = false) {
  DeviceInfo d;
  d.name = name;
  d.description = description;
  d.monitor = monitor;
  return d;
}

using State = SoundBackend::State;

// A server, the card and, when asked, a backend reached by "jack:" names.
struct System {
  // The backends go in as server, fallback, named. A backend that is switched off is left out of
  // the list altogether, and its pointer below stays null.
  explicit System(State serverState, bool withNamed = true, bool withFallback = true) {
    std::vector<std::unique_ptr<SoundBackend>> list;
    auto s = std::make_unique<ScriptedBackend>("pulse", Role::kServer, serverState);
    // Taken before the move, which leaves s empty. The backend itself stays where it is on the
    // heap, so the pointer holds after the list has passed to the SoundSystem.
    server = s.get();
    list.push_back(std::move(s));
    if (withFallback) {
      auto f = std::make_unique<ScriptedBackend>("alsa", Role::kFallback);
      fallback = f.get();
      list.push_back(std::move(f));
    }
    if (withNamed) {
      auto n = std::make_unique<ScriptedBackend>("jack", Role::kNamed);
      named = n.get();
      list.push_back(std::move(n));
    }
    system = std::make_unique<SoundSystem>(std::move(list));
  }
  // Gives the id of the chosen backend, or "none" when route returns null, so that a missing route
  // compares as text like the others.
  std::string routed(std::string_view device) const {
    SoundBackend* b = system->route(device);
    return b == nullptr ? "none" : b->id();
  }
  // Borrowed pointers for steering the backends from a test. Check the constructor flags before
  // using fallback or named, as either may be null.
  ScriptedBackend* server = nullptr;
  ScriptedBackend* fallback = nullptr;
  ScriptedBackend* named = nullptr;
  std::unique_ptr<SoundSystem> system;
};

TEST(DeviceName, OnlyTheNamedBackendsPrefixesRoute) {
  EXPECT_EQ(ParseDeviceName("jack:system").backend, "jack");
  EXPECT_EQ(ParseDeviceName("jack:system").device, "jack:system");
  // None of these routes: "jack:" has nothing after the prefix, "jackd" has no colon, and "hw:" is
  // a card name whose colon means nothing here. Each must come back whole as the device.
  for (const char* plain : {"", "jack:", "hw:CARD=PCH,DEV=0", "alsa_output.pci-0000.analog-stereo",
                            "HDA Intel PCH: ALC892 Analog", "jackd"}) {
    EXPECT_EQ(ParseDeviceName(plain).backend, "") << plain;
    EXPECT_EQ(ParseDeviceName(plain).device, plain);
  }
}

TEST(DeviceInfo, FindsByNameBeforeDescription) {
  // The second device's description is the first one's name: the name wins.
  const std::vector<DeviceInfo> list{Dev("a", "Speakers"), Dev("b", "a"), Dev("c", "Speakers")};
  // Stops the test here if the lookup fails, since the next line dereferences the result.
  ASSERT_NE(FindDevice(list, "a"), nullptr);
  EXPECT_EQ(FindDevice(list, "a")->name, "a");
  EXPECT_EQ(FindDevice(list, "Speakers")->name, "a");  // the first of that description
  EXPECT_EQ(FindDevice(list, "b")->name, "b");
  EXPECT_EQ(FindDevice(list, "nope"), nullptr);
  EXPECT_EQ(FindDevice(list, ""), nullptr);  // the default is in no list
}

struct RouteCase {
  const char* what;
  // The first entry is also the state the server is constructed with, so the list must not be
  // empty.
  std::vector<State> serverStates;  // in turn, the last one standing
  bool withFallback;
  const char* device;
  const char* backend;
};

// The history of the server decides, not only its present state: {kGone} routes "" to alsa, while
// {kReady, kGone} ends in the same state and still routes to pulse.
TEST(SoundSystem, RoutesByTheOneRule) {
  const RouteCase cases[] = {
      {"server ready", {State::kReady}, true, "", "pulse"},
      {"connecting: the server gets the benefit of the doubt",
       {State::kConnecting},
       true,
       "",
       "pulse"},
      {"no server ever: the card", {State::kGone}, true, "", "alsa"},
      {"a named device too", {State::kGone}, true, "hw:CARD=PCH,DEV=0", "alsa"},
      {"the server was there: it is what comes back",
       {State::kReady, State::kGone},
       true,
       "",
       "pulse"},
      {"no card in the build", {State::kGone}, false, "", "pulse"},
      {"jack: names go to JACK", {State::kReady}, true, "jack:system", "jack"},
      {"jack: names go to JACK without a server", {State::kGone}, true, "jack:system", "jack"},
  };
  for (const RouteCase& c : cases) {
    System s(c.serverStates.front(), true, c.withFallback);
    // Sets the constructor's state once more before going on to the later ones, so a single-entry
    // case stays in the state it began with.
    for (State st : c.serverStates) s.server->setState(st);
    EXPECT_EQ(s.routed(c.device), c.backend) << c.what;
  }
  // Without the named backend a "jack:" name gets no route at all, and is not passed to the server
  // although that is ready.
  System noJack(State::kReady, false);
  EXPECT_EQ(noJack.routed("jack:system"), "none");
}

// Output and input alike: an open without a server that was never seen plays on the card, and
// says so; once the server was there, its absence fails the open instead.
TEST(SoundSystem, InputAndOutputFallBackAlike) {
  for (Direction direction : {Direction::kOutput, Direction::kInput}) {
    // A new system for each direction: the output round ends with the server having been seen,
    // which would rule out the fallback that the input round expects first.
    System s(State::kGone);
    // This one stream serves all three opens below. The backend is picked anew at each open, so
    // the stream moves from the card to the server without being remade.
    std::unique_ptr<AudioStream> stream = s.system->makeStream(direction);
    StreamConfig config;
    config.direction = direction;
    StreamCallback callback;
    ASSERT_TRUE(stream->open(config, &callback, {}));
    EXPECT_TRUE(stream->info().onFallback);
    ASSERT_NE(s.fallback->newestStream(direction), nullptr);
    EXPECT_TRUE(s.fallback->newestStream(direction)->isOpen());
    // Needed before the next open, because a stream that is still open refuses with kBusy.
    stream->close();
    EXPECT_FALSE(s.fallback->newestStream(direction)->isOpen());

    // The server answers: the next open is its.
    s.server->setState(State::kReady);
    ASSERT_TRUE(stream->open(config, &callback, {}));
    EXPECT_FALSE(stream->info().onFallback);
    ASSERT_NE(s.server->newestStream(direction), nullptr);
    EXPECT_TRUE(s.server->newestStream(direction)->isOpen());
    stream->close();

    // And goes away: no more card.
    s.server->setState(State::kGone);
    EXPECT_FALSE(stream->open(config, &callback, {}));
    EXPECT_EQ(stream->lastErrorKind(), StreamError::kNoServer);
    EXPECT_FALSE(stream->isOpen());
  }
}

TEST(SoundSystem, AnOpenFailingForAnotherReasonStaysOnTheServer) {
  System s(State::kReady);
  s.server->setDevices(Direction::kOutput, {Dev("sink", "Speakers")});
  std::unique_ptr<AudioStream> stream = s.system->makeStream(Direction::kOutput);
  StreamConfig config;
  config.device = "not there";
  StreamCallback callback;
  EXPECT_FALSE(stream->open(config, &callback, {}));
  EXPECT_EQ(stream->lastErrorKind(), StreamError::kNoDevice);
  // A missing device on a ready server is not a missing server, so the card is not even asked for
  // a stream.
  EXPECT_EQ(s.fallback->streamsMade(), 0);
  // Matches the description of the device named "sink", so the same stream can open after its
  // failed attempt.
  config.device = "Speakers";
  EXPECT_TRUE(stream->open(config, &callback, {}));
  EXPECT_FALSE(stream->open(config, &callback, {}));
  EXPECT_EQ(stream->lastErrorKind(), StreamError::kBusy);
}

TEST(SoundSystem, ListsThePlainBackendThenTheNamedOnes) {
  System s(State::kGone);
  s.server->setDevices(Direction::kOutput, {Dev("sink", "Speakers")});
  s.fallback->setDevices(Direction::kOutput, {Dev("hw:CARD=PCH,DEV=0", "HDA Intel PCH")});
  s.named->setDevices(Direction::kOutput, {Dev("jack:system", "system")});
  // Collects the backend ids in listing order, so the comparisons check both which backends are
  // listed and their sequence.
  auto names = [&] {
    std::vector<std::string> n;
    for (const DeviceInfo& d : s.system->devices(Direction::kOutput)) n.push_back(d.backend);
    return n;
  };
  // The server has not been seen yet, so the card stands in for it and "sink" is left out. Once
  // the server is ready the two swap, and they are not listed together.
  EXPECT_EQ(names(), (std::vector<std::string>{"alsa", "jack"}));
  s.server->setState(State::kReady);
  EXPECT_EQ(names(), (std::vector<std::string>{"pulse", "jack"}));
  s.named->setState(State::kGone);
  EXPECT_EQ(names(), (std::vector<std::string>{"pulse"}));
  ASSERT_TRUE(s.system->findDevice(Direction::kOutput, "Speakers").has_value());
  EXPECT_EQ(s.system->findDevice(Direction::kOutput, "Speakers")->name, "sink");
  // The named backend still has its scripted device, but being gone takes it out of the lookup as
  // well as the listing.
  EXPECT_FALSE(s.system->findDevice(Direction::kOutput, "jack:system").has_value());
}

TEST(SoundSystem, ReconnectsWhatIsGoneAndPassesItsNewsOn) {
  System s(State::kGone);
  // Connected before the reconnect, so the final count of one covers both steps: the reconnect
  // brings no news here, and the named backend's new device list brings one signal.
  QSignalSpy news(s.system.get(), &SoundSystem::changed);
  s.system->reconnect();
  EXPECT_EQ(s.server->reconnects(), 1);
  EXPECT_EQ(s.fallback->reconnects(), 0);  // ready: nothing to do
  s.named->setDevices(Direction::kInput, {Dev("jack:system", "system", true)});
  EXPECT_EQ(news.count(), 1);
}

}  // namespace
}  // namespace iqtone::audio
