// A trace of thousands of values on a plot a few hundred pixels wide: each pixel column gets the
// lowest and the highest of the values that fall on it, so a tone one bin wide is never lost
// between columns and the path drawn has two points a column however many values there are.
#pragma once

#include <cstddef>
#include <vector>

struct ColumnRange {
  double low;
  double high;
};

// out[c] spans values[n c / columns] up to (not including) values[n (c + 1) / columns], and at
// least the first of them when a column gets none of its own (fewer values than columns): every
// value falls in one column and every column shows one. out is emptied when n or columns is 0.
void ColumnRanges(const double* values, std::size_t n, std::size_t columns,
                  std::vector<ColumnRange>& out);

// A column's stroke, in pixel rows from top to bottom, both drawn.
struct RowSpan {
  int top;
  int bottom;
};

// The rows each column's stroke covers, given the rows (y, growing downwards) of its highest
// value (high) and of its lowest (low): its own range, and halfway to the neighbours', as a line
// from each column's highest value to the next column's lowest would. The trace stays joined
// while drawn as one filled run of rows a column, which costs far less than stroking the lines.
void JoinedStrokes(const std::vector<double>& high, const std::vector<double>& low,
                   std::vector<RowSpan>& out);
