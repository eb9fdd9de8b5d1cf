/*
 * Gives the wave-out devices their common ground: notifications posted through Qt, open handles,
 * error texts, and the checks on formats and headers. The three header functions work on dwFlags
 * alone; the device itself sets WHDR_INQUEUE when it queues a header and clears it when it gives
 * the header back. The only lasting state is the event number and the handle counter, each kept in
 * a function-local static.
 */
#include "audio/waveout.h"

#include <QCoreApplication>
#include <QObject>
#include <atomic>

QEvent::Type WaveOutEvent::eventType() {
  // registerEventType hands out a new number at each call, so the static keeps the first one for
  // the whole process. Its initialisation runs once even if two threads build the first events
  // together.
  static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

void PostWaveOutMessage(QObject* target, std::uint32_t message, HWAVEOUT handle, WAVEHDR* header) {
  if (target != nullptr) {
    // Qt owns the event once it is posted and deletes it after delivery. The event carries only
    // the header's address, so the header must still exist when it is handled.
    QCoreApplication::postEvent(target, new WaveOutEvent(message, handle, header));
  }
}

HWAVEOUT NewWaveOutHandle() {
  static std::atomic<HWAVEOUT> last{0};
  // Incremented before it is returned: the first handle is 1, which leaves 0 free to mean no open.
  return ++last;
}

QString WaveOutErrorText(MMRESULT code) {
  switch (code) {
    case MMSYSERR_NOERROR:
      return QStringLiteral("The operation succeeded.");
    case MMSYSERR_ERROR:
      return QStringLiteral("The sound device reported an unspecified error.");
    case MMSYSERR_BADDEVICEID:
      return QStringLiteral("There is no sound output device with this number.");
    case MMSYSERR_NOTENABLED:
      return QStringLiteral("The sound output is not enabled.");
    case MMSYSERR_ALLOCATED:
      return QStringLiteral("The sound output device is already in use.");
    case MMSYSERR_INVALHANDLE:
      return QStringLiteral("The sound output device is not open.");
    case MMSYSERR_NODRIVER:
      return QStringLiteral("No sound server or sound driver could be reached.");
    case MMSYSERR_NOMEM:
      return QStringLiteral("Not enough memory for the sound output.");
    case MMSYSERR_NOTSUPPORTED:
      return QStringLiteral("The sound output device does not support this operation.");
    case MMSYSERR_BADERRNUM:
      return QStringLiteral("The error number is out of range.");
    case MMSYSERR_INVALFLAG:
      return QStringLiteral("An invalid flag was given to the sound output device.");
    case MMSYSERR_INVALPARAM:
      return QStringLiteral("An invalid parameter was given to the sound output device.");
    case MMSYSERR_HANDLEBUSY:
      return QStringLiteral("The sound output device is busy with another call.");
    case WAVERR_BADFORMAT:
      return QStringLiteral("The sound output device cannot play this format.");
    case WAVERR_STILLPLAYING:
      return QStringLiteral("Buffers are still queued on the sound output device.");
    case WAVERR_UNPREPARED:
      return QStringLiteral("The buffer was not prepared for the sound output device.");
    case WAVERR_SYNC:
      return QStringLiteral("The sound output device cannot be opened synchronously.");
    default:
      return QStringLiteral("Unknown sound output error %1.").arg(code);
  }
}

bool IsPlayableFormat(const WAVEFORMATEX& format, std::uint32_t maxRate) {
  const std::uint16_t bits = format.wBitsPerSample;
  const bool layout = format.wFormatTag == WAVE_FORMAT_PCM
                          ? (bits == 8 || bits == 16 || bits == 24 || bits == 32)
                          : (format.wFormatTag == WAVE_FORMAT_IEEE_FLOAT && bits == 32);
  // Stereo at 24 bits, for example, needs an nBlockAlign of 2 * 24 / 8 = 6. A format that passes
  // has an nBlockAlign of at least 1, so a device can divide by it.
  return layout && format.nChannels >= 1 && format.nChannels <= 2 &&
         format.nBlockAlign == format.nChannels * bits / 8 && format.nSamplesPerSec != 0 &&
         format.nSamplesPerSec <= maxRate;
}

MMRESULT PrepareHeader(bool open, WAVEHDR* header) {
  if (!open) return MMSYSERR_INVALHANDLE;
  if (header == nullptr) return MMSYSERR_INVALPARAM;
  header->dwFlags |= WHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT UnprepareHeader(bool open, WAVEHDR* header) {
  if (!open) return MMSYSERR_INVALHANDLE;
  if (header == nullptr) return MMSYSERR_INVALPARAM;
  // Tested before the flag is cleared, so a queued header stays prepared. A header that was never
  // prepared gets success here.
  if (header->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
  header->dwFlags &= ~WHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

// WHDR_DONE is not tested: a header given back can be written again without another prepare.
// Refusing WHDR_INQUEUE keeps one header from standing in the queue twice.
MMRESULT CheckWritable(bool open, const WAVEHDR* header) {
  if (!open) return MMSYSERR_INVALHANDLE;
  if (header == nullptr) return MMSYSERR_INVALPARAM;
  if (!(header->dwFlags & WHDR_PREPARED)) return WAVERR_UNPREPARED;
  if (header->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
  return MMSYSERR_NOERROR;
}
