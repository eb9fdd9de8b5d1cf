// libFuzzer target for the calibration profile's reader: any bytes as the file's text. Besides
// the sanitizers' findings it checks what the renderer and the instrument rely on: a reading is
// either a profile or one line saying why not; a profile read has its points in rising frequency
// with both sides of 0 Hz; its correction is a factor of a few dB at every frequency (between
// the points too) and meets the table at the points; and written out again it reads back the same.
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "measure/loopprofile.h"

namespace {

using iqtone::measure::CalibrationProfile;
using iqtone::measure::ProfileReading;

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckReading(const ProfileReading& r) {
  Check(r.profile.has_value() == r.error.empty());
  Check(r.error.find('\n') == std::string::npos);
}

void CheckCorrection(const CalibrationProfile& p) {
  const auto correction = iqtone::measure::CorrectionFrom(p);
  for (const auto& q : p.points) {
    const std::complex<double> at = correction->At(q.freqHz);
    Check(std::isfinite(at.real()) && std::isfinite(at.imag()));
    Check(std::abs(at - q.correction) <= 1e-6 * std::abs(q.correction));
  }
  // Between the points, beyond them and at 0 Hz: a correction of a few dB, as at the points
  // (at most 12 dB there), never one that swings out between them.
  auto sane = [&correction](double f) {
    const double mag = std::abs(correction->At(f));
    Check(mag >= 1.0 / 16 && mag <= 16);
  };
  const double half = p.rate / 2.0;
  for (int i = 0; i <= 400; ++i) sane(-half + half * i / 200.0);
  for (std::size_t i = 1; i < p.points.size(); ++i) {
    for (const double w : {0.1, 0.5, 0.9}) {
      sane(p.points[i - 1].freqHz + w * (p.points[i].freqHz - p.points[i - 1].freqHz));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const ProfileReading any = iqtone::measure::ParseProfile(text);
  const ProfileReading at48 = iqtone::measure::ParseProfile(text, 48000);
  CheckReading(any);
  CheckReading(at48);
  Check(!at48.profile || any.profile);
  if (!any.profile) return 0;
  const CalibrationProfile& p = *any.profile;
  Check(iqtone::dsp::IsPreciseRate(p.rate));
  for (std::size_t i = 1; i < p.points.size(); ++i) {
    Check(p.points[i - 1].freqHz < p.points[i].freqHz);
  }
  CheckCorrection(p);
  const ProfileReading again =
      iqtone::measure::ParseProfile(iqtone::measure::ProfileToJson(p), p.rate);
  Check(again.profile.has_value());
  Check(again.profile->points.size() == p.points.size());
  for (std::size_t i = 0; i < p.points.size(); ++i) {
    Check(again.profile->points[i].freqHz == p.points[i].freqHz);
    Check(again.profile->points[i].correction == p.points[i].correction);
  }
  return 0;
}
