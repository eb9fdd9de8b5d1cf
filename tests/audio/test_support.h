// Helpers shared by the engine tests.
#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QEventLoop>
#include <QString>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <vector>

// Delivers every notification posted so far, and those the handling itself posts. The adapter
// hands finished buffers back through a wake-up the event loop watches, so the loop polls too.
inline void Deliver() {
  for (int i = 0; i < 4; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::sendPostedEvents();
  }
}

// A fill handler's stream whose continuity can be checked: 16-bit words counting up by one
// across buffers, so a gap, repeat or reordering of buffers shows in what was written.
struct CountingSource {
  std::uint16_t next = 0;
  int calls = 0;
  std::int32_t lastOffered = -1;  // the Size the last call arrived with
  bool fill(std::uint8_t* buffer, std::int32_t& size) {
    ++calls;
    lastOffered = size;
    for (std::int32_t i = 0; i + 1 < size; i += 2) {
      buffer[i] = static_cast<std::uint8_t>(next & 0xFF);
      buffer[i + 1] = static_cast<std::uint8_t>(next >> 8);
      ++next;
    }
    return true;
  }
};

// Index of the first 16-bit word in the concatenation of bufs that breaks the counting sequence
// starting at first, or -1 when all of it counts up by one.
inline long FirstBreak(const std::vector<QByteArray>& bufs, std::uint16_t first = 0) {
  std::uint16_t expect = first;
  long index = 0;
  for (const QByteArray& b : bufs) {
    for (qsizetype i = 0; i + 1 < b.size(); i += 2, ++index) {
      const auto lo = static_cast<std::uint8_t>(b[i]);
      const auto hi = static_cast<std::uint8_t>(b[i + 1]);
      if (static_cast<std::uint16_t>(lo | (hi << 8)) != expect) return index;
      ++expect;
    }
  }
  return -1;
}

// Readable QString values in failure messages.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
QT_END_NAMESPACE
