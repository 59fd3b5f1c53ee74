// Points the program's settings and standard folders at a test's own folder,
// so no test reads or writes the user's store.
#pragma once

#include <QSettings>
#include <QStandardPaths>
#include <QString>

inline void useSettingsStoreIn(const QString& folder) {
    QStandardPaths::setTestModeEnabled(true);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder);
}
