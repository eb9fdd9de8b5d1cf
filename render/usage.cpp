/*
 * Supplies the complete help text of the command line as one fixed string, built afresh for the
 * caller on each call, with no state, no input and no printing of its own. The text runs from the
 * synopsis through the tone settings, the length and the output to the precise mode, and closes
 * with the exit statuses and the signals. Nothing in it is computed: ranges, defaults, file types
 * and statuses are typed in as words and numbers, so the compiler can't notice when they and the
 * code that enforces them drift apart. A change to an option's limits, default or spelling
 * therefore has to be made here by hand as well.
 */
#include "render/options.h"

namespace iqtone::render {

// Written out rather than laid out by CLI11's formatter: several entries stand for more than one
// option or for none of its own ("-o -", "--f1, --f2" among the precise options, "--level1,
// --level2" together), and the precise section opens with a paragraph, where the formatter
// gives each option one entry under a one-line group heading.
std::string UsageText() {
  // A raw string literal: line breaks, indentation and backslashes reach the user exactly as they
  // stand, and a closing parenthesis directly followed by a double quote would end the text early.
  // It starts right after the opening parenthesis, so no blank line comes first, and it ends with
  // a line break. Descriptions begin after 18 columns; a longer option name puts its description
  // on the next line. Some numbers depend on each other: 48000000000 frames is 1000000 seconds
  // times 48000 frames per second, and 200 delay units of 0.1 us are 20 us, so changing one means
  // recalculating the other.
  return R"(Usage: iqtone-render [OPTIONS] (--seconds S | --frames N) -o FILE

Writes the two-tone I/Q test signal of iqtone into a file: the left channel carries the sines of
the two tones, the right channel their cosines, 16-bit stereo at 48000 frames per second. The
signal starts at phase 0 with empty filters, exactly as the synthesizer produces it. With
--precise it writes the precise mode's signal instead (see below).

Tone settings (defaults are the window's start-up settings):
  --f1 HZ         frequency of tone 1, an integer from -24000 to 24000 (default 1000)
  --a1 PERCENT    amplitude of tone 1, an integer from 0 to 100 (default 100)
  --f2 HZ         frequency of tone 2, an integer from -24000 to 24000 (default 0)
  --a2 PERCENT    amplitude of tone 2, an integer from 0 to 100 (default 0)
  --delay UNITS   time shift of the right channel against the left in steps of 0.1 us, an
                  integer from -200 to 200 (default 0); positive makes the right channel lead

Length (one of them is required):
  --seconds S     length in seconds, from 0 to 1000000, decimals allowed (rounded to the
                  nearest frame)
  --frames N      length in frames, an integer from 0 to 48000000000 (with --precise: up to
                  1000000 seconds at the rate chosen)

Output (required):
  -o FILE, --output FILE
                  a stereo file of the type its extension names: .wav (also without an
                  extension), .flac, .aiff/.aif, .w64, .caf, .ogg/.oga, .opus, .mp3, or
                  .raw/.pcm (the frames alone); 16-bit PCM unless --precise chooses
                  otherwise; a WAV file that passes 4 GiB is written as RF64;
                  it is written under a temporary name beside FILE and renamed when complete,
                  so an existing FILE is replaced only by a finished file
                  (a device or FIFO such as /dev/null is written in place)
  --type T        write this type whatever the name says: wav, flac, aiff, w64, caf, ogg,
                  opus, mp3 or raw
  -o -            raw little-endian stereo frames on standard output, no header (signed
                  16-bit unless --precise chooses otherwise); a reader that stops early
                  (| head -c N) ends the render quietly, status 0

Precise mode: a full turn of 2 pi, 64-bit phases, frequencies exact to 1e-9, and the delay
applied as an exact phase shift, so that images and spurs stay at the quantization floor.
  --precise       use the precise synthesizer; the options below need it
  --rate R        frames per second: 44100, 48000, 88200, 96000, 176400, 192000, 352800 or
                  384000 (default 48000)
  --format F      s16, s24 (packed in 3 bytes), s32 or f32 (IEEE float, -1 to 1) (default
                  s16); a WAV file of more than 16 bits or in float has the extensible header
  --dither D      tpdf (triangular, one step of the integer formats) or none (default none)
  --dither-seed N seed of the dither, an integer from 0 to 4294967295 (default 1); the same
                  seed gives the same file
  --f1, --f2 HZ   decimals allowed, in steps of 0.001 Hz, from -R/2 to R/2
  --level1 DBFS, --level2 DBFS
                  peak level of a tone, from -150 to 0 dBFS in steps of 0.0001 dB, instead of
                  --a1/--a2 (which stay percent of the classic scale: 100 is about -6.2 dBFS)
  --delay-us US   time shift of the right channel, from -1000 to 1000 us in steps of 1 ps
                  (six decimals), instead of --delay; positive makes the right channel lead
  --gain-db DB    gain of the right channel against the left, from -6 to 6 dB in steps of
                  0.0001 dB
  --phase-deg DEG extra phase of the right channel, from -45 to 45 degrees in steps of
                  0.0001 degree; positive puts it further ahead
  --swap          exchange the two channels at the output
  --tone HZ[:DBFS[:DEG]]
                  one tone of a multitone, up to 64 times: frequency above -R/2 and below R/2
                  in steps of 0.001 Hz (the sign is the I/Q direction), peak level from -150
                  to 0 dBFS (default that of --a1 100, about -6.2 dBFS), phase at the first
                  frame from -360 to 360 degrees (default 0); instead of --f1, --f2, --a1,
                  --a2, --level1 and --level2
  --profile FILE  a calibration profile for the rate chosen (from iqtone-calibrate), applied to
                  every tone at its own frequency on top of --gain-db, --phase-deg and the delay
                  Samples beyond full scale are held at full scale, never wrapped; their
                  count is reported on standard error.

  --help          show this text and exit
  --version       show the version and exit

Options may also be written as --name=VALUE. Each option but --tone may be given once.
Exit status: 0 done, 1 the output could not be written or the profile could not be used
(nothing is left behind),
2 bad command line (nothing is written). SIGINT, SIGTERM, SIGHUP and SIGPIPE remove the
unfinished file and end the program by that signal. A progress bar is shown on standard
error when it is a terminal and the render is longer than 2 s.
)";
}

}  // namespace iqtone::render
