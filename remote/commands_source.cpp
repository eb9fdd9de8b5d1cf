// The source and output commands: the precise two-tone the bench plays, its I/Q correction, its
// rate and format, and the output's state and device.
#include <QStringList>
#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "audio/AudioIO.h"
#include "audio/playbacksupervisor.h"
#include "audio/waveoutadapter.h"
#include "dsp/precise.h"
#include "engine/generatorcontrol.h"
#include "remote/instrument.h"
#include "remote/scpi/params.h"

using iqtone::dsp::PreciseSettings;
using iqtone::dsp::PreciseTone;
using iqtone::dsp::SampleFormat;
namespace scpi = iqtone::scpi;

namespace {

// Parallel to kFormats: an index into one is used in the other, so both must keep the same order.
constexpr std::string_view kFormatNames[] = {"S16", "S24", "S32", "F32"};
constexpr SampleFormat kFormats[] = {SampleFormat::kS16, SampleFormat::kS24, SampleFormat::kS32,
                                     SampleFormat::kF32};

// Any number but 2 gives tone 1.
PreciseTone& Tone(PreciseSettings& s, std::int64_t n) { return n == 2 ? s.tone2 : s.tone1; }
const PreciseTone& Tone(const PreciseSettings& s, std::int64_t n) {
  return n == 2 ? s.tone2 : s.tone1;
}

// A number of the settings: its range (which may hang on the rate), how it is stored, and how
// it reads back. The query takes MIN, MAX or DEF as well, and answers that limit.
struct NumberSetting {
  std::string_view pattern;
  // Worked out at each command, since the frequency limits move with the rate.
  std::function<scpi::NumberSpec(const PreciseSettings&)> range;
  // set and get must undo each other where the command's unit differs from the stored one, as for
  // the delay.
  std::function<void(PreciseSettings&, std::int64_t, double)> set;
  std::function<double(const PreciseSettings&, std::int64_t)> get;
  std::int64_t maxSuffix = 1;
};

// An on/off setting. One accessor serves both forms: the setter assigns through the reference and
// the query reads through it. It therefore needs settings it may modify, which is why the query
// works on a copy.
struct BoolSetting {
  std::string_view pattern;
  std::function<bool&(PreciseSettings&, std::int64_t)> field;
  std::int64_t maxSuffix = 1;
};

// Half the rate either side of zero: -24000 to 24000 Hz at 48000.
scpi::NumberSpec FrequencySpec(const PreciseSettings& s) {
  return {scpi::Unit::kFrequency, -s.rate / 2.0, s.rate / 2.0, 1000};
}

// The numbers of the settings, with their ranges and units.
std::vector<NumberSetting> NumberSettings() {
  return {
      {"[SOURce:]TONE#:FREQuency", FrequencySpec,
       [](PreciseSettings& s, std::int64_t n, double v) { Tone(s, n).freqHz = v; },
       [](const PreciseSettings& s, std::int64_t n) { return Tone(s, n).freqHz; }, 2},
      {"[SOURce:]TONE#:LEVel",
       [](const PreciseSettings&) {
         return scpi::NumberSpec{scpi::Unit::kDecibel, iqtone::dsp::kMinLevelDbfs, 0, -6};
       },
       [](PreciseSettings& s, std::int64_t n, double v) { Tone(s, n).levelDbfs = v; },
       [](const PreciseSettings& s, std::int64_t n) { return Tone(s, n).levelDbfs; }, 2},
      {"[SOURce:]CORRection:DELay",
       [](const PreciseSettings&) {
         // The command speaks seconds while the settings hold microseconds, so the limits are
         // scaled here and the value below: 2.5e-6 s is stored as 2.5.
         const double max = iqtone::dsp::kMaxDelayUs * 1e-6;
         return scpi::NumberSpec{scpi::Unit::kTime, -max, max, 0};
       },
       [](PreciseSettings& s, std::int64_t, double v) { s.delayUs = v * 1e6; },
       [](const PreciseSettings& s, std::int64_t) { return s.delayUs * 1e-6; }},
      {"[SOURce:]CORRection:GAIN",
       [](const PreciseSettings&) {
         const double max = iqtone::dsp::kMaxGainDb;
         return scpi::NumberSpec{scpi::Unit::kDecibel, -max, max, 0};
       },
       [](PreciseSettings& s, std::int64_t, double v) { s.gainDb = v; },
       [](const PreciseSettings& s, std::int64_t) { return s.gainDb; }},
      {"[SOURce:]CORRection:PHASe",
       [](const PreciseSettings&) {
         const double max = iqtone::dsp::kMaxPhaseDeg;
         return scpi::NumberSpec{scpi::Unit::kDegree, -max, max, 0};
       },
       [](PreciseSettings& s, std::int64_t, double v) { s.phaseDeg = v; },
       [](const PreciseSettings& s, std::int64_t) { return s.phaseDeg; }},
  };
}

}  // namespace

// Turns the two tables into commands. A setter validates its parameter first, then changes a copy
// of settings_ and hands that to Apply, so a refused value changes nothing. The handlers capture
// their table entry by value because the tables are local and gone by the time a command runs.
void RemoteInstrument::AddSourceCommands() {
  const std::vector<NumberSetting> numbers = NumberSettings();
  for (const NumberSetting& n : numbers) {
    scpi::Form set{[this, n](scpi::Call& c) {
                     const auto v = scpi::ToNumber(c.params[0], n.range(settings_));
                     if (v.error) return c.Fail(v.error);
                     PreciseSettings s = settings_;
                     n.set(s, c.suffix, v.value);
                     Apply(s);
                   },
                   1, 1};
    scpi::Form query{[this, n](scpi::Call& c) {
                       double v = n.get(settings_, c.suffix);
                       // Without a parameter the query answers the current value; with one it
                       // answers the limit named.
                       if (!c.params.empty()) {
                         const auto limit = scpi::ToNumber(c.params[0], n.range(settings_));
                         // ToNumber takes plain numbers too, so "1000" would pass as a limit. Only
                         // a word such as MIN is accepted here; ToNumber's own error is reported
                         // ahead of the type error.
                         if (limit.error || c.params[0].kind != scpi::Param::Kind::kCharacter) {
                           return c.Fail(limit.error ? limit.error : scpi::kDataTypeError);
                         }
                         v = limit.value;
                       }
                       c.answer = scpi::FormatNumber(v);
                     },
                     0, 1};
    tree_.Add(n.pattern, std::move(set), std::move(query), n.maxSuffix);
  }

  const BoolSetting bools[] = {
      {"[SOURce:]TONE#[:STATe]",
       [](PreciseSettings& s, std::int64_t n) -> bool& { return Tone(s, n).on; }, 2},
      {"[SOURce:]CORRection:SWAP",
       [](PreciseSettings& s, std::int64_t) -> bool& { return s.swap; }},
      {"[SOURce:]DITHer", [](PreciseSettings& s, std::int64_t) -> bool& { return s.dither; }},
  };
  for (const BoolSetting& b : bools) {
    tree_.Add(b.pattern,
              {[this, b](scpi::Call& c) {
                 const auto v = scpi::ToBool(c.params[0]);
                 if (v.error) return c.Fail(v.error);
                 PreciseSettings s = settings_;
                 b.field(s, c.suffix) = v.value;
                 Apply(s);
               },
               1, 1},
              {[this, b](scpi::Call& c) {
                // A throwaway copy, because field needs settings it can modify.
                PreciseSettings s = settings_;
                c.answer = scpi::FormatBool(b.field(s, c.suffix));
              }},
              b.maxSuffix);
  }
}

// Rate and format stay out of the tables above: they are picks from fixed lists, and a new rate
// must also agree with the loaded profile and both tones.
void RemoteInstrument::AddLayoutCommands() {
  tree_.Add("[SOURce:]RATE",
            {[this](scpi::Call& c) {
               // The limits are the first and last entries of kPreciseRates, which relies on that
               // list being in ascending order.
               const auto v = scpi::ToNumber(
                   c.params[0],
                   {scpi::Unit::kFrequency, iqtone::dsp::kPreciseRates[0],
                    iqtone::dsp::kPreciseRates[std::size(iqtone::dsp::kPreciseRates) - 1], 48000});
               if (v.error) return c.Fail(v.error);
               const auto& rates = iqtone::dsp::kPreciseRates;
               // Being in range is not enough: a value between two listed rates gets this far and
               // is refused here.
               if (std::find(std::begin(rates), std::end(rates), v.value) == std::end(rates)) {
                 return c.Fail(scpi::kIllegalParameterValue);
               }
               PreciseSettings s = settings_;
               // Set in the copy first, so the checks below compare against the new rate while
               // settings_ still holds the old one. A profileRate_ of 0 means no profile is
               // loaded.
               s.rate = static_cast<std::int32_t>(v.value);
               // A calibration profile holds at its own rate only.
               if (profileRate_ != 0 && s.rate != profileRate_) {
                 return c.Fail(scpi::kSettingsConflict,
                               "profile is for " + std::to_string(profileRate_) + " Hz");
               }
               // A tone beyond the new rate's band would be moved; it is refused instead.
               for (const PreciseTone* t : {&s.tone1, &s.tone2}) {
                 // A tone at 30000 Hz blocks a change to 48000, whose band ends at 24000; one
                 // exactly on the edge passes. A tone that is switched off counts as well.
                 if (std::abs(t->freqHz) > s.rate / 2.0) return c.Fail(scpi::kSettingsConflict);
               }
               Apply(s);
             },
             1, 1},
            {[this](scpi::Call& c) { c.answer = std::to_string(settings_.rate); }});
  tree_.Add("[SOURce:]FORMat",
            {[this](scpi::Call& c) {
               const auto v = scpi::ToChoice(c.params[0], kFormatNames);
               if (v.error) return c.Fail(v.error);
               PreciseSettings s = settings_;
               // ToChoice's value is the position in kFormatNames.
               s.format = kFormats[v.value];
               Apply(s);
             },
             1, 1},
            {[this](scpi::Call& c) {
              for (std::size_t i = 0; i < std::size(kFormats); ++i) {
                if (kFormats[i] == settings_.format) c.answer = kFormatNames[i];
              }
            }});
}

// Unlike the commands above, these act mainly on the rig, so their queries report what is really
// playing rather than what was asked for.
void RemoteInstrument::AddOutputCommands() {
  tree_.Add("OUTPut[:STATe]",
            {[this](scpi::Call& c) {
               const auto v = scpi::ToBool(c.params[0]);
               if (v.error) return c.Fail(v.error);
               // Apply has to come before Start, or the output would begin with settings that are
               // not the client's.
               if (v.value) {
                 // Output on plays the client's settings, even before it set any.
                 if (!rig_.generator->BenchInCharge()) Apply(settings_);
                 rig_.Start();
               } else {
                 rig_.Stop();
               }
               // Frames made before the switch are no reading of what plays after it.
               const iqtone::engine::StreamSource& source = rig_.generator->Source();
               // Done for off as well as on, with the rate and format read back from the
               // generator's source after the switch.
               meter_.SettingsChanged(source.Rate(), source.Format(), false);
             },
             1, 1},
            {[this](scpi::Call& c) { c.answer = scpi::FormatBool(rig_.Playing()); }});
  // The rate the device really runs at: the server's for the stream while it plays through one
  // (another than RATE? when the server resamples), else the stream's own.
  tree_.Add("OUTPut:RATE:ACTual", {}, {[this](scpi::Call& c) {
              // Starts from the stream's own rate, which stands unless the output exists, its
              // device is open, there is an adapter and that reports a rate above 0. A 96000
              // stream on a server running at 48000 answers 48000, while RATE? still says 96000.
              double rate = rig_.generator->Source().Rate();
              const TAudioOut* out = *rig_.audio;
              const WaveOutAdapter* adapter = rig_.supervisor->adapter();
              if (out != nullptr && out->DeviceOpen() && adapter != nullptr) {
                const iqtone::audio::StreamInfo info = adapter->info();
                if (info.serverRate > 0) rate = info.serverRate;
              }
              c.answer = scpi::FormatNumber(rate);
            }});
  tree_.Add("OUTPut:DEVice",
            {[this](scpi::Call& c) {
               const auto v = scpi::ToString(c.params[0]);
               if (v.error) return c.Fail(v.error);
               // A refused device is reported as an error; the choice itself is left to the rig.
               if (!rig_.ChooseOutputDevice(QString::fromStdString(v.value))) {
                 c.Fail(scpi::kIllegalParameterValue, "no such device");
               }
             },
             1, 1},
            {[this](scpi::Call& c) {
              // The device really playing: the default while the one chosen is not there.
              const QString d = rig_.DevicePlaying();
              // An empty name stands for the default device, and the client is told "default"
              // instead.
              c.answer = scpi::Quote(d.isEmpty() ? "default" : d.toStdString());
            }});
  tree_.Add("OUTPut:DEVice:CATalog", {}, {[this](scpi::Call& c) {
              // "default" comes first, even when there are no devices. Entries without a name are
              // skipped, since an empty name already means the default.
              std::string list = scpi::Quote("default");
              for (const iqtone::audio::DeviceInfo& d : rig_.supervisor->outputDevices()) {
                // Appended in two steps: GCC 12 warns (-Wrestrict, falsely) on "," + string.
                if (!d.name.empty()) list.append(",").append(scpi::Quote(d.name));
              }
              c.answer = list;
            }});
}
