// A slider whose change event fires once for every scroll action of the user (key, wheel, drag
// step, page click), also when the position stays where it was, and never for positions set in
// code. QSlider::valueChanged cannot do that: it is silent when the value does not change and it
// also fires for setValue.
#pragma once

#include <QSlider>
#include <functional>

class TTrackBar : public QSlider {
 public:
  using TNotifyEvent = std::function<void(QObject* Sender)>;

  explicit TTrackBar(Qt::Orientation orientation, QWidget* parent = nullptr);

  // The position the user has just moved to. Inside the change event this is already the new
  // position, even though QSlider only commits it to value() after its actionTriggered signal.
  int Position() const { return sliderPosition(); }
  void setPosition(int position) { setValue(position); }

  const TNotifyEvent& OnChange() const { return FOnChange; }
  void setOnChange(TNotifyEvent handler) { FOnChange = std::move(handler); }

 private:
  TNotifyEvent FOnChange;
};
