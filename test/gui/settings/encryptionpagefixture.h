#pragma once

// The account page's encryption section without a connection check: an account state the test sets,
// credentials that count as fetched, and the section's message bar and its actions.

#include "accounts/accountstate.h"
#include "creds/httpcredentialsgui.h"
#include "fetchedcredentials.h"
#include "pinnedaccountstate.h"
#include "settings/accountsettings.h"
#include "settings/messagebar.h"

#include <QToolButton>
#include <QAction>
#include <QTest>

namespace Kiv::Test {

inline MessageBar *bar(AccountSettings &page)
{
    return page.findChild<MessageBar *>(QStringLiteral("encryptionMessage"));
}

/// The ids of the bar's actions, in their order.
inline QStringList actionIds(MessageBar *bar)
{
    QStringList ids;
    for (QAction *action : bar->actions())
        ids.append(action->objectName());
    return ids;
}

/// Clicks the button of the bar's action with that id.
inline void trigger(MessageBar *bar, const QString &id)
{
    for (QAction *action : bar->actions()) {
        if (action->objectName() == id) {
            bar->buttonForAction(action)->click();
            return;
        }
    }
    QFAIL(qPrintable(QStringLiteral("no action ") + id));
}

} // namespace Kiv::Test
