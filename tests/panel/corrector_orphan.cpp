// A stand-in for a bench that dies while its corrector runs: starts iqtone-correct through
// TCorrectorProcess (virtual device argv[2], card argv[3], a profile of no correction at
// 48000 Hz), says "running" on standard output once the corrector has started, then kills itself
// with SIGKILL, so that nothing of its own can stop the child.
#include <signal.h>

#include <QCoreApplication>
#include <QTimer>
#include <cstdio>

#include "panel/correctorprocess.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: corrector_orphan PROGRAM VIRTUAL CARD\n");
    return 2;
  }
  qputenv("IQTONE_CORRECT_PROGRAM", argv[1]);
  QCoreApplication app(argc, argv);
  TCorrectorProcess corrector;
  TCorrectorProcess::Request r;
  r.profile.output = r.profile.input = argv[3];
  r.profile.created = "2027-01-03T12:00:00Z";
  for (double f : {-10000.0, -1000.0, 1000.0, 10000.0}) {
    iqtone::measure::LoopPoint p;
    p.freqHz = f;
    p.imageDbc = -120;
    p.snrDb = 80;
    p.uncertainty = p.appliedUncertainty = 1e-4;
    r.profile.points.push_back(p);
  }
  r.profileName = "flat.json";
  r.virtualName = argv[2];
  r.card = argv[3];
  QObject::connect(&corrector, &TCorrectorProcess::stateChanged, [&] {
    if (corrector.Current().phase != TCorrectorProcess::Phase::kRunning) return;
    std::printf("running %lld\n", static_cast<long long>(corrector.Pid()));
    std::fflush(stdout);
    ::raise(SIGKILL);
  });
  QObject::connect(&corrector, &TCorrectorProcess::ended, [](const QString& line) {
    std::fprintf(stderr, "corrector_orphan: the corrector ended: %s\n", qPrintable(line));
    QCoreApplication::exit(1);
  });
  const QString why = corrector.Start(r);
  if (!why.isEmpty()) {
    std::fprintf(stderr, "corrector_orphan: %s\n", qPrintable(why));
    return 1;
  }
  QTimer::singleShot(15000, [] { QCoreApplication::exit(1); });
  return app.exec();
}
