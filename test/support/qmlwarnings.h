#pragma once

#include <QRegularExpression>
#include <QTest>

namespace Kiv::Test {

/// Makes the running test function fail on any warning the QML engine prints about a file, a type
/// or a binding ("qrc:/…/X.qml:12: Unable to assign …", "QML Image: …"). Call it from init().
inline void failOnQmlWarnings()
{
    QTest::failOnWarning(QRegularExpression(QStringLiteral("qrc:|\\.qml|QML|qml")));
}

} // namespace Kiv::Test
