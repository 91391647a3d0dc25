#pragma once

#include "vfs.h"

namespace Kiv {

/// Mode 1: a file whose content is not local is a small placeholder file named like it with the suffix
/// ".vandra" ("report.pdf.vandra"). Opening the placeholder asks the folder to download the file in its
/// next sync; the engine writes the real file and convertToPlaceholder removes the placeholder. Pin
/// states live in the folder's journal.
class VfsSuffix : public Vfs {
    Q_OBJECT
public:
    explicit VfsSuffix(QObject *parent = nullptr);
    ~VfsSuffix() override;

    Mode mode() const override { return WithSuffix; }
    QString fileSuffix() const override;
    void stop() override;
    void unregisterFolder() override;
    bool showsPinStateActions() const override { return true; }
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
    void fileStatusChanged(const QString &systemFileName, const Kiv::SyncFileStatus &fileStatus) override;
    /// The user opened a placeholder (absolute path): emits hydrationRequested with its folder path when
    /// it is a placeholder of this folder. Returns whether it was.
    bool requestHydration(const QString &placeholderPath);

protected:
    void startImpl(const VfsSetupParams &params) override;

private:
    /// Writes the placeholder of item at path, dated like the item.
    Result<void, QString> writePlaceholder(const QString &path, const VfsFileItem &item);
};

} // namespace Kiv
