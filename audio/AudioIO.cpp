#include "audio/AudioIO.h"

#include <algorithm>
#include <new>

#include "audio/waveoutadapter.h"

namespace {

std::function<bool(AudioMemoryStep, int)>& MemoryFault() {
  static std::function<bool(AudioMemoryStep, int)> hook;
  return hook;
}

bool Fails(AudioMemoryStep step, int slot) {
  const auto& hook = MemoryFault();
  return hook && hook(step, slot);
}

const QString kAlreadyOpen = QStringLiteral("Wave output device is already open");

}  // namespace

void SetAudioMemoryFault(std::function<bool(AudioMemoryStep step, int slot)> hook) {
  MemoryFault() = std::move(hook);
}

// ---------------------------------------------------------------------------------------------
// TAudioIO

TAudioIO::TAudioIO(QObject* AOwner) : QObject(AOwner) {
  FBufferCount = 4;
  FRequestedSize = 8192;
  FPlaying = false;
  FPauseFlag = false;
  FDeviceId = WAVE_MAPPER;
  FLastError.clear();
  FFormat.wFormatTag = WAVE_FORMAT_PCM;
  FFormat.wBitsPerSample = 16;
  FFormat.nChannels = 1;
  FFormat.nSamplesPerSec = 22050;
  UpdateFormat();
  for (auto& p : FData) p = nullptr;
  // Headers first: each buffer's address goes into its header.
  AllocHeaders();
  AllocBuffers();
}

TAudioIO::~TAudioIO() {
  FreeBuffers();
  FreeHeaders();
}

void TAudioIO::UpdateFormat() {
  FFormat.nBlockAlign =
      static_cast<std::uint16_t>((FFormat.wBitsPerSample / 8) * FFormat.nChannels);
  FFormat.nAvgBytesPerSec = FFormat.nBlockAlign * FFormat.nSamplesPerSec;
  FUsableSize = FRequestedSize - (FRequestedSize % FFormat.nBlockAlign);
}

void TAudioIO::setBufferSize(std::int32_t value) {
  const std::int32_t requested = std::max(value, kMinBufferSize);
  if (BuffersHeld()) {
    // The device may still be reading the buffers: the new size waits for the close.
    FPendingSize = requested;
    return;
  }
  FPendingSize = 0;
  FRequestedSize = requested;
  UpdateFormat();
  FreeBuffers();
  AllocBuffers();
}

void TAudioIO::setNumBuffers(std::int32_t value) {
  const std::int32_t count = std::clamp(value, 2, kSlots);
  if (BuffersHeld()) {
    // The queue's round-robin order depends on the count: keep it until the close.
    FPendingBuffers = count;
    return;
  }
  FPendingBuffers = 0;
  FBufferCount = count;
  // A slot taken into use for the first time gets its buffer now, not at some later open.
  AllocBuffers();
}

void TAudioIO::setFrameRate(std::int32_t value) {
  FFormat.nSamplesPerSec = static_cast<std::uint32_t>(value);
  UpdateFormat();
}

void TAudioIO::setStereo(bool value) {
  FFormat.nChannels = value ? 2 : 1;
  UpdateFormat();
}

void TAudioIO::setQuantization(std::uint16_t value) {
  // Integer samples; 24 and 32 bits serve the precise stream, whose formats are s24 and s32.
  FFormat.wFormatTag = WAVE_FORMAT_PCM;
  FFormat.wBitsPerSample = value <= 8 ? 8 : value <= 16 ? 16 : value <= 24 ? 24 : 32;
  UpdateFormat();
}

void TAudioIO::setFloatSamples(bool value) {
  if (value) {
    FFormat.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
    FFormat.wBitsPerSample = 32;
  } else {
    FFormat.wFormatTag = WAVE_FORMAT_PCM;
  }
  UpdateFormat();
}

void TAudioIO::StopNow() {
  FPlaying = false;
  FKeepFilling = false;
}

void TAudioIO::StopWhenDrained() { FKeepFilling = false; }

void TAudioIO::ApplyDeferredSizes() {
  if (FPendingBuffers != 0) {
    FBufferCount = FPendingBuffers;
    FPendingBuffers = 0;
    AllocBuffers();
  }
  if (FPendingSize != 0) {
    FRequestedSize = FPendingSize;
    FPendingSize = 0;
    UpdateFormat();
    FreeBuffers();
    AllocBuffers();
  }
}

bool TAudioIO::InitHeaders() {
  UpdateFormat();
  for (int i = 0; i < FBufferCount; ++i) {
    WAVEHDR* h = FHeaders[i];
    h->lpData = FData[i];
    h->dwBufferLength = static_cast<std::uint32_t>(std::min(FUsableSize, FDataCapacity[i]));
    h->dwBytesRecorded = 0;
    h->dwUser = 0;
    h->dwFlags = 0;
    h->dwLoops = 0;
    h->lpNext = nullptr;
    h->reserved = 0;
  }
  return true;
}

bool TAudioIO::AllocBuffers() {
  // Each buffer gets the requested size, not the usable one: the usable size never exceeds it
  // whatever format comes later, so a header can never announce more than its buffer holds.
  for (int i = 0; i < FBufferCount; ++i) {
    if (FDataMem[i]) continue;  // slots already holding a buffer of this size keep it
    std::uint8_t* block = nullptr;
    if (!Fails(AudioMemoryStep::BufferAlloc, i)) {
      block = new (std::nothrow) std::uint8_t[static_cast<std::size_t>(FRequestedSize)]();
    }
    if (block == nullptr) {
      FreeBuffers();
      FLastError = QStringLiteral("Error allocating wave buffer memory");
      return false;
    }
    FDataMem[i].reset(block);
    if (Fails(AudioMemoryStep::BufferLock, i)) {
      FreeBuffers();
      FLastError = QStringLiteral("Error Locking wave buffer memory");
      return false;
    }
    FData[i] = block;
    FDataCapacity[i] = FRequestedSize;
    if (FHeaders[i] != nullptr) FHeaders[i]->lpData = FData[i];
  }
  return true;
}

bool TAudioIO::FreeBuffers() {
  bool freed = false;
  for (int i = 0; i < kSlots; ++i) {
    if (FDataMem[i]) {
      FDataMem[i].reset();
      freed = true;
    }
    FData[i] = nullptr;
    FDataCapacity[i] = 0;
    if (FHeaders[i] != nullptr) FHeaders[i]->lpData = nullptr;
  }
  return freed;
}

bool TAudioIO::AllocHeaders() {
  for (int i = 0; i < kSlots; ++i) {
    if (FHeaderMem[i]) continue;
    WAVEHDR* block = nullptr;
    if (!Fails(AudioMemoryStep::HeaderAlloc, i)) block = new (std::nothrow) WAVEHDR{};
    if (block == nullptr) {
      FreeHeaders();
      FLastError = QStringLiteral("Error allocating wave header memory");
      return false;
    }
    FHeaderMem[i].reset(block);
    if (Fails(AudioMemoryStep::HeaderLock, i)) {
      FreeHeaders();
      FLastError = QStringLiteral("Could not lock header memory for recording");
      return false;
    }
    FHeaders[i] = block;
    FHeaders[i]->lpData = FData[i];
  }
  return true;
}

void TAudioIO::FreeHeaders() {
  for (int i = 0; i < kSlots; ++i) {
    FHeaderMem[i].reset();
    FHeaders[i] = nullptr;
  }
}

// ---------------------------------------------------------------------------------------------
// TCallBackWinOut

bool TCallBackWinOut::event(QEvent* e) {
  if (e->type() != WaveOutEvent::eventType()) return QObject::event(e);
  const auto* msg = static_cast<const WaveOutEvent*>(e);
  TAudioOut* c = FOwnerRef != nullptr ? *FOwnerRef : nullptr;
  if (c == nullptr) return true;
  switch (msg->message()) {
    case MM_WOM_OPEN: {
      const TNotifyEvent handler = c->FStartHandler;
      if (handler) handler(this);
      break;
    }
    case MM_WOM_CLOSE: {
      const TNotifyEvent handler = c->FStopHandler;
      if (handler) handler(this);
      break;
    }
    case MM_WOM_DONE:
      // A buffer of an earlier open (given back by a reset after the close, say) belongs to no
      // queue of the current one: counting or refilling it would corrupt the current open.
      if (c->FDeviceOpen && msg->handle() == c->FWaveOut) c->BufferDone();
      break;
    default:
      break;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// TAudioOut

TAudioOut::TAudioOut(QObject* AOwner) : TAudioIO(AOwner) {}

TAudioOut::~TAudioOut() {
  // The device must let go of the buffers before the base class frees them.
  if (FDeviceOpen) StopNow();
  FDevice.reset();
}

void TAudioOut::setPaused(bool value) {
  FPauseFlag = value;
  if (FPlaying && FDevice) {
    if (value) {
      FDevice->pause();
    } else {
      FDevice->restart();
    }
  }
}

void TAudioOut::setDevice(std::unique_ptr<WaveOutDevice> device) {
  if (FDeviceHolds) {
    FLastError = kAlreadyOpen;
    return;
  }
  FDevice = std::move(device);
}

QString TAudioOut::DeviceErrorText(MMRESULT code) const {
  // The classic interface copies the text into a 256-character buffer with its terminating zero.
  const QString text = FDevice ? FDevice->errorText(code) : WaveOutErrorText(code);
  return text.left(255);
}

bool TAudioOut::Start(TAudioOut** ownerRef) {
  if (OpenDevice(ownerRef)) return BeginPlayback();
  return false;
}

bool TAudioOut::EnsurePool() {
  if (!AllocHeaders()) return false;
  return AllocBuffers();
}

bool TAudioOut::OpenDevice(TAudioOut** ownerRef) {
  if (FDeviceOpen) {
    FLastError = kAlreadyOpen;
    return false;
  }
  if (FDevice && !CloseLeftoverOpen()) {
    FLastError = kAlreadyOpen;
    return false;
  }
  if (!EnsurePool()) return false;
  FNextSlot = 0;
  // One notification receiver for the component's whole life, whatever number of opens.
  if (FNotifyWindow == nullptr) FNotifyWindow = new TCallBackWinOut(this);
  FNotifyWindow->FOwnerRef = ownerRef != nullptr ? ownerRef : &FSelf;
  if (!FDevice) FDevice = std::make_unique<WaveOutAdapter>();

  HWAVEOUT handle = 0;
  MMRESULT e = FDevice->open(&handle, FDeviceId, FFormat, FNotifyWindow);
  if (e != MMSYSERR_NOERROR) {
    FLastError = DeviceErrorText(e);
    return false;
  }
  FWaveOut = handle;
  FDeviceOpen = true;
  FDeviceHolds = true;
  InitHeaders();
  for (int i = 0; i < FBufferCount; ++i) {
    e = FDevice->prepare(FHeaders[i]);
    if (e != MMSYSERR_NOERROR) {
      FLastError = DeviceErrorText(e);
      CloseDevice();
      return false;
    }
  }
  FQueuedCount = 0;
  FDoneCount = 0;
  FFilledCount = 0;
  FKeepFilling = true;
  FPlaying = true;
  if (!FillSlot(0, FUsableSize)) {
    CloseDevice();
    FLastError = QStringLiteral("There must be at least one filled buffer");
    return false;
  }
  // The first decline ends the pre-fill: the slots written must follow each other in
  // round-robin order, so a gap can't be skipped over.
  for (int i = 1; i < FBufferCount; ++i) {
    if (!FillSlot(i, FUsableSize)) break;
  }
  return true;
}

bool TAudioOut::BeginPlayback() {
  FPlaying = true;
  // Paused beforehand: every buffer is queued before the first one sounds.
  if (FPauseFlag) FDevice->pause();
  const std::int32_t filled = FFilledCount;  // slots 0 .. filled-1, only these are written
  if (!QueueSlot()) {
    CloseDevice();
    return false;
  }
  for (std::int32_t i = 1; i < filled; ++i) {
    if (!QueueSlot()) {
      // The slots behind the failed one were filled but will never reach the device.
      FFilledCount -= filled - 1 - i;
      FQueuedCount = FFilledCount - FDoneCount;
      break;
    }
  }
  return true;
}

bool TAudioOut::QueueSlot() {
  WAVEHDR* header = FHeaders[FNextSlot];
  header->dwFlags = WHDR_PREPARED;
  const MMRESULT e = FDevice->write(header);
  if (e != MMSYSERR_NOERROR) {
    FLastError = DeviceErrorText(e);
    // The buffer never reached the device: no done notification will ever count it, so it must
    // not be counted as queued either, or the queue would never be seen to run empty.
    --FFilledCount;
    FQueuedCount = FFilledCount - FDoneCount;
    StopWhenDrained();
    return false;
  }
  FNextSlot = (FNextSlot + 1) % FBufferCount;
  return true;
}

bool TAudioOut::FillSlot(std::int32_t slot, std::int32_t size) {
  if (!FKeepFilling) return false;
  bool filled = false;
  if (FFillHandler) {
    size = std::min(size, FDataCapacity[slot]);
    std::int32_t s = size;
    filled = FFillHandler(FData[slot], s);
    // A handler may play less than the slot holds, never more, and never a negative amount.
    FHeaders[slot]->dwBufferLength = static_cast<std::uint32_t>(std::clamp(s, 0, size));
  }
  if (filled) ++FFilledCount;
  FQueuedCount = FFilledCount - FDoneCount;
  return filled;
}

void TAudioOut::BufferDone() {
  ++FDoneCount;
  FQueuedCount = FFilledCount - FDoneCount;
  FPlaying = FQueuedCount > 0;
  if (!FPlaying) {
    // Nothing is left in the device: close it rather than start writing into a device that is
    // being closed.
    FKeepFilling = false;
    CloseDevice();
    return;
  }
  if (FillSlot(FNextSlot, FUsableSize)) QueueSlot();
}

void TAudioOut::CloseDevice() {
  FPlaying = false;
  setPaused(false);
  if (!FDeviceOpen || !FDevice) {
    FDeviceOpen = false;
    return;
  }
  for (int i = 0; i < FBufferCount; ++i) FDevice->unprepare(FHeaders[i]);
  const MMRESULT e = FDevice->close();
  FDeviceOpen = false;
  if (e == MMSYSERR_NOERROR) {
    FDeviceHolds = false;
    ApplyDeferredSizes();
  }
}

bool TAudioOut::CloseLeftoverOpen() {
  if (!FDeviceHolds) return true;
  // An earlier close failed: the device may still be open underneath, holding the buffers and
  // refusing every new open. Take it down now; its notifications belong to an old open and are
  // ignored.
  FDevice->reset();
  for (int i = 0; i < FBufferCount; ++i) FDevice->unprepare(FHeaders[i]);
  const MMRESULT e = FDevice->close();
  if (e != MMSYSERR_NOERROR && e != MMSYSERR_INVALHANDLE) return false;
  FDeviceHolds = false;
  ApplyDeferredSizes();
  return true;
}

void TAudioOut::StopNow() {
  if (!FDeviceOpen) return;
  FPlaying = false;
  FKeepFilling = false;
  FDevice->reset();
  CloseDevice();
}

void TAudioOut::StopWhenDrained() {
  if (FDeviceOpen) FKeepFilling = false;
}
