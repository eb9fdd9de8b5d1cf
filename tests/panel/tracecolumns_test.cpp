// The spectrum's values as the plot's pixel columns show them: one range a column, every value in
// a column, a lone peak or dip kept whatever the column it lands on; and the strokes that draw
// the columns, joined from one column to the next.
#include "panel/tracecolumns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace {

// The columns value i is shown in, one column at a time: column c owns the values from n c /
// columns up to n (c + 1) / columns (whole numbers, rounded down), and a column that owns none
// shows the value at its start.
std::vector<std::size_t> ColumnsOf(std::size_t i, std::size_t n, std::size_t columns) {
  std::vector<std::size_t> found;
  for (std::size_t c = 0; c < columns; ++c) {
    const std::size_t from = n * c / columns;
    const std::size_t to = n * (c + 1) / columns;
    if ((i >= from && i < to) || (from == to && i == from)) found.push_back(c);
  }
  return found;
}

struct Case {
  std::size_t n;
  std::size_t columns;
};

const Case kCases[] = {{8192, 1000}, {4096, 1024}, {1024, 1024}, {1000, 1200}, {1000, 1},
                       {7, 3},       {3, 7},       {1, 5},       {16384, 333}};

TEST(TraceColumns, EveryColumnShowsTheLowestAndHighestOfItsValues) {
  for (const Case k : kCases) {
    SCOPED_TRACE(::testing::Message() << k.n << " values on " << k.columns << " columns");
    // A gentle ripple, so that the low and the high of a column differ where it has two values.
    std::vector<double> v(k.n);
    for (std::size_t i = 0; i < k.n; ++i) v[i] = 1e-15 * static_cast<double>((i * 37) % 11 + 1);
    std::vector<ColumnRange> out;
    ColumnRanges(v.data(), v.size(), k.columns, out);
    ASSERT_EQ(out.size(), k.columns);
    std::vector<double> low(k.columns, 1e9), high(k.columns, -1e9);
    for (std::size_t i = 0; i < k.n; ++i) {
      const std::vector<std::size_t> in = ColumnsOf(i, k.n, k.columns);
      ASSERT_FALSE(in.empty()) << "value " << i << " is in no column";
      for (std::size_t c : in) {
        low[c] = std::min(low[c], v[i]);
        high[c] = std::max(high[c], v[i]);
      }
    }
    for (std::size_t c = 0; c < k.columns; ++c) {
      EXPECT_EQ(out[c].low, low[c]) << "column " << c;
      EXPECT_EQ(out[c].high, high[c]) << "column " << c;
    }
  }
}

TEST(TraceColumns, ALonePeakOrDipIsKeptWhereverItFalls) {
  for (const Case k : kCases) {
    for (const std::size_t at : {std::size_t{0}, k.n / 3, k.n / 2, k.n - 1}) {
      SCOPED_TRACE(::testing::Message()
                   << k.n << " values on " << k.columns << " columns, at " << at);
      for (const double spike : {0.5, 1e-20}) {
        std::vector<double> v(k.n, 1e-12);
        v[at] = spike;
        std::vector<ColumnRange> out;
        ColumnRanges(v.data(), v.size(), k.columns, out);
        ASSERT_EQ(out.size(), k.columns);
        std::size_t showing = 0;
        for (const ColumnRange& r : out) {
          const bool shows = spike > 1e-12 ? r.high == spike : r.low == spike;
          showing += shows ? 1 : 0;
          // Nothing else is made up: a column shows the floor or the spike.
          EXPECT_TRUE(r.low == 1e-12 || r.low == spike);
          EXPECT_TRUE(r.high == 1e-12 || r.high == spike);
        }
        EXPECT_EQ(showing, ColumnsOf(at, k.n, k.columns).size());
        EXPECT_GE(showing, 1u);
      }
    }
  }
}

TEST(TraceColumns, NoValuesOrNoColumnsGiveNoRanges) {
  const std::vector<double> some = {0.1, 0.01};
  struct Empty {
    const double* values;
    std::size_t n;
    std::size_t columns;
  };
  for (const Empty e : {Empty{nullptr, 0, 100}, Empty{some.data(), 2, 0}, Empty{nullptr, 0, 0}}) {
    std::vector<ColumnRange> out(3, ColumnRange{1.0f, 2.0f});
    ColumnRanges(e.values, e.n, e.columns, out);
    EXPECT_TRUE(out.empty()) << e.n << " values, " << e.columns << " columns";
  }
}

struct StrokeCase {
  const char* what;
  std::vector<double> high;  // rows, growing downwards
  std::vector<double> low;
};

const StrokeCase kStrokes[] = {
    {"one column", {10.2}, {40.7}},
    {"a flat floor", {300.5, 300.5, 300.5, 300.5}, {300.5, 300.5, 300.5, 300.5}},
    {"a tone one column wide", {300, 300, 5, 300, 300}, {310, 310, 12, 310, 310}},
    {"a step down and up", {20, 21, 200, 201, 19}, {25, 26, 210, 205, 24}},
    {"a column given upside down", {50, 80, 50}, {60, 70, 60}},
    {"noise", {150.1, 170.9, 140.4, 180.2, 155.5, 160.6}, {190.3, 175.0, 199.9, 181.1, 158, 200}},
};

TEST(TraceStrokes, EachColumnHoldsItsRangeAndTouchesItsNeighbours) {
  for (const StrokeCase& k : kStrokes) {
    SCOPED_TRACE(k.what);
    std::vector<RowSpan> out;
    JoinedStrokes(k.high, k.low, out);
    ASSERT_EQ(out.size(), k.high.size());
    for (std::size_t c = 0; c < out.size(); ++c) {
      SCOPED_TRACE(::testing::Message() << "column " << c);
      const double own0 = std::min(k.high[c], k.low[c]);
      const double own1 = std::max(k.high[c], k.low[c]);
      EXPECT_LE(out[c].top, static_cast<int>(std::floor(own0)));
      EXPECT_GE(out[c].bottom, static_cast<int>(std::floor(own1)));
      // It reaches no further than the values of the columns beside it.
      double reach0 = own0, reach1 = own1;
      for (std::size_t d : {c - 1, c + 1}) {
        if (d >= out.size()) continue;
        reach0 = std::min({reach0, k.high[d], k.low[d]});
        reach1 = std::max({reach1, k.high[d], k.low[d]});
      }
      EXPECT_GE(out[c].top, static_cast<int>(std::floor(reach0)));
      EXPECT_LE(out[c].bottom, static_cast<int>(std::floor(reach1)));
      if (c > 0) {
        // No gap between this stroke and the one before.
        EXPECT_LE(out[c].top, out[c - 1].bottom + 1);
        EXPECT_GE(out[c].bottom, out[c - 1].top - 1);
      }
    }
  }
}

TEST(TraceStrokes, AFlatTraceIsOneRowAndNoColumnsNoStrokes) {
  std::vector<RowSpan> out;
  JoinedStrokes(kStrokes[1].high, kStrokes[1].low, out);
  for (const RowSpan& r : out) {
    EXPECT_EQ(r.top, 300);
    EXPECT_EQ(r.bottom, 300);
  }
  out.assign(2, RowSpan{1, 2});
  JoinedStrokes({}, {}, out);
  EXPECT_TRUE(out.empty());
}

}  // namespace
