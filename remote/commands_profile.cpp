// The calibration profile over SCPI: a file named by the client is read (never written), checked
// whole, and only then applied to every tone of the stream; a file that cannot be used leaves
// everything as it was.
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <system_error>

#include "measure/loopprofile.h"
#include "remote/instrument.h"
#include "remote/scpi/params.h"

namespace scpi = iqtone::scpi;

namespace {

using Loaded = RemoteInstrument::ProfileLoad;

// Runs on a thread of its own.
Loaded Load(const std::string& path) {
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(path, ec);
  if (path.empty()) return {std::nullopt, scpi::kFileNameError, "no file name"};
  if (st.type() == std::filesystem::file_type::not_found) {
    return {std::nullopt, scpi::kFileNameNotFound, path};
  }
  // The system's own reason: a name too long, a folder not searchable.
  if (ec) return {std::nullopt, scpi::kFileNameError, ec.message()};
  // A FIFO or a device could keep the reader waiting.
  if (st.type() != std::filesystem::file_type::regular) {
    return {std::nullopt, scpi::kFileNameError, "not a regular file"};
  }
  iqtone::measure::ProfileReading read = iqtone::measure::ReadProfile(path);
  if (!read.profile) {
    const bool unreadable = read.error.starts_with("Cannot read");
    return {std::nullopt, unreadable ? scpi::kFileNameError : scpi::kIllegalParameterValue,
            unreadable ? "cannot be read" : read.error};
  }
  return {std::move(read.profile), 0, {}};
}

}  // namespace

void RemoteInstrument::AddProfileCommands() {
  tree_.Add("[SOURce:]CORRection:PROFile",
            {[this](scpi::Call& c) {
               const auto v = scpi::ToString(c.params[0]);
               if (v.error) return c.Fail(v.error);
               // Started on the first call, looked at on each call after it (every few tens of
               // milliseconds) until done.
               auto read = profileReads_.find(c.caller);
               if (read == profileReads_.end()) {
                 profileReads_.emplace(c.caller, std::async(std::launch::async, Load, v.value));
                 c.wait = true;
                 return;
               }
               if (read->second.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                 c.wait = true;
                 return;
               }
               const Loaded loaded = read->second.get();
               profileReads_.erase(read);
               if (!loaded.profile) return c.Fail(loaded.error, loaded.detail);
               if (loaded.profile->rate != settings_.rate) {
                 return c.Fail(scpi::kSettingsConflict,
                               "profile is for " + std::to_string(loaded.profile->rate) + " Hz");
               }
               iqtone::dsp::PreciseSettings s = settings_;
               s.correction = iqtone::measure::CorrectionFrom(*loaded.profile);
               profileFile_ = v.value;
               profileRate_ = loaded.profile->rate;
               Apply(s);
             },
             1, 1},
            {[this](scpi::Call& c) { c.answer = scpi::Quote(profileFile_); }});
  tree_.Add("[SOURce:]CORRection:PROFile:CLEar", {[this](scpi::Call&) {
              iqtone::dsp::PreciseSettings s = settings_;
              s.correction.reset();
              profileFile_.clear();
              profileRate_ = 0;
              Apply(s);
            }},
            {});
}
