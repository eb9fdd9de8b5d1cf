// The engine delivers device notifications as posted events: every test binary needs an
// application object for them, created before any test runs.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <cstdio>
#include <cstdlib>

namespace {

// A PipeWire server under load may miss a cycle of its graph: that cycle's sound is lost and no
// client is told, so a sound test fails for the server's sake, not ours. The server's log notes
// each one; a failed test shows those noted since the server started.
class ServerTroubleReport : public testing::EmptyTestEventListener {
  void OnTestEnd(const testing::TestInfo& test) override {
    const char* dir = std::getenv("IQTONE_TEST_SERVER_DIR");
    if (!test.result()->Failed() || dir == nullptr) return;
    const QString path = QString::fromLocal8Bit(dir) + QStringLiteral("/pipewire.log");
    QFile log(path);
    if (!log.open(QIODevice::ReadOnly)) return;
    int missed = 0;
    while (!log.atEnd()) {
      const QByteArray line = log.readLine();
      if (!line.contains("client too slow")) continue;
      if (++missed <= 10) std::fprintf(stderr, "  %s", line.constData());
    }
    if (missed > 0) {
      std::fprintf(stderr, "the PipeWire server missed %d graph cycles since it started (%s)\n",
                   missed, qPrintable(path));
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new ServerTroubleReport);
  return RUN_ALL_TESTS();
}
