// Looks at the stream as it is queued to the device (or at what an input records), for the test
// bench: 15 to 30 times a second a complex spectrum of the newest frames (averaged as chosen)
// for the display, and a few times a second the measurement module's report for the readouts.
// It reads the frames the fill (or the input) copied into a FrameRing on the same thread, so
// the fill never waits for it.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "dsp/framering.h"
#include "dsp/precise.h"
#include "measure/analyzer.h"
#include "measure/iq_block.h"
#include "measure/livespectrum.h"
#include "measure/zoomspectrum.h"

class TBenchMonitor : public QObject {
  Q_OBJECT

 public:
  static constexpr std::size_t kSpectrumPoints = 8192;
  static constexpr int kDefaultUpdatesPerSecond = 20;
  static constexpr int kDefaultAveraging = 4;
  // The readouts are measured twice a second: often enough to follow a trim, and the
  // measurement is the costliest part of the display.
  static constexpr int kReadoutsPerSecond = 2;
  static constexpr std::size_t kReadoutFrames = 16384;

  // ring: the frames as played (kept by the generator); clipped: takes the count of samples
  // that saturated since the last call (may be empty).
  TBenchMonitor(const iqtone::dsp::FrameRing* ring, std::function<std::uint64_t()> clipped,
                QObject* parent = nullptr);
  ~TBenchMonitor() override;

  // Looks at another ring from now on (the stream generated, or an input's recording); call
  // SetLayout after it.
  void SetRing(const iqtone::dsp::FrameRing* ring, std::function<std::uint64_t()> clipped);
  // The frames in the ring have this layout from now on.
  void SetLayout(std::int32_t rate, iqtone::dsp::SampleFormat format, bool swap = false);
  void SetAveraging(int spectra);
  // Peak or min hold of the averaged spectrum, or none; starts the hold afresh.
  void SetHold(iqtone::measure::TraceHold hold);
  void SetUpdatesPerSecond(int n);
  // The span the spectrum covers: narrower than the band, a zoom (see measure/zoomspectrum.h),
  // fed from the frames the ring still holds and then as they come; the rate, the whole band.
  void SetZoom(double centreHz, double spanHz);
  bool Zoomed() const { return zoom_ != nullptr; }
  void Start();
  void Stop();

  // One spectrum now (and the readouts with force or on their turn); false when the ring holds
  // no new frames.
  bool UpdateSpectrum();
  // The readouts now; false when too few frames have been played.
  bool UpdateReadouts();

  // The frames the last readouts were measured on, as raw interleaved bytes.
  const std::vector<std::uint8_t>& LastReadoutFrames() const { return readoutBytes_; }
  std::size_t ReadoutFrames() const;

 signals:
  // Power per bin (full scale 1), power[i] at firstHz + i binHz: from -rate/2 to +rate/2, or
  // across the zoom's span.
  void spectrumReady(const std::vector<double>& power, std::int32_t rate, double firstHz,
                     double binHz);
  void reportReady(const iqtone::measure::Report& report, std::uint64_t clipped);
  void nothingPlayed();

 private:
  void Tick();
  bool UpdateZoom();
  // Feeds the zoom the frames written since it was last fed (all the ring holds, for a new one).
  void FeedZoom();

  const iqtone::dsp::FrameRing* ring_;
  std::function<std::uint64_t()> clipped_;
  QTimer timer_;
  std::int32_t rate_ = 48000;
  iqtone::dsp::SampleFormat format_ = iqtone::dsp::SampleFormat::kS16;
  bool swap_ = false;
  QElapsedTimer sinceReadouts_;
  std::uint64_t lastWritten_ = 0;

  iqtone::measure::LiveSpectrum spectrum_{kSpectrumPoints};
  iqtone::measure::IqBlock block_;
  std::vector<std::uint8_t> bytes_;
  std::unique_ptr<iqtone::measure::Analyzer> analyzer_;
  std::vector<std::uint8_t> readoutBytes_;
  int averaging_ = kDefaultAveraging;
  iqtone::measure::TraceHold hold_ = iqtone::measure::TraceHold::kNone;
  std::unique_ptr<iqtone::measure::ZoomSpectrum> zoom_;
  double zoomCentre_ = 0;
  double zoomSpan_ = 0;        // 0: the whole band
  std::uint64_t zoomFed_ = 0;  // the ring's Written() the zoom has been fed up to
  bool zoomFresh_ = false;     // nothing fed yet
  iqtone::measure::IqBlock zoomBlock_;
};
