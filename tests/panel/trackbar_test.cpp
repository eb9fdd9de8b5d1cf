/*
 * Checks when a slider's change handler runs: once for each key, wheel notch, drag step, click or
 * triggered action, even if the position can't move any further, and not at all for changes made
 * in code. Each test first builds a shown slider through Make, then feeds it input and compares
 * the list of positions the handler saw. Events are delivered synchronously, so the list is up to
 * date as soon as a call returns.
 */
#include "panel/trackbar.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QWheelEvent>
#include <memory>
#include <vector>

#include "slider_geometry.h"

namespace {

// A shown slider that records, for every change event, the position the handler saw.
class TrackBarEvents : public testing::Test {
 protected:
  // Returns void because ASSERT_TRUE can only leave a function that returns nothing. The handler
  // goes in after the range and position, so the set-up itself can't add to seen_.
  void Make(Qt::Orientation orientation, int min, int max, int position) {
    bar_ = std::make_unique<TTrackBar>(orientation);
    if (orientation == Qt::Horizontal)
      bar_->resize(300, 32);
    else
      bar_->resize(32, 200);
    bar_->setRange(min, max);
    bar_->setPosition(position);
    bar_->setPageStep(10);
    bar_->setOnChange([this](QObject* sender) {
      EXPECT_EQ(sender, bar_.get());
      seen_.push_back(bar_->Position());
    });
    bar_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(bar_.get()));
  }

  QRect HandleRect() const { return SliderPart(bar_.get(), QStyle::SC_SliderHandle); }

  // One notch of an ordinary wheel is 120. The pixel delta is left empty, so only the angle tells
  // the slider how far to go.
  void Wheel(int angleDelta) {
    const QPointF pos = QPointF(bar_->rect().center());
    QWheelEvent ev(pos, bar_->mapToGlobal(pos), QPoint(), QPoint(0, angleDelta), Qt::NoButton,
                   Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(bar_.get(), &ev);
  }

  // buttons is what is held after the event: the left button for a press or a drag move, none for
  // the release.
  void Mouse(QEvent::Type type, QPoint pos, Qt::MouseButtons buttons) {
    const QPointF p(pos);
    QMouseEvent ev(type, p, bar_->mapToGlobal(p), Qt::LeftButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(bar_.get(), &ev);
  }

  std::unique_ptr<TTrackBar> bar_;
  // One entry for each run of the handler, repeats included, so its size counts the runs even
  // where the position stayed the same.
  std::vector<int> seen_;
};

TEST_F(TrackBarEvents, PositionsSetInCodeRunNoHandler) {
  Make(Qt::Horizontal, -200, 200, 0);
  bar_->setPosition(5);
  bar_->setPosition(5);
  bar_->setValue(-200);
  // Narrowing the range moves the position from -200 to -10, and even that change has to stay
  // silent.
  bar_->setRange(-10, 10);
  EXPECT_TRUE(seen_.empty());
}

TEST_F(TrackBarEvents, EveryKeyRunsTheHandlerOnceWithTheNewPosition) {
  Make(Qt::Horizontal, -200, 200, 0);
  bar_->setFocus();
  QTest::keyClick(bar_.get(), Qt::Key_Right);
  EXPECT_EQ(seen_, std::vector<int>({1}));
  QTest::keyClick(bar_.get(), Qt::Key_PageUp);
  EXPECT_EQ(seen_, std::vector<int>({1, 11}));
  QTest::keyClick(bar_.get(), Qt::Key_End);
  EXPECT_EQ(seen_, std::vector<int>({1, 11, 200}));
  EXPECT_EQ(bar_->value(), 200);
  // At the end the position stays, and the handler still runs for each key.
  QTest::keyClick(bar_.get(), Qt::Key_Right);
  QTest::keyClick(bar_.get(), Qt::Key_End);
  EXPECT_EQ(seen_, std::vector<int>({1, 11, 200, 200, 200}));
  QTest::keyClick(bar_.get(), Qt::Key_Home);
  QTest::keyClick(bar_.get(), Qt::Key_Left);
  EXPECT_EQ(seen_, std::vector<int>({1, 11, 200, 200, 200, -200, -200}));
  EXPECT_EQ(bar_->value(), -200);
}

TEST_F(TrackBarEvents, WheelRunsTheHandlerOncePerNotchAlsoAtTheEnd) {
  Make(Qt::Horizontal, 0, 100, 50);
  Wheel(120);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_NE(seen_[0], 50);
  EXPECT_EQ(seen_[0], bar_->value());
  bar_->setPosition(bar_->maximum());
  // Which way the wheel raises the position is learnt from the first notch, so the second one
  // surely pushes against the end.
  const int towardMax = seen_[0] > 50 ? 120 : -120;
  Wheel(towardMax);
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[1], bar_->maximum());
}

TEST_F(TrackBarEvents, DraggingTheThumbReportsEachStep) {
  Make(Qt::Horizontal, 0, 100, 0);
  const QPoint start = HandleRect().center();
  Mouse(QEvent::MouseButtonPress, start, Qt::LeftButton);
  EXPECT_TRUE(bar_->isSliderDown());
  Mouse(QEvent::MouseMove, start + QPoint(60, 0), Qt::LeftButton);
  Mouse(QEvent::MouseMove, start + QPoint(120, 0), Qt::LeftButton);
  Mouse(QEvent::MouseButtonRelease, start + QPoint(120, 0), Qt::NoButton);
  // Two moves give two entries: neither the press on the thumb's centre nor the release at the
  // last point may add one.
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_GT(seen_[0], 0);
  EXPECT_GT(seen_[1], seen_[0]);
  EXPECT_EQ(seen_[1], bar_->value());
}

TEST_F(TrackBarEvents, ClickBesideTheThumbRunsTheHandlerOnce) {
  Make(Qt::Horizontal, 0, 100, 0);
  const QPoint farRight(bar_->width() - 5, HandleRect().center().y());
  QTest::mouseClick(bar_.get(), Qt::LeftButton, Qt::NoModifier, farRight);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_GT(seen_[0], 0);
  EXPECT_EQ(seen_[0], bar_->value());
}

TEST_F(TrackBarEvents, TriggeredActionRunsTheHandlerOnce) {
  Make(Qt::Vertical, 0, 100, 100);
  // Already at the maximum of 100, so this step changes nothing but must still be reported, as the
  // first 100 in the list.
  bar_->triggerAction(QAbstractSlider::SliderSingleStepAdd);
  bar_->triggerAction(QAbstractSlider::SliderToMinimum);
  EXPECT_EQ(seen_, std::vector<int>({100, 0}));
}

}  // namespace
