// The measurement queries: the measurement module's report on fresh frames of the generated
// stream, or of the input while it is on. A reading that does not exist (no such tone, a product on
// a tone) or lies below what the format and the block can resolve is SCPI's not-a-number,
// 9.91E+37, as the JSON of MEAS:ALL? has null for both.
#include <cmath>
#include <limits>

#include "audio/inputsession.h"
#include "dsp/precise.h"
#include "engine/generatorcontrol.h"
#include "measure/report.h"
#include "remote/instrument.h"
#include "remote/scpi/params.h"

using iqtone::measure::Report;
namespace scpi = iqtone::scpi;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// As many tones as a multitone of the generator has: STRongest<n> reaches each of them.
constexpr int kMaxToneSuffix = 64;

double Or(const std::optional<double>& v) { return v.value_or(kNaN); }

// The n-th tone found, strongest first.
const iqtone::measure::ToneReading* StrongestOf(const Report& r, std::int64_t n) {
  return n >= 1 && static_cast<std::size_t>(n) <= r.tones.size() ? &r.tones[n - 1] : nullptr;
}

// The tone found at a set tone's frequency: within the distance at which the measurement reads
// two components as one (8 bins of the block), which a clock offset of a loop stays far inside.
const iqtone::measure::ToneReading* FoundAt(const Report& r, const iqtone::dsp::PreciseTone& set) {
  if (!set.on || r.frames == 0) return nullptr;
  const double within = 8.0 * r.rate / static_cast<double>(r.frames);
  const iqtone::measure::ToneReading* best = nullptr;
  for (const auto& t : r.tones) {
    const double off = std::abs(t.freqHz - set.freqHz);
    if (off <= within && (best == nullptr || off < std::abs(best->freqHz - set.freqHz))) best = &t;
  }
  return best;
}

double Image(const iqtone::measure::ToneReading* t) {
  return t != nullptr && !t->imageBelowFloor ? Or(t->imageDbc) : kNaN;
}

std::optional<double> Imd(const Report& r, std::int64_t order, bool upper) {
  for (const auto& q : r.imd) {
    if (q.order == order && q.upper == upper && !q.belowFloor) return q.dbc;
  }
  return std::nullopt;
}

}  // namespace

void RemoteInstrument::AddMeasureCommands() {
  using Reading = std::function<std::string(const Report&, scpi::Call&)>;
  // A query answered from a report on fresh frames, waiting for them within the timeout.
  auto measured = [this](Reading reading) {
    return scpi::Form{[this, reading](scpi::Call& c) {
      const std::optional<Report> r = FreshReport();
      if (r) {
        c.answer = reading(*r, c);
      } else if (c.waited >= std::chrono::milliseconds(kMeasureTimeoutMs)) {
        // Say what is measured: the input brings nothing back, or the output plays nothing.
        const bool input = input_ != nullptr && input_->Enabled();
        c.Fail(scpi::kDataStale, input ? "no fresh frames from the input (is it recording?)"
                                       : "no fresh frames (is the output on?)");
      } else {
        c.wait = true;
      }
    }};
  };
  auto number = [measured](std::function<double(const Report&, std::int64_t)> f) {
    return measured(
        [f](const Report& r, scpi::Call& c) { return scpi::FormatNumber(f(r, c.suffix)); });
  };
  // TONE<n> is the tone set as TONE<n> (of the stream playing: the bench's, when it took the
  // generator back); STRongest<n> the n-th found, strongest first, as the bench's readouts
  // list them, whatever was set.
  auto setTone = [this](std::int64_t n) {
    const iqtone::dsp::PreciseSettings& s = rig_.generator->BenchInCharge()
                                                ? rig_.generator->Source().PreciseSettingsInUse()
                                                : settings_;
    return n == 1 ? s.tone1 : s.tone2;
  };
  tree_.Add("MEASure:TONE#:FREQuency", {}, number([setTone](const Report& r, std::int64_t n) {
              const auto* t = FoundAt(r, setTone(n));
              return t ? t->freqHz : kNaN;
            }),
            2);
  tree_.Add("MEASure:TONE#:LEVel", {}, number([setTone](const Report& r, std::int64_t n) {
              const auto* t = FoundAt(r, setTone(n));
              return t ? t->levelDbfs : kNaN;
            }),
            2);
  tree_.Add("MEASure:TONE#:IMAGe", {}, number([setTone](const Report& r, std::int64_t n) {
              return Image(FoundAt(r, setTone(n)));
            }),
            2);
  tree_.Add("MEASure:STRongest#:FREQuency", {}, number([](const Report& r, std::int64_t n) {
              const auto* t = StrongestOf(r, n);
              return t ? t->freqHz : kNaN;
            }),
            kMaxToneSuffix);
  tree_.Add("MEASure:STRongest#:LEVel", {}, number([](const Report& r, std::int64_t n) {
              const auto* t = StrongestOf(r, n);
              return t ? t->levelDbfs : kNaN;
            }),
            kMaxToneSuffix);
  tree_.Add("MEASure:STRongest#:IMAGe", {},
            number([](const Report& r, std::int64_t n) { return Image(StrongestOf(r, n)); }), kMaxToneSuffix);
  // IMD3 and IMD5: the suffix is the order.
  for (const bool upper : {false, true}) {
    tree_.Add(upper ? "MEASure:IMD#:UPPer" : "MEASure:IMD#:LOWer", {},
              {[number, upper](scpi::Call& c) {
                if (c.suffix != 3 && c.suffix != 5) return c.Fail(scpi::kHeaderSuffixOutOfRange);
                number([upper](const Report& r, std::int64_t order) {
                  return Or(Imd(r, order, upper));
                }).run(c);
              }},
              5);
  }
  // The distortion and noise figures, all in dB: THD and THD+N of one tone, the multitone power
  // ratio of a multitone (in its grid's empty slots), SINAD and SNR of any tones, and the crest
  // factor of the envelope.
  const auto figure = [number](std::function<std::optional<double>(const Report&)> f) {
    return number([f](const Report& r, std::int64_t) { return Or(f(r)); });
  };
  tree_.Add("MEASure:THD", {}, figure([](const Report& r) { return r.distortion.thdDb; }));
  tree_.Add("MEASure:THDN", {}, figure([](const Report& r) { return r.distortion.thdnDb; }));
  tree_.Add("MEASure:SINAD", {}, figure([](const Report& r) { return r.sinadDb; }));
  tree_.Add("MEASure:SNR", {}, figure([](const Report& r) { return r.snrDb; }));
  tree_.Add("MEASure:MTPR", {}, figure([](const Report& r) -> std::optional<double> {
              if (!r.multitone) return std::nullopt;
              return r.multitone->mtprDb;
            }));
  tree_.Add("MEASure:CFACtor", {},
            number([](const Report& r, std::int64_t) { return r.crestFactorDb; }));
  tree_.Add("MEASure:PEAK", {}, number([](const Report& r, std::int64_t) { return r.peakDbfs; }));
  tree_.Add("MEASure:PEP", {}, number([](const Report& r, std::int64_t) { return Or(r.pepDbfs); }));
  tree_.Add("MEASure:NOISe", {}, number([](const Report& r, std::int64_t) {
              return r.noiseFloorBelowLimit ? kNaN : r.noiseFloorDbfsPerHz;
            }));
  tree_.Add("MEASure:ALL", {}, measured([this](const Report& r, scpi::Call&) {
              iqtone::measure::InputInfo info;
              info.container = "stream";
              if (input_ != nullptr && input_->Enabled()) {
                info.name = input_->Device().isEmpty() ? "default" : input_->Device().toStdString();
                info.rate = input_->Rate();
                info.format = InputSession::kFormat;
              } else {
                info.name = "generator";
                info.rate = meter_.Rate();
                info.format = meter_.Format();
              }
              std::string json = iqtone::measure::JsonReport(info, r);
              while (!json.empty() && json.back() == '\n') json.pop_back();
              return json;
            }));
}
