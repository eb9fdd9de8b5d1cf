#include "panel/numformat.h"

#include <gtest/gtest.h>

#include <QLocale>
#include <string>

namespace {

// Restores the process-wide default locale that a test changed.
class DefaultLocale : public testing::Test {
 protected:
  void TearDown() override { QLocale::setDefault(saved_); }
  QLocale saved_;
};

struct DelayCase {
  int position;
  const char* text;
};

TEST(DelayText, ShortestGeneralFormInMicroseconds) {
  const QLocale c(QLocale::C);
  // 0.3 and 0.7 have no exact double: more than 15 digits would show 0.29999999999999999.
  const DelayCase cases[] = {{0, "0 us"},        {5, "0.5 us"},  {-5, "-0.5 us"},
                             {1, "0.1 us"},      {3, "0.3 us"},  {7, "0.7 us"},
                             {-200, "-20 us"},   {200, "20 us"}, {123, "12.3 us"},
                             {-123, "-12.3 us"}, {100, "10 us"}, {199, "19.9 us"}};
  for (const auto& c0 : cases) EXPECT_EQ(DelayText(c0.position, c), c0.text) << c0.position;
}

TEST(DelayText, DecimalCommaLocale) {
  const QLocale german(QLocale::German, QLocale::Germany);
  EXPECT_EQ(DelayText(5, german), "0,5 us");
  EXPECT_EQ(DelayText(-123, german), "-12,3 us");
  EXPECT_EQ(DelayText(-200, german), "-20 us");
  EXPECT_EQ(DelayText(0, german), "0 us");
}

TEST_F(DefaultLocale, DelayFollowsTheUsersLocale) {
  QLocale::setDefault(QLocale(QLocale::French, QLocale::France));
  EXPECT_EQ(DelayText(5), "0,5 us");
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  EXPECT_EQ(DelayText(5), "0.5 us");
}

// Every position the slider can take reads back as exactly position / 10, with one separator
// at most and no grouping, in a point and in a comma locale.
TEST(DelayText, WholeSliderRangeReadsBack) {
  for (const QLocale& locale : {QLocale(QLocale::C), QLocale(QLocale::German, QLocale::Germany)}) {
    const QString sep = locale.decimalPoint();
    for (int p = -200; p <= 200; ++p) {
      const QString text = DelayText(p, locale);
      ASSERT_TRUE(text.endsWith(QStringLiteral(" us"))) << text.toStdString();
      QString number = text.chopped(3);
      ASSERT_LE(number.count(sep), 1) << text.toStdString();
      ASSERT_EQ(number.count(QLatin1Char(sep == "." ? ',' : '.')), 0) << text.toStdString();
      ASSERT_FALSE(number.contains(QLatin1Char('e'))) << text.toStdString();
      number.replace(sep, QStringLiteral("."));
      const std::string s = number.toStdString();
      std::size_t used = 0;
      ASSERT_EQ(std::stod(s, &used), p / 10.0) << s;
      ASSERT_EQ(used, s.size()) << s;
      // Shortest form: no trailing zero after a separator, no bare separator.
      if (number.contains(QLatin1Char('.'))) {
        ASSERT_FALSE(number.endsWith(QLatin1Char('0'))) << s;
        ASSERT_FALSE(number.endsWith(QLatin1Char('.'))) << s;
      }
    }
  }
}

TEST_F(DefaultLocale, FrequencyIsAPlainIntegerInAnyLocale) {
  for (const QLocale& locale : {QLocale(QLocale::English, QLocale::UnitedStates),
                                QLocale(QLocale::German, QLocale::Germany)}) {
    QLocale::setDefault(locale);
    EXPECT_EQ(FrequencyText(-24000), "-24000");
    EXPECT_EQ(FrequencyText(24000), "24000");
    EXPECT_EQ(FrequencyText(1000), "1000");
    EXPECT_EQ(FrequencyText(0), "0");
    EXPECT_EQ(FrequencyText(-7), "-7");
  }
}

}  // namespace
