/*
 * Gives the sync engine a Vfs object for folders where virtual files are off. The inline answers
 * are constants: mode Off, no suffix, no hydration and no pin actions. The class declares no data
 * of its own; item, placeholder and pin-state calls go to the overrides declared further down.
 * createVfsFromPlugin() builds it directly, so this mode depends on no plug-in file.
 */
#pragma once

#include "tarrowlib.h"
#include "vfs.h"

namespace Kiv {

/// Mode 0: no placeholders. Pin states are still kept in the journal, so the settings stay meaningful
/// when virtual files are switched on later.
class VANDRA_TARROW_EXPORT VfsOff : public Vfs {
    Q_OBJECT
public:
    explicit VfsOff(QObject *parent = nullptr);
    ~VfsOff() override;

    Mode mode() const override { return Off; }
    QString fileSuffix() const override { return QString(); }
    // Empty, as is unregisterFolder(): calling either one twice, or without an earlier start,
    // changes nothing.
    void stop() override { }
    void unregisterFolder() override { }
    // False even though setPinState() and pinState() are overridden: a state can be stored without
    // being offered as an action.
    bool showsPinStateActions() const override { return false; }
    bool isHydrating() const override { return false; }

    Result<ConvertToPlaceholderResult, QString> updatePlaceholderMetadata(const VfsFileItem &item,
        const QString &filePath, const QString &replacesFile) override;
    Result<ConvertToPlaceholderResult, QString> markPlaceholderInSync(const QString &filePath,
        const VfsFileItem &item) override;
    bool isPlaceHolderInSync(const QString &filePath) const override;
    Result<void, QString> createPlaceholder(const VfsFileItem &item) override;
    Result<void, QString> createPlaceholders(const QList<VfsFileItem> &items) override;
    Result<void, QString> dehydratePlaceholder(const VfsFileItem &item) override;
    bool needsMetadataUpdate(const VfsFileItem &item) override;
    Result<ConvertToPlaceholderResult, QString> convertToPlaceholder(const QString &filename, const VfsFileItem &item,
        const QString &replacesFile, UpdateMetadataTypes updateType) override;
    bool isDehydratedPlaceholder(const QString &filePath) override;
    bool statTypeVirtualFile(VfsDiscoveryEntry *entry, void *platformData) override;
    bool setPinState(const QString &folderPath, PinState state) override;
    Optional<PinState> pinState(const QString &folderPath) override;
    AvailabilityResult availability(const QString &folderPath, AvailabilityRecursivity recursivity) override;

public slots:
    // The status type carries its namespace because moc records parameter types as text, and
    // string-based connections compare that text.
    void fileStatusChanged(const QString &systemFileName, const Kiv::SyncFileStatus &fileStatus) override;

protected:
    void startImpl(const VfsSetupParams &params) override;
};

} // namespace Kiv
