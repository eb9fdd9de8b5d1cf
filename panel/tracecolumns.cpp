#include "panel/tracecolumns.h"

#include <algorithm>

void ColumnRanges(const float* values, std::size_t n, std::size_t columns,
                  std::vector<ColumnRange>& out) {
  if (n == 0 || columns == 0) {
    out.clear();
    return;
  }
  out.resize(columns);
  for (std::size_t c = 0; c < columns; ++c) {
    const std::size_t a = n * c / columns;
    const std::size_t b = std::min(n, std::max(n * (c + 1) / columns, a + 1));
    const auto [low, high] = std::minmax_element(values + a, values + b);
    out[c] = {*low, *high};
  }
}
