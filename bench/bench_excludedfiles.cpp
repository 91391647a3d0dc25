#include "excludedfiles.h"

#include "testenv.h"

#include <QTest>

// Classification time by path depth: a status query may name a path with thousands of folders, and
// each doubling of the depth should about double the time.
class BenchExcludedFiles : public QObject {
    Q_OBJECT

private slots:
    void deepPath_data()
    {
        QTest::addColumn<int>("depth");
        for (int depth : {1000, 2000, 4000})
            QTest::addRow("%d folders", depth) << depth;
    }

    void deepPath()
    {
        QFETCH(int, depth);
        Kiv::Test::TestEnv env;
        ExcludedFiles excludes(env.makeDir(QStringLiteral("sync")));
        const QString path = QStringList(depth, QStringLiteral("folder")).join(QLatin1Char('/'))
            + QStringLiteral("/file.txt");
        QBENCHMARK
        {
            excludes.excludeType(path, false);
        }
    }
};

QTEST_GUILESS_MAIN(BenchExcludedFiles)
#include "bench_excludedfiles.moc"
