// The SCPI language alone, on a small instrument made here: the grammar (forms, case, optional
// nodes, suffixes, units, MIN/MAX/DEF, strings, booleans, paths) and every error path.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "remote/scpi/params.h"
#include "remote/scpi/session.h"
#include "tests/remote/scpi_test_instrument.h"

namespace iqtone::scpi {
namespace {

// Runs each line and returns the answers and then every queued error code.
struct Outcome {
  // What the session handed out over all the lines, as raw text: answers within one message are
  // joined by semicolons and each answering message ends in a newline.
  std::string output;
  // Oldest first, in the order the queue gives them up.
  std::vector<int> errors;
};

// Each call opens a session of its own, so header path and error queue start fresh, while values
// set on b stay there for the caller to look at. A waiting command is resumed until it is done
// before the next line goes in, so one that never finished would hang the test here.
Outcome Send(Bench& b, std::initializer_list<std::string> lines) {
  Session s(b.tree);
  Outcome r;
  for (const std::string& line : lines) {
    s.Run(line);
    while (s.Waiting()) s.Resume();
  }
  r.output = s.TakeOutput();
  // The count is asked first because Next on an empty queue still answers, with 0,"No error", and
  // that would end up in the list as a code 0.
  while (s.Errors().Count() > 0) {
    // An entry reads like -113,"Undefined header;FOO". std::stoi stops at the comma, which leaves
    // -113.
    const std::string e = s.Errors().Next();
    r.errors.push_back(std::stoi(e));
  }
  return r;
}

// One command line, the name under which the bench keeps the setting, and the text expected there.
// The value is compared as text after units are applied: 1.9 KHZ has to arrive as 1900, and 2500NS
// as 2.5e-06.
struct SetCase {
  const char* line;
  const char* key;
  const char* value;
};

TEST(ScpiGrammar, SettingsReachTheirValueInEveryForm) {
  const SetCase cases[] = {
      {"TONE1:FREQ 700", "freq1", "700"},
      {"tone1:frequency 700", "freq1", "700"},
      {"SOURce:TONE2:FREQuency -1900", "freq2", "-1900"},
      {":sour:tone2:freq 1.9 KHZ", "freq2", "1900"},
      {"TONE2:FREQ 1.9khz", "freq2", "1900"},
      {"TONE:FREQ 2.5e3 Hz", "freq1", "2500"},
      {"TONE1:FREQ 0.0015 MHZ", "freq1", "1500"},
      {"TONE1:FREQ +12E+02", "freq1", "1200"},
      {"TONE1:FREQ #H3E8", "freq1", "1000"},
      {"TONE1:FREQ MAX", "freq1", "24000"},
      {"TONE1:FREQ minimum", "freq1", "-24000"},
      {"TONE1:FREQ DEF", "freq1", "1000"},
      {"TONE1:LEV -7", "level1", "-7"},
      {"TONE1:LEV -7 DB", "level1", "-7"},
      {"TONE1:LEV -7DBFS", "level1", "-7"},
      {"CORR:DEL 2.5 US", "delay1", "2.5e-06"},
      {"CORR:DEL 2500NS", "delay1", "2.5e-06"},
      {"CORR:DEL -0.5 ms", "delay1", "-0.0005"},
      {"CORR:DEL 1e-4", "delay1", "0.0001"},
      {"CORR:PHAS 2 DEG", "phase1", "2"},
      {"TONE2 ON", "state2", "1"},
      {"TONE2:STAT OFF", "state2", "0"},
      {"SOUR:TONE2:STATE 1", "state2", "1"},
      {"TONE1 0", "state1", "0"},
      {"FORM s24", "format", "S24"},
      {"FORMAT F32", "format", "F32"},
      {"OUTP:DEV \"alsa_output.usb\"", "device", "alsa_output.usb"},
      {"OUTP:DEV 'say \"\"hi\"\"'", "device", "say \"\"hi\"\""},
      {"OUTP:DEV \"a;b,c\"", "device", "a;b,c"},
      {"OUTP:DEV \"it\"\"s\"", "device", "it\"s"},
      {"  TONE1:FREQ\t700  ", "freq1", "700"},
      {"TONE1:FREQ 700\r", "freq1", "700"},
  };
  for (const SetCase& c : cases) {
    SCOPED_TRACE(c.line);
    // A new bench for each case, so a value left by an earlier line cannot make a later one pass.
    Bench b;
    const Outcome r = Send(b, {c.line});
    // Comparing with an empty list, rather than checking a count, makes a failure print the codes
    // that were queued.
    EXPECT_EQ(r.errors, std::vector<int>{});
    // If the setting never arrived, the lookup yields an empty string and the comparison fails.
    EXPECT_EQ(b.set[c.key], c.value);
    EXPECT_EQ(r.output, "");
  }
}

// The lines run one after another in a single session, and output is everything they answered
// together. A message without a query adds nothing, not even an empty line.
struct QueryCase {
  std::vector<std::string> lines;
  const char* output;
};

TEST(ScpiGrammar, QueriesAnswerOneLinePerMessage) {
  const QueryCase cases[] = {
      {{"*IDN?"}, "iqtone,iqtone,0,9.9.9\n"},
      {{"*idn?"}, "iqtone,iqtone,0,9.9.9\n"},
      {{"TONE1:FREQ 700;FREQ?"}, "700\n"},  // the path carries on after a semicolon
      {{"TONE1:FREQ 700;LEV -7;:TONE1:LEV?;FREQ?"}, "-7;700\n"},
      {{"TONE1:FREQ 700;TONE2:FREQ 1900;:TONE2:FREQ?"}, "1900\n"},
      {{"TONE2:FREQ 5", "SOUR:TONE2:FREQ?", "TONE2:FREQ?"}, "5\n5\n"},
      {{"*OPC?;*IDN?"}, "1;iqtone,iqtone,0,9.9.9\n"},
      {{"SYST:ERR?"}, "0,\"No error\"\n"},
      {{"SYSTEM:ERROR:NEXT?"}, "0,\"No error\"\n"},
      {{"FOO", "SYST:ERR:COUN?;:SYST:ERR?;:SYST:ERR?"},
       "1;-113,\"Undefined header;FOO\";0,\"No error\"\n"},
      {{"OUTP:DEV \"x\"\"y\"", "OUTP:DEV?"}, "\"x\"\"y\"\n"},
      {{"MEAS:PEAK?"}, "-6.02\n"},
      {{"*RST;*CLS;*WAI;*OPC", ""}, ""},
      {{"TONE1:FREQ 1;"}, ""},
  };
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.lines.front());
    Bench b;
    // The session is used directly instead of through Send, since some cases read the error queue
    // with SYST:ERR? and the answer text is all that counts. Nothing is resumed: the bench is not
    // told to wait, so each Run has to finish by itself.
    Session s(b.tree);
    for (const std::string& line : c.lines) s.Run(line);
    EXPECT_EQ(s.TakeOutput(), c.output);
  }
}

struct ErrorCase {
  // A std::string, not a C string as in SetCase, because one case holds a NUL byte and is built
  // with an explicit length.
  std::string line;
  // The complete list in order, so a follow-up error caused by the first one fails the case too.
  std::vector<int> errors;
};

TEST(ScpiErrors, EveryMalformedCommandQueuesItsError) {
  const ErrorCase cases[] = {
      {"FOO 1", {kUndefinedHeader}},
      {"TONE1:FREQU 700", {kUndefinedHeader}},  // neither the short nor the long form
      {"TONE1:FRE 700", {kUndefinedHeader}},
      {"*RST?", {kUndefinedHeader}},        // no query form
      {"MEAS:PEAK", {kUndefinedHeader}},    // no setting form
      {"FORM?", {kUndefinedHeader}},        // no query form
      {"CORR1:DEL 0", {kUndefinedHeader}},  // no suffix there
      {"TONE3:FREQ 1", {kHeaderSuffixOutOfRange}},
      {"TONE0:FREQ 1", {kHeaderSuffixOutOfRange}},
      {"TONE99999999999:FREQ 1", {kHeaderSuffixOutOfRange}},
      {"TONE1:FREQ", {kMissingParameter}},
      {"TONE1:FREQ 1,2", {kParameterNotAllowed}},
      {"*IDN? 1", {kParameterNotAllowed}},
      {"TONE1:FREQ 1e9", {kDataOutOfRange}},
      {"TONE1:FREQ 1e999", {kDataOutOfRange}},  // infinite once read
      {"TONE1:FREQ -1e999", {kDataOutOfRange}},
      {"TONE1:FREQ 99999999999999999999999999999999999999999", {kDataOutOfRange}},
      {"TONE1:FREQ 24.1 KHZ", {kDataOutOfRange}},
      {"TONE1:FREQ NAN", {kIllegalParameterValue}},
      {"TONE1:FREQ INF", {kIllegalParameterValue}},
      {"TONE1:FREQ nan", {kIllegalParameterValue}},
      {"TONE1:FREQ LOUD", {kDataTypeError}},
      {"TONE1:FREQ \"700\"", {kDataTypeError}},
      {"TONE1:FREQ 700 US", {kInvalidSuffix}},  // a time for a frequency
      {"TONE1:FREQ 700 PARSEC", {kInvalidSuffix}},
      {"CORR:DEL 2 HZ", {kInvalidSuffix}},
      {"TONE1:LEV -7 DEG", {kInvalidSuffix}},
      {"TONE1:FREQ 1E", {kInvalidSuffix}},
      {"TONE2 MAYBE", {kIllegalParameterValue}},
      {"TONE2 \"ON\"", {kDataTypeError}},
      {"TONE2 1 HZ", {kDataTypeError}},
      {"FORM S8", {kIllegalParameterValue}},
      {"FORM 16", {kDataTypeError}},
      {"OUTP:DEV alsa", {kDataTypeError}},
      {"OUTP:DEV \"unterminated", {kStringDataError}},
      {"TONE1:FREQ 1,", {kSyntaxError}},
      {"TONE1:FREQ ,1", {kSyntaxError}},
      {"TONE1:FREQ=700", {kSyntaxError}},
      {"TONE1::FREQ 700", {kSyntaxError}},
      {"TONE1:", {kSyntaxError}},
      {":", {kSyntaxError}},
      {"*", {kSyntaxError}},
      {"?", {kSyntaxError}},
      {"TONE1:FREQ 1 2", {kSyntaxError}},
      {"TONE1:FREQ .", {kSyntaxError}},
      {"TONE1:FREQ #X12", {kSyntaxError}},
      {";TONE1:FREQ 1", {kSyntaxError}},
      {"*IDN?;;TONE1:FREQ 1", {kSyntaxError}},
      {std::string("TONE1:FREQ \x01\x02", 13), {kInvalidCharacter}},
      {std::string("\xff\xfe\x00garbage", 10), {kInvalidCharacter}},
      {"TONE1:FREQ \xc3\xa9", {kInvalidCharacter}},
      // An execution error leaves the rest of the message to run; a command error ends it.
      {"TONE1:FREQ 1e9;TONE1:FREQ NAN", {kDataOutOfRange, kIllegalParameterValue}},
      {"FOO;TONE1:FREQ 1e9", {kUndefinedHeader}},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.line);
    Bench b;
    const Outcome r = Send(b, {c.line});
    EXPECT_EQ(r.errors, c.errors);
    // Asks with count because the index operator would create the key. It also covers lines whose
    // number is fine but whose rest is not, such as "TONE1:FREQ 1 2": the 1 must not be applied
    // before the whole command is accepted.
    EXPECT_EQ(b.set.count("freq1"), 0u) << "a refused command changed nothing";
  }
}

// Errors stay queued from one Run to the next until they are read. The detail after the semicolon
// is the header alone for the value out of range, without its parameter.
TEST(ScpiErrors, ErrorsComeOutOldestFirstWithTheirStandardTexts) {
  Bench b;
  Session s(b.tree);
  s.Run("FOO");
  s.Run("TONE1:FREQ 1e9");
  // The leading colon sends each further query back to the root of the tree. The third finds the
  // queue empty and answers code 0.
  s.Run("SYST:ERR?;:SYST:ERR?;:SYST:ERR?");
  EXPECT_EQ(s.TakeOutput(),
            "-113,\"Undefined header;FOO\";-222,\"Data out of range;TONE1:FREQ\";0,\"No "
            "error\"\n");
  // Each of these codes needs a text of its own, 0 included, and must not fall through to the
  // general one.
  for (int code :
       {0, -100, -102, -104, -108, -109, -113, -114, -131, -222, -224, -230, -350, -363}) {
    EXPECT_NE(ErrorText(code), "Unknown error") << code;
  }
  EXPECT_EQ(ErrorText(-230), "Data corrupt or stale");
  EXPECT_EQ(ErrorText(-363), "Input buffer overrun");
}

TEST(ScpiErrors, AFullQueueEndsInOverflowAndClsEmptiesIt) {
  Bench b;
  Session s(b.tree);
  // The 30 errors have to exceed kCapacity, or the queue would not overflow.
  for (int i = 0; i < 30; ++i) s.Run("FOO");
  EXPECT_EQ(s.Errors().Count(), ErrorQueue::kCapacity);
  // The last place is given to the overflow entry, so only the first kCapacity - 1 errors survive
  // as they were queued.
  for (std::size_t i = 0; i + 1 < ErrorQueue::kCapacity; ++i) {
    EXPECT_EQ(std::stoi(s.Errors().Next()), kUndefinedHeader);
  }
  EXPECT_EQ(s.Errors().Next(), "-350,\"Queue overflow\"");
  EXPECT_EQ(s.Errors().Next(), "0,\"No error\"");
  // The reads above emptied the queue, so it needs a new error for *CLS to have something to
  // clear.
  s.Run("FOO;");
  s.Run("*CLS");
  EXPECT_EQ(s.Errors().Count(), 0u);
}

TEST(ScpiErrors, DetailsAreShortAndPrintable) {
  Bench b;
  Session s(b.tree);
  // An overlong header with a control character at its end: neither its length nor that byte may
  // get into the error text.
  s.Run(std::string(70000, 'A') + "\x01");
  const std::string e = s.Errors().Next();
  EXPECT_LT(e.size(), 80u);
  // Both bounds are needed whatever the sign of char: a byte above 0x7f fails the first where char
  // is signed and the second where it is not. It is printed as a number, since the character
  // itself may not be printable.
  for (char c : e) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << int(c);
}

TEST(ScpiSession, AWaitingCommandHoldsTheRestOfItsMessage) {
  Bench b;
  // The measurement stays unfinished through Run and two calls of Resume, and the third completes
  // it. Only then may the setting behind it run, or it would change the instrument under a
  // measurement still going on. The answers then come out together as one line, -6.02;5.
  b.waitsLeft = 3;
  Session s(b.tree);
  s.Run("MEAS:PEAK?;:TONE1:FREQ 5;FREQ?");
  EXPECT_TRUE(s.Waiting());
  EXPECT_EQ(b.set.count("freq1"), 0u);
  EXPECT_EQ(s.TakeOutput(), "");
  s.Resume();
  s.Resume();
  EXPECT_TRUE(s.Waiting());
  s.Resume();
  EXPECT_FALSE(s.Waiting());
  EXPECT_EQ(s.TakeOutput(), "-6.02;5\n");
}

// A long message gives others a turn once it has run its slice, and goes on where it stopped:
// nothing is run twice or left out.
TEST(ScpiSession, ALongMessageYieldsAfterItsSlice) {
  Bench b;
  int calls = 0;
  // Each call keeps the processor busy for 2 ms, twice the slice set below, so a single SLOW is
  // enough to use up a turn. The steady clock keeps the wait independent of changes to the system
  // time.
  b.tree.Add("SLOW", {[&calls](Call&) {
               ++calls;
               const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
               while (std::chrono::steady_clock::now() < until) {
               }
             }},
             {});
  Session s(b.tree);
  s.SetSlice(std::chrono::milliseconds(1));
  s.Run("SLOW;SLOW;SLOW;:TONE1:FREQ 7;FREQ?");
  // Run itself is the first turn. With one SLOW in each, the three need at least three turns; the
  // setting and query at the end may share the last or take more, so the check below sets only a
  // lower limit.
  int turns = 1;
  EXPECT_EQ(calls, 1);
  // The limit of 100 turns lets a session that never finishes fail the next check instead of
  // hanging the test.
  while (s.Waiting() && turns < 100) {
    s.Resume();
    ++turns;
  }
  EXPECT_FALSE(s.Waiting());
  EXPECT_EQ(calls, 3);
  EXPECT_GE(turns, 3);
  EXPECT_EQ(s.TakeOutput(), "7\n");
  EXPECT_EQ(s.Errors().Count(), 0u);
}

TEST(ScpiSession, ResetRunsTheInstrumentsReset) {
  Bench b;
  // One reset from the first message and two from the second, in either case of letters, make
  // three. The count is kept by the bench and so outlives the session inside Send.
  Send(b, {"*RST", "*rst;*RST"});
  EXPECT_EQ(b.resets, 3);
}

}  // namespace
}  // namespace iqtone::scpi
