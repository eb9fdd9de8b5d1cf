// libFuzzer target for the calibration profile's reader: any bytes as the file's text. Besides
// the sanitizers' findings it checks what the renderer and the instrument rely on: a reading is
// either a profile or one line saying why not; a profile read has its points in rising frequency
// with both sides of 0 Hz; its correction is a finite factor at every frequency and meets the
// table at the points; and written out again it reads back the same.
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
  // Between the points, beyond them and at 0 Hz.
  const double half = p.rate / 2.0;
  for (int i = 0; i <= 400; ++i) {
    const double f = -half + half * i / 200.0;
    const std::complex<double> at = correction->At(f);
    Check(std::isfinite(at.real()) && std::isfinite(at.imag()));
  }
  for (std::size_t i = 1; i < p.points.size(); ++i) {
    const std::complex<double> at =
        correction->At((p.points[i - 1].freqHz + p.points[i].freqHz) / 2);
    Check(std::isfinite(at.real()) && std::isfinite(at.imag()));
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
