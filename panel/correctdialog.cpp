/*
 * Runs a corrector between another program and the sound card from a small form. The form's
 * direction, virtual device, card and profile become one request in Start(), which corrector_
 * takes over. Its signals come back as log lines and as a state label redrawn from corrector_'s
 * current state. The profile and the device lists are pushed in from outside through SetProfile()
 * and SetDevices(), and can arrive again at any time, also during a run.
 */
#include "panel/correctdialog.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTime>
#include <QVBoxLayout>

namespace {

using Direction = TCorrectorProcess::Direction;
using Phase = TCorrectorProcess::Phase;

constexpr int kLogLines = 500;

QString Frames(std::uint64_t n) { return QString::number(static_cast<qulonglong>(n)); }

}  // namespace

TCorrectDialog::TCorrectDialog(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("CorrectDialog"));
  setWindowTitle(QStringLiteral("Correct another program"));
  direction = new QComboBox(this);
  // The order matters: ShowCards(), Start() and ShowState() take index 0 as transmit and anything
  // else as receive.
  direction->addItem(QStringLiteral("Transmit: the program plays into the virtual output"));
  direction->addItem(QStringLiteral("Receive: the program records from the virtual input"));
  direction->setToolTip(QStringLiteral(
      "Transmit: what the program plays into the virtual device goes corrected to the card's "
      "output. Receive: what the card's input records goes corrected to the virtual device, "
      "which the program records from"));
  virtualName = new QLineEdit(QString::fromLatin1(kDefaultName), this);
  virtualName->setToolTip(QStringLiteral(
      "The device the other program chooses; jack:NAME makes a JACK client of that name"));
  card = new QComboBox(this);
  profileName = new QLabel(this);
  profileName->setTextFormat(Qt::PlainText);
  profileName->setWordWrap(true);
  start = new QPushButton(QStringLiteral("&Start"), this);
  stop = new QPushButton(QStringLiteral("S&top"), this);
  state = new QLabel(this);
  state->setObjectName(QStringLiteral("CorrectorState"));
  state->setTextFormat(Qt::PlainText);
  state->setWordWrap(true);
  log = new QPlainTextEdit(this);
  log->setObjectName(QStringLiteral("CorrectorLog"));
  log->setReadOnly(true);
  // Beyond this many lines the oldest are dropped, so a long run can't grow the log without end.
  log->setMaximumBlockCount(kLogLines);
  log->setMinimumWidth(480);

  auto* form = new QFormLayout;
  form->addRow(QStringLiteral("&Direction:"), direction);
  form->addRow(QStringLiteral("&Virtual device:"), virtualName);
  form->addRow(QStringLiteral("&Card:"), card);
  form->addRow(QStringLiteral("Profile:"), profileName);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(start);
  buttons->addWidget(stop);
  buttons->addStretch(1);
  auto* all = new QVBoxLayout(this);
  all->addLayout(form);
  all->addLayout(buttons);
  all->addWidget(state);
  all->addWidget(log, 1);

  // Connected only after the items are in and card exists: adding the first item changes the index
  // and would call ShowCards() too early.
  connect(direction, &QComboBox::currentIndexChanged, this, &TCorrectDialog::ShowCards);
  connect(start, &QPushButton::clicked, this, &TCorrectDialog::Start);
  connect(stop, &QPushButton::clicked, this, &TCorrectDialog::Stop);
  connect(&corrector_, &TCorrectorProcess::stateChanged, this, &TCorrectDialog::ShowState);
  connect(&corrector_, &TCorrectorProcess::said, this, &TCorrectDialog::Say);
  connect(&corrector_, &TCorrectorProcess::ended, this, &TCorrectDialog::Ended);
  SetProfile(std::nullopt, {}, rate_);
  ShowState();
}

// Shows either the profile's name with the rate or the reason it can't be used, never both. The
// same reason becomes the Start button's tooltip, and an empty one clears it.
void TCorrectDialog::SetProfile(const std::optional<iqtone::measure::CalibrationProfile>& profile,
                                const QString& name, std::int32_t rate) {
  profile_ = profile;
  profileShown_ = name;
  rate_ = rate;
  const QString trouble = ProfileTrouble();
  profileName->setText(trouble.isEmpty() ? QStringLiteral("%1 (%2 Hz)").arg(name).arg(rate)
                                         : trouble);
  // A run keeps the profile it started with; the next Start takes this one.
  if (!corrector_.Busy()) start->setEnabled(trouble.isEmpty());
  start->setToolTip(trouble);
}

void TCorrectDialog::SetDevices(const DeviceList& outputs, const DeviceList& inputs) {
  outputs_ = outputs;
  inputs_ = inputs;
  ShowCards();
}

// Refills the card list for the chosen direction: outputs for transmit, inputs for receive. Each
// row's data is the device name that Start() puts in the request.
void TCorrectDialog::ShowCards() {
  const bool tx = direction->currentIndex() == 0;
  const DeviceList& list = tx ? outputs_ : inputs_;
  // Read before clear(), which takes the rows and their data away.
  const QString kept = card->currentData().toString();
  card->clear();
  // A receive run records some input, so the bench's "None" is its default input here.
  for (const DeviceList::Entry& e : list.entries) {
    if (e.name.isEmpty()) {
      // The unnamed entry gets the word "default" as its data, because an empty string would count
      // as nothing kept further down.
      card->addItem(tx ? e.label : QStringLiteral("System default"), QStringLiteral("default"));
    } else {
      // The suffix goes into the label only; the data stays the bare name, so a missing device can
      // still be found and chosen.
      card->addItem(e.present ? e.label : e.label + QStringLiteral(" (not there)"), e.name);
    }
  }
  if (!tx && (list.entries.isEmpty() || !list.entries.front().name.isEmpty()))
    card->insertItem(0, QStringLiteral("System default"), QStringLiteral("default"));
  // The bench's own choice, unless the user picked another here.
  int at = kept.isEmpty() ? -1 : card->findData(kept);
  // list.current counts entries, not rows, so the row is looked up by its data. Receiving with
  // entries A and B and current 1, the default row put in front moves B to row 2.
  if (at < 0 && list.current >= 0 && list.current < list.entries.size()) {
    const QString chosen = list.entries[list.current].name;
    at = card->findData(chosen.isEmpty() ? QStringLiteral("default") : chosen);
  }
  // With no match the first row is taken. An empty list stays at index -1, which Start() refuses.
  card->setCurrentIndex(std::max(at, 0));
}

// Returns an empty string when the profile can be used at rate_. The profile is written to JSON
// and parsed again, so that ParseProfile() judges it against the rate and supplies the error text.
QString TCorrectDialog::ProfileTrouble() const {
  if (!profile_) {
    return QStringLiteral(
        "No calibration profile is in use: Load\u2026 one of this rate or Calibrate\u2026 the "
        "loop first");
  }
  const iqtone::measure::ProfileReading read =
      iqtone::measure::ParseProfile(iqtone::measure::ProfileToJson(*profile_), rate_);
  return read.profile ? QString() : QString::fromStdString(read.error);
}

// The first check that fails sets why and the later ones are skipped; corrector_ may still refuse
// with a text of its own. Returns true only if none of them objected.
bool TCorrectDialog::Start() {
  QString why = ProfileTrouble();
  const QString name = virtualName->text().trimmed();
  if (why.isEmpty() && name.isEmpty())
    why = QStringLiteral("Give the virtual device a name: the other program chooses it by it");
  if (why.isEmpty() && card->currentIndex() < 0)
    why = QStringLiteral("Choose the card the corrected stream goes to or comes from");
  if (why.isEmpty()) {
    TCorrectorProcess::Request r;
    // profile_ holds a value here, since ProfileTrouble() gives a reason when it is empty.
    r.profile = *profile_;
    r.profileName = profileShown_;
    r.direction = direction->currentIndex() == 0 ? Direction::kTransmit : Direction::kReceive;
    r.virtualName = name;
    r.card = card->currentData().toString();
    // Cleared only once the checks have passed, so a refused start keeps the last run's log, and
    // before the start, so that lines said during it stay.
    log->clear();
    why = corrector_.Start(r);
  }
  // Set before ShowState(), which adds it to "Stopped"; a successful start empties it.
  why_ = why;
  if (!why.isEmpty()) {
    Say(why);
    ShowState();
    return false;
  }
  return true;
}

void TCorrectDialog::Stop() { corrector_.Stop(); }

void TCorrectDialog::Say(const QString& line) {
  log->appendPlainText(QTime::currentTime().toString(QStringLiteral("HH:mm:ss  ")) + line);
}

// An empty line means there is no reason to give: why_ is cleared and the label reads just
// "Stopped".
void TCorrectDialog::Ended(const QString& line) {
  why_ = line;
  if (!line.isEmpty()) Say(line);
  ShowState();
}

// Builds everything anew from corrector_, so it can be called at any time. The form is locked
// while busy, which keeps the direction read below the one the run was started with.
void TCorrectDialog::ShowState() {
  const TCorrectorProcess::State& s = corrector_.Current();
  const bool busy = corrector_.Busy();
  direction->setEnabled(!busy);
  virtualName->setEnabled(!busy);
  card->setEnabled(!busy);
  start->setEnabled(!busy && ProfileTrouble().isEmpty());
  // Disabled once stopping has begun, so a stop isn't asked for twice.
  stop->setEnabled(busy && s.phase != Phase::kStopping);
  QString text;
  switch (s.phase) {
    case Phase::kIdle:
      text = QStringLiteral("Stopped");
      break;
    case Phase::kStarting:
      text = QStringLiteral("Starting\u2026");
      break;
    case Phase::kStopping:
      text = QStringLiteral("Stopping\u2026");
      break;
    case Phase::kRunning:
    case Phase::kWaiting: {
      const bool tx = direction->currentIndex() == 0;
      text =
          s.phase == Phase::kRunning
              ? QStringLiteral("Running: programs %1 %2")
                    .arg(tx ? QStringLiteral("play into") : QStringLiteral("record from"), s.device)
              : QStringLiteral("Waiting for the device or the server to come back");
      // Left out until there is a figure; shown in whole milliseconds, 12.4 as "12 ms".
      if (s.latencyMs)
        text += QStringLiteral("\nLatency added: %1 ms").arg(*s.latencyMs, 0, 'f', 0);
      text += QStringLiteral(
                  "\nFrames lost or repeated: %1 on the way in; %2 dropped, %3 of "
                  "silence played on the way out")
                  .arg(Frames(s.lostOrRepeated), Frames(s.dropped), Frames(s.silence));
      // The sign is always written: 12.3 shows as "+12", -3.6 as "-4".
      text += s.driftPpm ? QStringLiteral("\nClock drift followed: %1 ppm")
                               .arg(QString::asprintf("%+.0f", *s.driftPpm))
                         : QStringLiteral("\nClock drift: known after 20 s");
      break;
    }
  }
  // Only when idle, so that an earlier run's reason doesn't trail behind "Starting".
  if (s.phase == Phase::kIdle && !why_.isEmpty()) text += QStringLiteral(": ") + why_;
  state->setText(text);
}
