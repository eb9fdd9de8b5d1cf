// The audio output engine: a stream format with a pool of up to four buffers (TAudioIO), and
// playback that keeps a wave-out device's queue full by asking a fill handler for data as the
// device gives buffers back (TAudioOut). The device reports to a hidden QObject
// (TCallBackWinOut) through posted events, so every refill runs on the GUI thread, inside its
// event loop, between the other events of the program.
#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>

#include "audio/waveout.h"

using TNotifyEvent = std::function<void(QObject* Sender)>;
// Fills Buffer with up to Size bytes of samples; may lower Size to play less; returns true when
// the buffer was filled.
using TBufferEvent = std::function<bool(std::uint8_t* Buffer, std::int32_t& Size)>;

Q_DECLARE_METATYPE(TNotifyEvent)
Q_DECLARE_METATYPE(TBufferEvent)

class TAudioOut;

// Where the pool's memory comes from can fail in two steps per block: getting it and fixing its
// address. Tests make a step fail on purpose: the hook returns true to fail that step.
enum class AudioMemoryStep { HeaderAlloc, HeaderLock, BufferAlloc, BufferLock };
void SetAudioMemoryFault(std::function<bool(AudioMemoryStep step, int slot)> hook);

class TAudioIO : public QObject {
  Q_OBJECT
  Q_PROPERTY(qint32 BufferSize READ BufferSize WRITE setBufferSize)
  Q_PROPERTY(qint32 NumBuffers READ NumBuffers WRITE setNumBuffers)
  Q_PROPERTY(qint32 FrameRate READ FrameRate WRITE setFrameRate)
  Q_PROPERTY(bool Stereo READ Stereo WRITE setStereo)
  Q_PROPERTY(quint16 Quantization READ Quantization WRITE setQuantization)
  Q_PROPERTY(quint32 WaveDevice READ WaveDevice WRITE setWaveDevice)
  Q_PROPERTY(TNotifyEvent OnStart READ OnStart WRITE setOnStart)
  Q_PROPERTY(TNotifyEvent OnStop READ OnStop WRITE setOnStop)

 public:
  static constexpr int kSlots = 4;
  static constexpr std::int32_t kMinBufferSize = 512;

  explicit TAudioIO(QObject* AOwner);
  ~TAudioIO() override;

  // Bytes per buffer as used (a whole number of frames). Setting it while a device holds the
  // buffers is deferred until the device has been closed; until then the old size stays.
  std::int32_t BufferSize() const { return FUsableSize; }
  void setBufferSize(std::int32_t value);
  // Slots in use, 2..4. Like BufferSize, a change while a device is open waits for the close.
  std::int32_t NumBuffers() const { return FBufferCount; }
  void setNumBuffers(std::int32_t value);
  std::int32_t FrameRate() const { return static_cast<std::int32_t>(FFormat.nSamplesPerSec); }
  void setFrameRate(std::int32_t value);
  bool Stereo() const { return FFormat.nChannels == 2; }
  void setStereo(bool value);
  std::uint16_t Quantization() const { return FFormat.wBitsPerSample; }
  // Bits of an integer sample: 8 up to 8, 16 up to 16, then 24 (packed) or 32.
  void setQuantization(std::uint16_t value);
  // IEEE single samples (32 bits, -1..1) when true; integer samples of the current size when
  // false.
  bool FloatSamples() const { return FFormat.wFormatTag == WAVE_FORMAT_IEEE_FLOAT; }
  void setFloatSamples(bool value);
  std::uint32_t WaveDevice() const { return FDeviceId; }
  void setWaveDevice(std::uint32_t value) { FDeviceId = value; }
  TNotifyEvent OnStart() const { return FStartHandler; }
  void setOnStart(TNotifyEvent handler) { FStartHandler = std::move(handler); }
  TNotifyEvent OnStop() const { return FStopHandler; }
  void setOnStop(TNotifyEvent handler) { FStopHandler = std::move(handler); }

  virtual void StopNow();
  virtual void StopWhenDrained();

  QString LastError() const { return FLastError; }

  // Read-only views of the state, for the owner and for tests.
  const WAVEFORMATEX& Format() const { return FFormat; }
  std::int32_t RequestedSize() const { return FRequestedSize; }
  const WAVEHDR* Header(int slot) const { return FHeaders[slot]; }
  const std::uint8_t* Data(int slot) const { return FData[slot]; }
  std::int32_t DataCapacity(int slot) const { return FDataCapacity[slot]; }
  std::int32_t NextSlot() const { return FNextSlot; }
  bool KeepFilling() const { return FKeepFilling; }
  bool Playing() const { return FPlaying; }
  std::int32_t FilledCount() const { return FFilledCount; }
  std::int32_t QueuedCount() const { return FQueuedCount; }
  std::int32_t DoneCount() const { return FDoneCount; }

 protected:
  // True while a device holds the buffers; TAudioOut answers it.
  virtual bool BuffersHeld() const { return false; }
  // Applies BufferSize / NumBuffers changes that waited for the device to let go.
  void ApplyDeferredSizes();

  void UpdateFormat();
  bool InitHeaders();
  bool AllocBuffers();
  bool FreeBuffers();
  bool AllocHeaders();
  void FreeHeaders();

  std::int32_t FUsableSize = 0;
  std::int32_t FRequestedSize = 0;
  std::int32_t FBufferCount = 0;
  bool FPauseFlag = false;
  WAVEFORMATEX FFormat;
  TNotifyEvent FStartHandler;
  TNotifyEvent FStopHandler;
  std::uint32_t FDeviceId = WAVE_MAPPER;
  std::unique_ptr<WAVEHDR> FHeaderMem[kSlots];
  WAVEHDR* FHeaders[kSlots] = {};
  std::uint8_t* FData[kSlots] = {};
  std::unique_ptr<std::uint8_t[]> FDataMem[kSlots];
  std::int32_t FDataCapacity[kSlots] = {};  // bytes allocated for each buffer
  std::int32_t FNextSlot = 0;
  bool FKeepFilling = false;
  QString FLastError;
  bool FPlaying = false;
  std::int32_t FFilledCount = 0;
  std::int32_t FQueuedCount = 0;
  std::int32_t FDoneCount = 0;

  std::int32_t FPendingSize = 0;     // a BufferSize waiting for the close, 0 when none
  std::int32_t FPendingBuffers = 0;  // a NumBuffers waiting for the close, 0 when none
};

// The hidden receiver of a device's notifications. It lives on the GUI thread and reaches the
// playback component through FOwnerRef, the variable that holds it.
class TCallBackWinOut : public QObject {
  Q_OBJECT
 public:
  explicit TCallBackWinOut(QObject* parent = nullptr) : QObject(parent) {}
  TAudioOut** FOwnerRef = nullptr;

 protected:
  bool event(QEvent* e) override;
};

class TAudioOut : public TAudioIO {
  Q_OBJECT
  Q_PROPERTY(bool Paused READ Paused WRITE setPaused)
  Q_PROPERTY(TBufferEvent OnFillBuffer READ OnFillBuffer WRITE setOnFillBuffer)

  friend class TCallBackWinOut;

 public:
  explicit TAudioOut(QObject* AOwner);
  ~TAudioOut() override;

  bool Paused() const { return FPauseFlag; }
  void setPaused(bool value);
  TBufferEvent OnFillBuffer() const { return FFillHandler; }
  void setOnFillBuffer(TBufferEvent handler) { FFillHandler = std::move(handler); }

  // Opens the device and begins playback. ownerRef is the address of the variable through which
  // the component is reached (notifications follow whatever it holds when they arrive); null
  // means the component itself.
  bool Start(TAudioOut** ownerRef);
  void StopNow() override;
  void StopWhenDrained() override;

  bool DeviceOpen() const { return FDeviceOpen; }
  QString DeviceErrorText(MMRESULT code) const;

  // The device to use from the next open on; ignored (with an error text) while one is open.
  void setDevice(std::unique_ptr<WaveOutDevice> device);
  WaveOutDevice* device() const { return FDevice.get(); }
  TCallBackWinOut* NotifyWindow() const { return FNotifyWindow; }
  HWAVEOUT WaveOutHandle() const { return FWaveOut; }

 protected:
  virtual bool FillSlot(std::int32_t slot, std::int32_t size);
  virtual void CloseDevice();
  virtual bool OpenDevice(TAudioOut** ownerRef);
  bool BeginPlayback();
  bool QueueSlot();
  // One MM_WOM_DONE of the current open.
  void BufferDone();

  bool BuffersHeld() const override { return FDeviceHolds; }
  // Makes the headers and buffers of the used slots exist (a failed allocation is retried).
  bool EnsurePool();
  // Closes what a failed close left open; false while the device still refuses.
  bool CloseLeftoverOpen();

  bool FDeviceOpen = false;
  TCallBackWinOut* FNotifyWindow = nullptr;
  TBufferEvent FFillHandler;
  HWAVEOUT FWaveOut = 0;
  std::unique_ptr<WaveOutDevice> FDevice;
  // From a successful open until a successful close: the device may hold the buffers.
  bool FDeviceHolds = false;
  TAudioOut* FSelf = this;  // what a Start without an owner reference reaches
};
