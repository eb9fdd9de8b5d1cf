/*
 * Boils a trace down to one vertical stroke per pixel column: ColumnRanges finds each column's
 * extremes, and JoinedStrokes, given those as rows, stretches each stroke to meet its neighbours.
 */
#include "panel/tracecolumns.h"

#include <algorithm>
#include <cmath>

void ColumnRanges(const double* values, std::size_t n, std::size_t columns,
                  std::vector<ColumnRange>& out) {
  if (n == 0 || columns == 0) {
    out.clear();
    return;
  }
  out.resize(columns);
  for (std::size_t c = 0; c < columns; ++c) {
    const std::size_t a = n * c / columns;
    // The a + 1 keeps a slice from being empty: 2 values over 4 columns put value 0 in columns 0
    // and 1, value 1 in columns 2 and 3.
    const std::size_t b = std::min(n, std::max(n * (c + 1) / columns, a + 1));
    const auto [low, high] = std::minmax_element(values + a, values + b);
    out[c] = {*low, *high};
  }
}

void JoinedStrokes(const std::vector<double>& high, const std::vector<double>& low,
                   std::vector<RowSpan>& out) {
  const std::size_t n = std::min(high.size(), low.size());
  out.resize(n);
  for (std::size_t c = 0; c < n; ++c) {
    double top = std::min(high[c], low[c]);
    double bottom = std::max(high[c], low[c]);
    // The line from this column's high to the next one's low is half in each column.
    if (c + 1 < n) {
      const double half = (high[c] + low[c + 1]) / 2;
      top = std::min(top, half);
      bottom = std::max(bottom, half);
    }
    if (c > 0) {
      // Column c - 1 used this same midpoint, so both strokes include its row: high 10 and low 41
      // meet at row 25.
      const double half = (high[c - 1] + low[c]) / 2;
      top = std::min(top, half);
      bottom = std::max(bottom, half);
    }
    out[c] = {static_cast<int>(std::floor(top)), static_cast<int>(std::floor(bottom))};
  }
}
