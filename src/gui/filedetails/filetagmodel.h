/*
 * Declares a list model that keeps all fetched tags but shows views no more rows than its limit
 * allows. The total and the overflow text let a view tell what the limit hides.
 */
#pragma once

#include "account/account.h"

#include <QAbstractListModel>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

namespace Kiv {

/// The tags of one file (its own tags, then its system tags), fetched with one PROPFIND.
class FileTagModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by FileDetails")
    Q_PROPERTY(
        QString serverRelativePath READ serverRelativePath WRITE setServerRelativePath NOTIFY serverRelativePathChanged)
    Q_PROPERTY(Kiv::AccountPtr account READ account WRITE setAccount NOTIFY accountChanged)
    Q_PROPERTY(int maxTags READ maxTags WRITE setMaxTags NOTIFY maxTagsChanged)
    Q_PROPERTY(int totalTags READ totalTags NOTIFY totalTagsChanged)
    Q_PROPERTY(QString overflowTagsString READ overflowTagsString NOTIFY overflowTagsStringChanged)

public:
    FileTagModel(const QString &serverRelativePath, const AccountPtr &account, QObject *parent = nullptr);

    // The number of rows shown, which maxTags may hold below totalTags().
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;

    QString serverRelativePath() const { return _serverRelativePath; }
    AccountPtr account() const { return _account; }
    int maxTags() const { return _maxTags; }
    // Counts hidden tags too: with 5 tags and a limit of 3 this is 5, while rowCount() is 3.
    int totalTags() const { return _tags.size(); }
    QString overflowTagsString() const { return _overflowTagsString; }

signals:
    void serverRelativePathChanged();
    void accountChanged();
    void maxTagsChanged();
    void totalTagsChanged();
    void overflowTagsStringChanged();

public slots:
    void setServerRelativePath(const QString &serverRelativePath);
    void setAccount(const Kiv::AccountPtr &account);
    void setMaxTags(int maxTags);
    void updateOverflowTagsString();
    // Empties the list and fetches again for the current path and account.
    void resetForNewFile();

private slots:
    void fetchFileTags();
    void processFileTagRequestFinished(const QVariantMap &result);
    void processFileTagRequestFinishedWithError();

private:
    QString _serverRelativePath;
    AccountPtr _account;
    QStringList _tags;
    // Zero or less means no limit.
    int _maxTags = 0;
    QString _overflowTagsString;
};

} // namespace Kiv
