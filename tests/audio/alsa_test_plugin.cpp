// A stand-in for a sound card, loaded by alsa-lib from a private configuration, for the tests of
// playback through ALSA on a machine without one:
//   - a control device with no controls ("iqtest_card"): RtAudio counts ALSA's "default" device
//     only when the control device "default" opens, and the stock one is the first card's;
//   - a playback device that takes frames at its rate and discards them ("iqtest_paced"), paced
//     by the clock as a card is by its converter. ALSA's own null device takes everything at
//     once, so a player on it would spin. The tests put ALSA's "file" device in front of it to
//     keep what was played.
//   - the same device records, at the same pace, a signal known from its formula: a count of
//     the frames by the clock since the first start (frame n: left n mod 32768, right n / 32768
//     mod 32768, in 16-bit steps at any format), so a frame lost or repeated shows; or with
//     "tone F" a complex tone of F Hz at half of full scale (sine left, cosine right). Read too
//     late, it overruns as a card does: the frames it could not hold are lost, and the count
//     goes on by the clock. With "gone PATH", every read fails (no such device) while PATH
//     exists, as a card unplugged.
#include <alsa/asoundlib.h>
#include <alsa/control_external.h>
#include <alsa/pcm_external.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// --- control device ---

int NoElements(snd_ctl_ext_t*) { return 0; }
int NoElement(snd_ctl_ext_t*, unsigned int, snd_ctl_elem_id_t*) { return -EINVAL; }
snd_ctl_ext_key_t FindNothing(snd_ctl_ext_t*, const snd_ctl_elem_id_t*) {
  return SND_CTL_EXT_KEY_NOT_FOUND;
}
int NoAttribute(snd_ctl_ext_t*, snd_ctl_ext_key_t, int*, unsigned int*, unsigned int*) {
  return -EINVAL;
}
int NoIntegerInfo(snd_ctl_ext_t*, snd_ctl_ext_key_t, long*, long*, long*) { return -EINVAL; }
int NoInteger(snd_ctl_ext_t*, snd_ctl_ext_key_t, long*) { return -EINVAL; }
int NoEvent(snd_ctl_ext_t*, snd_ctl_elem_id_t*, unsigned int*) { return -EAGAIN; }
void CloseCard(snd_ctl_ext_t* ext) { delete ext; }

const snd_ctl_ext_callback_t kCardCallbacks = [] {
  snd_ctl_ext_callback_t c{};
  c.close = CloseCard;
  c.elem_count = NoElements;
  c.elem_list = NoElement;
  c.find_elem = FindNothing;
  c.get_attribute = NoAttribute;
  c.get_integer_info = NoIntegerInfo;
  c.read_integer = NoInteger;
  c.write_integer = NoInteger;
  c.read_event = NoEvent;
  return c;
}();

// --- paced playback device ---

struct Paced {
  snd_pcm_ioplug_t io{};
  int timer = -1;
  bool running = false;
  std::uint64_t written = 0;   // frames handed over since the last prepare
  std::uint64_t consumed = 0;  // frames taken at the rate
  std::uint64_t base = 0;      // consumed when the clock below was read
  std::uint64_t sinceNs = 0;
  // Recording.
  double tone = 0;               // Hz, either sign; 0: the count of frames
  std::string gone;              // reads fail while this file exists
  std::uint64_t originNs = 0;    // the first start
  std::uint64_t firstFrame = 0;  // the frame of the count at the start of the current run
};

std::uint64_t NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

void ArmTimer(Paced* p, bool on) {
  itimerspec period{};
  if (on) {
    const std::uint64_t periodNs = 1000000000ull * p->io.period_size / p->io.rate;
    period.it_interval.tv_sec = static_cast<time_t>(periodNs / 1000000000u);
    period.it_interval.tv_nsec = static_cast<long>(periodNs % 1000000000u);
    period.it_value = period.it_interval;
  }
  timerfd_settime(p->timer, 0, &period, nullptr);
}

int PacedStart(snd_pcm_ioplug_t* io) {
  auto* p = static_cast<Paced*>(io->private_data);
  p->running = true;
  p->base = p->consumed;
  p->sinceNs = NowNs();
  if (p->originNs == 0) p->originNs = p->sinceNs;
  p->firstFrame = (p->sinceNs - p->originNs) * io->rate / 1000000000u;
  ArmTimer(p, true);
  return 0;
}

int PacedStop(snd_pcm_ioplug_t* io) {
  auto* p = static_cast<Paced*>(io->private_data);
  p->running = false;
  ArmTimer(p, false);
  return 0;
}

int PacedPrepare(snd_pcm_ioplug_t* io) {
  auto* p = static_cast<Paced*>(io->private_data);
  p->written = p->consumed = p->base = 0;
  if (io->stream == SND_PCM_STREAM_CAPTURE && p->running) {
    // After an overrun: the clock starts again with the next start.
    p->running = false;
    ArmTimer(p, false);
  }
  return 0;
}

// Recording: what the clock has brought, until the buffer is full; then an overrun.
snd_pcm_sframes_t RecordPointer(snd_pcm_ioplug_t* io, Paced* p) {
  if (p->running) {
    const std::uint64_t due = (NowNs() - p->sinceNs) * io->rate / 1000000000u;
    if (due >= p->written + io->buffer_size) return -EPIPE;
    p->consumed = due;
  }
  return static_cast<snd_pcm_sframes_t>(p->consumed % io->buffer_size);
}

snd_pcm_sframes_t PacedPointer(snd_pcm_ioplug_t* io) {
  auto* p = static_cast<Paced*>(io->private_data);
  if (io->stream == SND_PCM_STREAM_CAPTURE) return RecordPointer(io, p);
  if (p->running) {
    const std::uint64_t due = p->base + (NowNs() - p->sinceNs) * io->rate / 1000000000u;
    // One frame always stays, so that the position never moves by a whole buffer between two
    // looks (which would read as no move at all). Running dry restarts the clock, as a card
    // that plays silence meanwhile would.
    const std::uint64_t limit = p->written > 0 ? p->written - 1 : 0;
    if (due > limit) {
      p->consumed = limit;
      p->base = limit;
      p->sinceNs = NowNs();
    } else {
      p->consumed = due;
    }
  }
  return static_cast<snd_pcm_sframes_t>(p->consumed % io->buffer_size);
}

// One sample of value x (full scale 1) in format at d.
void Store(snd_pcm_format_t format, std::uint8_t* d, double x) {
  auto le = [d](std::int64_t v, int bytes) {
    for (int b = 0; b < bytes; ++b) d[b] = static_cast<std::uint8_t>(v >> (8 * b));
  };
  switch (format) {
    case SND_PCM_FORMAT_S16_LE:
      return le(std::lround(x * 32768.0), 2);
    case SND_PCM_FORMAT_S24_3LE:
      return le(std::lround(x * 8388608.0), 3);
    case SND_PCM_FORMAT_S24_LE:
      return le(std::lround(x * 8388608.0), 4);
    case SND_PCM_FORMAT_S32_LE:
      return le(std::llround(x * 2147483648.0), 4);
    case SND_PCM_FORMAT_FLOAT_LE: {
      const float f = static_cast<float>(x);
      std::memcpy(d, &f, sizeof f);
      return;
    }
    case SND_PCM_FORMAT_FLOAT64_LE:
      std::memcpy(d, &x, sizeof x);
      return;
    default:
      return;
  }
}

// The recorded signal at frame n of the count, channel c.
double Signal(const Paced* p, unsigned int rate, std::uint64_t n, unsigned int c) {
  if (p->tone != 0) {
    const double turns = std::fmod(p->tone * static_cast<double>(n) / rate, 1.0);
    return 0.5 * (c == 0 ? std::sin(2 * M_PI * turns) : std::cos(2 * M_PI * turns));
  }
  const std::uint64_t step = c == 0 ? n % 32768 : (n / 32768) % 32768;
  return c < 2 ? static_cast<double>(step) / 32768.0 : 0.0;
}

snd_pcm_sframes_t PacedTransfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
  auto* p = static_cast<Paced*>(io->private_data);
  if (io->stream == SND_PCM_STREAM_CAPTURE) {
    if (!p->gone.empty() && access(p->gone.c_str(), F_OK) == 0) return -ENODEV;
    for (snd_pcm_uframes_t i = 0; i < size; ++i) {
      const std::uint64_t n = p->firstFrame + p->written + i;
      for (unsigned int c = 0; c < io->channels; ++c) {
        const snd_pcm_channel_area_t& a = areas[c];
        auto* d = static_cast<std::uint8_t*>(a.addr) + (a.first + (offset + i) * a.step) / 8;
        Store(io->format, d, Signal(p, io->rate, n, c));
      }
    }
  }
  p->written += size;
  return static_cast<snd_pcm_sframes_t>(size);
}

int PacedRevents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds,
                 unsigned short* revents) {
  auto* p = static_cast<Paced*>(io->private_data);
  *revents = 0;
  if (nfds > 0 && (pfd[0].revents & POLLIN) != 0) {
    std::uint64_t ticks = 0;
    [[maybe_unused]] const ssize_t n = read(p->timer, &ticks, sizeof ticks);
    *revents = io->stream == SND_PCM_STREAM_CAPTURE ? POLLIN : POLLOUT;
  }
  return 0;
}

int PacedClose(snd_pcm_ioplug_t* io) {
  auto* p = static_cast<Paced*>(io->private_data);
  if (p->timer >= 0) close(p->timer);
  delete p;
  return 0;
}

const snd_pcm_ioplug_callback_t kPacedCallbacks = [] {
  snd_pcm_ioplug_callback_t c{};
  c.start = PacedStart;
  c.stop = PacedStop;
  c.pointer = PacedPointer;
  c.transfer = PacedTransfer;
  c.close = PacedClose;
  c.prepare = PacedPrepare;
  c.poll_revents = PacedRevents;
  return c;
}();

int SetConstraints(snd_pcm_ioplug_t* io) {
  static const unsigned int accesses[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
  static const unsigned int formats[] = {SND_PCM_FORMAT_S8,       SND_PCM_FORMAT_U8,
                                         SND_PCM_FORMAT_S16_LE,   SND_PCM_FORMAT_S24_LE,
                                         SND_PCM_FORMAT_S24_3LE,  SND_PCM_FORMAT_S32_LE,
                                         SND_PCM_FORMAT_FLOAT_LE, SND_PCM_FORMAT_FLOAT64_LE};
  int err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 1, accesses);
  if (err >= 0) {
    err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT,
                                        sizeof formats / sizeof formats[0], formats);
  }
  if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 8);
  if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, 4000, 384000);
  if (err >= 0) {
    err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 1u << 22);
  }
  if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64);
  if (err >= 0) {
    err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 128, 1u << 26);
  }
  return err;
}

}  // namespace

extern "C" {

SND_CTL_PLUGIN_DEFINE_FUNC(iqtest_card) {
  (void)root;
  (void)conf;
  auto* ext = new snd_ctl_ext_t{};
  ext->version = SND_CTL_EXT_VERSION;
  ext->card_idx = 0;
  std::strncpy(ext->id, "iqtest", sizeof ext->id - 1);
  std::strncpy(ext->driver, "iqtest", sizeof ext->driver - 1);
  std::strncpy(ext->name, "iqtone test card", sizeof ext->name - 1);
  std::strncpy(ext->longname, "iqtone test card without controls", sizeof ext->longname - 1);
  std::strncpy(ext->mixername, "none", sizeof ext->mixername - 1);
  ext->poll_fd = -1;
  ext->callback = &kCardCallbacks;
  const int err = snd_ctl_ext_create(ext, name, mode);
  if (err < 0) {
    delete ext;
    return err;
  }
  *handlep = ext->handle;
  return 0;
}
SND_CTL_PLUGIN_SYMBOL(iqtest_card)

SND_PCM_PLUGIN_DEFINE_FUNC(iqtest_paced) {
  (void)root;
  auto* p = new Paced;
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, conf) {
    snd_config_t* n = snd_config_iterator_entry(i);
    const char* id = nullptr;
    if (snd_config_get_id(n, &id) < 0) continue;
    const char* text = nullptr;
    if (std::strcmp(id, "tone") == 0) snd_config_get_ireal(n, &p->tone);
    if (std::strcmp(id, "gone") == 0 && snd_config_get_string(n, &text) == 0) p->gone = text;
  }
  p->timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (p->timer < 0) {
    delete p;
    return -errno;
  }
  p->io.version = SND_PCM_IOPLUG_VERSION;
  p->io.name = "iqtone paced test sink";
  p->io.poll_fd = p->timer;
  p->io.poll_events = POLLIN;
  p->io.callback = &kPacedCallbacks;
  p->io.private_data = p;
  int err = snd_pcm_ioplug_create(&p->io, name, stream, mode);
  if (err < 0) {
    close(p->timer);
    delete p;
    return err;
  }
  err = SetConstraints(&p->io);
  if (err < 0) {
    snd_pcm_ioplug_delete(&p->io);  // closes and frees through PacedClose
    return err;
  }
  *pcmp = p->io.pcm;
  return 0;
}
SND_PCM_PLUGIN_SYMBOL(iqtest_paced)

}  // extern "C"
