// Reading the stretch to measure: a sound file through libsndfile, raw frames, or a live input.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "analyze/options.h"
#include "measure/fileframes.h"
#include "measure/framestore.h"
#include "measure/report.h"

namespace iqtone::analyze {

using measure::InputInfo;

std::int64_t ToFrames(double seconds, std::int32_t rate);
// The frames wanted from the start point: --seconds, or everything up to the longest stretch.
std::int64_t WantedFrames(const Options& o, std::int32_t rate);
// True when frames are enough to measure; otherwise false with the error that says so.
bool CheckLength(std::size_t frames, const InputInfo& info, std::string& error);
// True when every sample is a number; otherwise false with the error that says where not.
bool CheckFinite(const measure::SampleStats& stats, const InputInfo& info, std::string& error);
// Appends frames to store; false with the error that says why when it cannot hold them.
bool Keep(measure::FrameStore& store, const std::uint8_t* bytes, std::size_t frames,
          measure::SampleFormat format, bool swap, const InputInfo& info, std::string& error);

// Reads the stretch of a sound file or of raw frames (a file, or "-" for standard input) the
// options select into store (cleared first); o.live is not looked at. On failure returns false
// with a one-line error text, without the program name. With again given, a stretch longer than
// the store holds in memory from a regular file that can be read again is not copied: it is
// counted in store, and *again reads it from the file (else *again is left empty and the store
// holds the frames, in memory or in its temporary file).
bool ReadRecording(const Options& o, measure::FrameStore& store, InputInfo& info,
                   std::string& error, std::unique_ptr<measure::RereadFrames>* again = nullptr);

// Reads the stretch the options select into store (cleared first): a recording, or the input
// device with o.live; again as for ReadRecording. On failure returns false with a one-line error
// text, without the program name.
bool ReadInput(const Options& o, measure::FrameStore& store, InputInfo& info, std::string& error,
               std::unique_ptr<measure::RereadFrames>* again = nullptr);

}  // namespace iqtone::analyze
