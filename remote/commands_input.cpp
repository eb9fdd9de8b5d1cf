// The input commands: which of the server's sources the measurements read, and whether they read
// it or the generated stream.
#include "audio/inputsession.h"
#include "audio/soundsystem.h"
#include "remote/instrument.h"
#include "remote/scpi/params.h"

namespace scpi = iqtone::scpi;

void RemoteInstrument::AddInputCommands() {
  tree_.Add("INPut[:STATe]",
            {[this](scpi::Call& c) {
               const auto v = scpi::ToBool(c.params[0]);
               if (v.error) return c.Fail(v.error);
               if (input_ == nullptr) {
                 return c.Fail(scpi::kSettingsConflict, "no sound server to record from");
               }
               input_->SetEnabled(v.value);
               inputMeter_->Changed();
             },
             1, 1},
            {[this](scpi::Call& c) {
              c.answer = scpi::FormatBool(input_ != nullptr && input_->Enabled());
            }});
  tree_.Add("INPut:DEVice",
            {[this](scpi::Call& c) {
               const auto v = scpi::ToString(c.params[0]);
               if (v.error) return c.Fail(v.error);
               if (input_ == nullptr) {
                 return c.Fail(scpi::kSettingsConflict, "no sound server to record from");
               }
               QString name = QString::fromStdString(v.value);
               if (name == QStringLiteral("default")) name.clear();
               // While the server is away its sources are not known: the name is kept and
               // recorded once it is there.
               const iqtone::audio::SoundSystem& system = input_->System();
               const iqtone::audio::SoundBackend* on = system.route(name.toStdString());
               if (!name.isEmpty() && on != nullptr &&
                   on->devicesKnown(iqtone::audio::Direction::kInput) &&
                   !on->hasDevice(iqtone::audio::Direction::kInput, name.toStdString())) {
                 return c.Fail(scpi::kIllegalParameterValue, "no such input");
               }
               input_->SetDevice(name);
               inputMeter_->Changed();
             },
             1, 1},
            {[this](scpi::Call& c) {
              const QString d = input_ != nullptr ? input_->Device() : QString();
              c.answer = scpi::Quote(d.isEmpty() ? "default" : d.toStdString());
            }});
  tree_.Add("INPut:DEVice:CATalog", {}, {[this](scpi::Call& c) {
              std::string list = scpi::Quote("default");
              if (input_ != nullptr) {
                for (const iqtone::audio::DeviceInfo& d :
                     input_->System().devices(iqtone::audio::Direction::kInput)) {
                  list += "," + scpi::Quote(d.name);
                }
              }
              c.answer = list;
            }});
}

std::optional<iqtone::measure::Report> RemoteInstrument::FreshReport() {
  if (input_ == nullptr || !input_->Enabled()) return meter_.Fresh();
  // A change of the stream counts for the input too, once it can have come back.
  meter_.Notice();
  if (meter_.Changes() != changesSeen_) {
    changesSeen_ = meter_.Changes();
    inputMeter_->Changed();
  }
  return inputMeter_->Fresh();
}
