// A stand-in for a sound card, loaded by alsa-lib from a private configuration, for the tests of
// playback through ALSA on a machine without one:
//   - a control device with no controls ("iqtest_card"): RtAudio counts ALSA's "default" device
//     only when the control device "default" opens, and the stock one is the first card's;
//   - a playback device that takes frames at its rate and discards them ("iqtest_paced"), paced
//     by the clock as a card is by its converter. ALSA's own null device takes everything at
//     once, so a player on it would spin. The tests put ALSA's "file" device in front of it to
//     keep what was played.
#include <alsa/asoundlib.h>
#include <alsa/control_external.h>
#include <alsa/pcm_external.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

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
  return 0;
}

snd_pcm_sframes_t PacedPointer(snd_pcm_ioplug_t* io) {
  auto* p = static_cast<Paced*>(io->private_data);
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

snd_pcm_sframes_t PacedTransfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t*,
                                snd_pcm_uframes_t, snd_pcm_uframes_t size) {
  static_cast<Paced*>(io->private_data)->written += size;
  return static_cast<snd_pcm_sframes_t>(size);
}

int PacedRevents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds,
                 unsigned short* revents) {
  auto* p = static_cast<Paced*>(io->private_data);
  *revents = 0;
  if (nfds > 0 && (pfd[0].revents & POLLIN) != 0) {
    std::uint64_t ticks = 0;
    [[maybe_unused]] const ssize_t n = read(p->timer, &ticks, sizeof ticks);
    *revents = POLLOUT;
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
  (void)conf;
  if (stream != SND_PCM_STREAM_PLAYBACK) return -ENODEV;
  auto* p = new Paced;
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
