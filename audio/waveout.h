// The wave-out device layer: the records, codes and notifications of a classic wave-out
// interface, and the narrow device interface the playback engine drives.
//
// A device plays the buffers written to it in the order written and reports each one back once,
// in the same order, as an MM_WOM_DONE notification. Notifications are QEvents posted to the
// QObject given at open (QCoreApplication::postEvent is thread-safe), so whatever thread the
// device works on, they are handled on the thread that owns that QObject, in the order posted.
#pragma once

#include <QEvent>
#include <QString>
#include <cstdint>

class QObject;

using MMRESULT = std::uint32_t;
// Identifies one open of a device. Every open gets a value never used before in the process, so
// a notification tells which open it belongs to; 0 is never an open handle.
using HWAVEOUT = std::uint64_t;

// Result codes, with the numbers of the classic interface.
inline constexpr MMRESULT MMSYSERR_NOERROR = 0;
inline constexpr MMRESULT MMSYSERR_ERROR = 1;
inline constexpr MMRESULT MMSYSERR_BADDEVICEID = 2;
inline constexpr MMRESULT MMSYSERR_NOTENABLED = 3;
inline constexpr MMRESULT MMSYSERR_ALLOCATED = 4;
inline constexpr MMRESULT MMSYSERR_INVALHANDLE = 5;
inline constexpr MMRESULT MMSYSERR_NODRIVER = 6;
inline constexpr MMRESULT MMSYSERR_NOMEM = 7;
inline constexpr MMRESULT MMSYSERR_NOTSUPPORTED = 8;
inline constexpr MMRESULT MMSYSERR_BADERRNUM = 9;
inline constexpr MMRESULT MMSYSERR_INVALFLAG = 10;
inline constexpr MMRESULT MMSYSERR_INVALPARAM = 11;
inline constexpr MMRESULT MMSYSERR_HANDLEBUSY = 12;
inline constexpr MMRESULT WAVERR_BADFORMAT = 32;
inline constexpr MMRESULT WAVERR_STILLPLAYING = 33;
inline constexpr MMRESULT WAVERR_UNPREPARED = 34;
inline constexpr MMRESULT WAVERR_SYNC = 35;

// The system's default output device.
inline constexpr std::uint32_t WAVE_MAPPER = 0xFFFFFFFFu;

inline constexpr std::uint16_t WAVE_FORMAT_PCM = 1;
inline constexpr std::uint16_t WAVE_FORMAT_IEEE_FLOAT = 3;

// Header flags.
inline constexpr std::uint32_t WHDR_DONE = 0x01;      // the device has given the buffer back
inline constexpr std::uint32_t WHDR_PREPARED = 0x02;  // prepared for this device
inline constexpr std::uint32_t WHDR_BEGINLOOP = 0x04;
inline constexpr std::uint32_t WHDR_ENDLOOP = 0x08;
inline constexpr std::uint32_t WHDR_INQUEUE = 0x10;  // written and not yet given back

// Notification numbers.
inline constexpr std::uint32_t MM_WOM_OPEN = 0x3BB;
inline constexpr std::uint32_t MM_WOM_CLOSE = 0x3BC;
inline constexpr std::uint32_t MM_WOM_DONE = 0x3BD;

// The stream format, field for field the record of the classic interface. It is not packed to
// its 18 bytes: nothing here exchanges it in binary form, and packed fields cannot be bound to
// references (a std::min or a test assertion on one would read a misaligned address).
struct WAVEFORMATEX {
  std::uint16_t wFormatTag = 0;
  std::uint16_t nChannels = 0;
  std::uint32_t nSamplesPerSec = 0;
  std::uint32_t nAvgBytesPerSec = 0;
  std::uint16_t nBlockAlign = 0;  // bytes per frame
  std::uint16_t wBitsPerSample = 0;
  std::uint16_t cbSize = 0;
};

// The sample layouts a device plays: PCM of 8 bits (unsigned, 128 is silence), 16, 24 (packed in
// three bytes) or 32 bits (signed little-endian), or IEEE_FLOAT of 32 bits (-1..1); 1 or 2
// channels, nBlockAlign consistent with them, a rate of 1..maxRate.
bool IsPlayableFormat(const WAVEFORMATEX& format, std::uint32_t maxRate);

// One buffer handed to a device, in the format of the open; channels are interleaved.
struct WAVEHDR {
  std::uint8_t* lpData = nullptr;
  std::uint32_t dwBufferLength = 0;  // bytes to play
  std::uint32_t dwBytesRecorded = 0;
  std::uintptr_t dwUser = 0;
  std::uint32_t dwFlags = 0;
  std::uint32_t dwLoops = 0;
  WAVEHDR* lpNext = nullptr;
  std::uintptr_t reserved = 0;
};

// A device notification: the message number, the open it comes from and, for MM_WOM_DONE, the
// header given back.
class WaveOutEvent : public QEvent {
 public:
  WaveOutEvent(std::uint32_t message, HWAVEOUT handle, WAVEHDR* header)
      : QEvent(eventType()), message_(message), handle_(handle), header_(header) {}

  // The one event type registered for all device notifications.
  static QEvent::Type eventType();

  std::uint32_t message() const { return message_; }
  HWAVEOUT handle() const { return handle_; }
  WAVEHDR* header() const { return header_; }

 private:
  std::uint32_t message_;
  HWAVEOUT handle_;
  WAVEHDR* header_;
};

// Posts one notification to target (thread-safe).
void PostWaveOutMessage(QObject* target, std::uint32_t message, HWAVEOUT handle,
                        WAVEHDR* header = nullptr);

// A fresh open handle, unique in the process.
HWAVEOUT NewWaveOutHandle();

// A readable text for each result code; unknown codes get a text that names the number.
QString WaveOutErrorText(MMRESULT code);

// The header bookkeeping every real device does alike. open says whether the device is open.
// Prepare and unprepare set or clear WHDR_PREPARED (unprepare refuses a queued header);
// CheckWritable answers whether a write may queue the header, MMSYSERR_NOERROR if so.
MMRESULT PrepareHeader(bool open, WAVEHDR* header);
MMRESULT UnprepareHeader(bool open, WAVEHDR* header);
MMRESULT CheckWritable(bool open, const WAVEHDR* header);

// The wave-out operations the playback engine uses. One object serves one open at a time; every
// call comes from the thread that owns the notification target.
class WaveOutDevice {
 public:
  virtual ~WaveOutDevice() = default;

  // Opens device deviceId (WAVE_MAPPER: the default output; otherwise an index into the output
  // devices) for format. On success stores the new open's handle, posts MM_WOM_OPEN to notify
  // and from then on posts MM_WOM_DONE / MM_WOM_CLOSE there. MMSYSERR_ALLOCATED while open.
  virtual MMRESULT open(HWAVEOUT* handle, std::uint32_t deviceId, const WAVEFORMATEX& format,
                        QObject* notify) = 0;
  // Marks a header usable with this device (WHDR_PREPARED); undone by unprepare, which fails
  // with WAVERR_STILLPLAYING while the header is queued.
  virtual MMRESULT prepare(WAVEHDR* header) = 0;
  virtual MMRESULT unprepare(WAVEHDR* header) = 0;
  // Queues a prepared header behind those already queued (WAVERR_UNPREPARED otherwise). The
  // buffer must stay valid and unchanged until its MM_WOM_DONE has been posted.
  virtual MMRESULT write(WAVEHDR* header) = 0;
  // Holds the output (silence) without losing the queue or the position in the current buffer.
  virtual MMRESULT pause() = 0;
  // Resumes after pause at the frame where the output stopped.
  virtual MMRESULT restart() = 0;
  // Stops the output and gives back every queued buffer, each with one MM_WOM_DONE, in order.
  // When it returns, the device no longer touches any of them.
  virtual MMRESULT reset() = 0;
  // Closes the open and posts MM_WOM_CLOSE; WAVERR_STILLPLAYING (and still open) while buffers
  // are queued.
  virtual MMRESULT close() = 0;
  virtual QString errorText(MMRESULT code) const = 0;
};
