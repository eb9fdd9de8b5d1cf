// The measurement queries: the measurement module's report on fresh frames of the generated
// stream, or of the input while it is on. A reading that does not exist (no such tone, a product on
// a tone) is SCPI's not-a-number, 9.91E+37.
#include <cmath>
#include <limits>

#include "audio/inputsession.h"
#include "measure/report.h"
#include "remote/instrument.h"
#include "remote/scpi/params.h"

using iqtone::measure::Report;
namespace scpi = iqtone::scpi;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double Or(const std::optional<double>& v) { return v.value_or(kNaN); }

const iqtone::measure::ToneReading* ToneOf(const Report& r, std::int64_t n) {
  return n >= 1 && static_cast<std::size_t>(n) <= r.tones.size() ? &r.tones[n - 1] : nullptr;
}

std::optional<double> Imd(const Report& r, std::int64_t order, bool upper) {
  for (const auto& q : r.imd) {
    if (q.order == order && q.upper == upper) return q.dbc;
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
        c.Fail(scpi::kDataStale, "no fresh frames (is the output on?)");
      } else {
        c.wait = true;
      }
    }};
  };
  auto number = [measured](std::function<double(const Report&, std::int64_t)> f) {
    return measured(
        [f](const Report& r, scpi::Call& c) { return scpi::FormatNumber(f(r, c.suffix)); });
  };
  // Tones are numbered strongest first, as the bench's readouts list them.
  tree_.Add("MEASure:TONE#:FREQuency", {}, number([](const Report& r, std::int64_t n) {
              const auto* t = ToneOf(r, n);
              return t ? t->freqHz : kNaN;
            }),
            8);
  tree_.Add("MEASure:TONE#:LEVel", {}, number([](const Report& r, std::int64_t n) {
              const auto* t = ToneOf(r, n);
              return t ? t->levelDbfs : kNaN;
            }),
            8);
  tree_.Add("MEASure:TONE#:IMAGe", {}, number([](const Report& r, std::int64_t n) {
              const auto* t = ToneOf(r, n);
              return t ? Or(t->imageDbc) : kNaN;
            }),
            8);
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
  tree_.Add("MEASure:PEAK", {}, number([](const Report& r, std::int64_t) { return r.peakDbfs; }));
  tree_.Add("MEASure:PEP", {}, number([](const Report& r, std::int64_t) { return Or(r.pepDbfs); }));
  tree_.Add("MEASure:NOISe", {},
            number([](const Report& r, std::int64_t) { return r.noiseFloorDbfsPerHz; }));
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
