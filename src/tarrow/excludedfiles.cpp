#include "excludedfiles.h"

#include "filesystem.h"
#include "utility.h"

#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcExcluded, "corvane.tarrow.excludedfiles", QtInfoMsg)

namespace {

QRegularExpression globToRegex(const QString &glob)
{
    // wildcardToRegularExpression of Qt 6.4 lets "*" and "?" stop at "/", which is what the format says.
    QRegularExpression::PatternOptions options = QRegularExpression::NoPatternOption;
    if (Kiv::Utility::fsCasePreserving())
        options |= QRegularExpression::CaseInsensitiveOption;
    return QRegularExpression(QRegularExpression::wildcardToRegularExpression(glob), options);
}

} // namespace

ExcludedFiles::ExcludedFiles(const QString &localPath)
    : _localPath(Kiv::Utility::trailingSlashPath(localPath))
{
    reloadExcludeFiles();
}

ExcludedFiles::~ExcludedFiles() = default;

QString ExcludedFiles::systemExcludeFileResource()
{
    return QStringLiteral(":/vandra_tarrow/sync-exclude.lst");
}

QString ExcludedFiles::folderExcludeFileName()
{
    return QStringLiteral(".sync-exclude.lst");
}

void ExcludedFiles::addExcludeFilePath(const QString &path)
{
    if (path == systemExcludeFileResource() || _excludeFiles.contains(path))
        return;
    _excludeFiles.append(path);
}

QStringList ExcludedFiles::excludeFilePaths() const
{
    return _excludeFiles;
}

void ExcludedFiles::addManualExclude(const QString &pattern)
{
    _manualExcludes.append(pattern);
    Pattern parsed;
    if (parseLine(pattern, &parsed))
        _patterns.append(parsed);
}

void ExcludedFiles::clearManualExcludes()
{
    _manualExcludes.clear();
    reloadExcludeFiles();
}

void ExcludedFiles::setExcludeConflictFiles(bool exclude)
{
    _excludeConflictFiles = exclude;
}

bool ExcludedFiles::parseLine(const QString &rawLine, Pattern *pattern)
{
    QString line = rawLine;
    while (line.endsWith(QLatin1Char('\r')) || line.endsWith(QLatin1Char('\n')))
        line.chop(1);
    if (line.trimmed().isEmpty() || line.startsWith(QLatin1Char('#')) || line == QLatin1String("\\#*#"))
        return false;
    pattern->deletable = line.startsWith(QLatin1Char(']'));
    if (pattern->deletable)
        line.remove(0, 1);
    if (line.startsWith(QLatin1String("\\#")))
        line.remove(0, 1);
    pattern->directoryOnly = line.endsWith(QLatin1Char('/'));
    while (line.endsWith(QLatin1Char('/')))
        line.chop(1);
    if (line.startsWith(QLatin1Char('/'))) {
        line.remove(0, 1);
        pattern->matchesPath = true;
    }
    if (line.isEmpty())
        return false;
    pattern->matchesPath = pattern->matchesPath || line.contains(QLatin1Char('/'));
    pattern->regex = globToRegex(line);
    if (!pattern->regex.isValid()) {
        qCWarning(lcExcluded) << "Ignoring the invalid exclude pattern" << rawLine;
        return false;
    }
    return true;
}

bool ExcludedFiles::readPatternFile(const QString &path, QList<Pattern> *patterns)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcExcluded) << "Cannot read the exclude list" << path << ":" << file.errorString();
        return false;
    }
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        Pattern pattern;
        if (parseLine(line, &pattern))
            patterns->append(pattern);
    }
    return true;
}

bool ExcludedFiles::reloadExcludeFiles()
{
    _folderPatterns.clear();
    QList<Pattern> patterns;
    bool ok = readPatternFile(systemExcludeFileResource(), &patterns);
    for (const QString &path : std::as_const(_excludeFiles)) {
        if (!readPatternFile(path, &patterns))
            ok = false;
    }
    for (const QString &line : std::as_const(_manualExcludes)) {
        Pattern pattern;
        if (parseLine(line, &pattern))
            patterns.append(pattern);
    }
    _patterns = patterns;
    return ok;
}

const QList<ExcludedFiles::Pattern> &ExcludedFiles::folderPatterns(const QString &relativeDir) const
{
    auto it = _folderPatterns.find(relativeDir);
    if (it != _folderPatterns.end())
        return *it;
    QList<Pattern> patterns;
    const QString path = _localPath + (relativeDir.isEmpty() ? QString() : relativeDir + QLatin1Char('/'))
        + folderExcludeFileName();
    if (QFileInfo(path).isFile())
        readPatternFile(path, &patterns);
    return *_folderPatterns.insert(relativeDir, patterns);
}

ExcludedFiles::Type ExcludedFiles::matchList(const QList<Pattern> &patterns, const QString &relativePath,
    const QString &name, bool isDirectory)
{
    Type result = NotExcluded;
    for (const Pattern &pattern : patterns) {
        if (pattern.directoryOnly && !isDirectory)
            continue;
        if (!pattern.regex.match(pattern.matchesPath ? relativePath : name).hasMatch())
            continue;
        if (!pattern.deletable)
            return Excluded;
        result = ExcludedAndDeletable;
    }
    return result;
}

ExcludedFiles::Type ExcludedFiles::matchOne(const QString &relativePath, bool isDirectory, bool folderLists) const
{
    const QString name = relativePath.mid(relativePath.lastIndexOf(QLatin1Char('/')) + 1);
    if (!isDirectory && Kiv::FileSystem::isExcludeFile(name))
        return ClientFile;
    if (_excludeConflictFiles && Kiv::Utility::isConflictFile(name))
        return ConflictFile;

    Type result = matchList(_patterns, relativePath, name, isDirectory);
    if (result == Excluded || !folderLists)
        return result;
    // Lists inside the tree: the one of the root and of every folder above the item.
    int slash = -1;
    do {
        const QString dir = slash < 0 ? QString() : relativePath.left(slash);
        const QString below = relativePath.mid(slash + 1);
        const Type local = matchList(folderPatterns(dir), below, name, isDirectory);
        if (local == Excluded)
            return Excluded;
        if (local == ExcludedAndDeletable)
            result = ExcludedAndDeletable;
        slash = relativePath.indexOf(QLatin1Char('/'), slash + 1);
    } while (slash >= 0);
    return result;
}

ExcludedFiles::Type ExcludedFiles::excludeType(const QString &relativePath, bool isDirectory, bool excludeHidden) const
{
    return classify(relativePath, isDirectory, excludeHidden, true);
}

ExcludedFiles::Type ExcludedFiles::classify(const QString &relativePath, bool isDirectory, bool excludeHidden,
    bool folderLists) const
{
    const QStringList parts = relativePath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return NotExcluded;
    if (excludeHidden) {
        for (const QString &part : parts) {
            if (part.startsWith(QLatin1Char('.')))
                return Hidden;
        }
    }
    // An item below an excluded directory is excluded too, also when the caller does not walk the tree.
    QString prefix;
    for (int i = 0; i < parts.size(); ++i) {
        prefix = i == 0 ? parts.at(0) : prefix + QLatin1Char('/') + parts.at(i);
        const bool last = i == parts.size() - 1;
        const Type type = matchOne(prefix, last ? isDirectory : true, folderLists);
        if (type != NotExcluded)
            return type;
    }
    return NotExcluded;
}

bool ExcludedFiles::isExcluded(const QString &filePath, const QString &basePath, bool excludeHidden) const
{
    const QString base = Kiv::Utility::trailingSlashPath(basePath);
    if (!filePath.startsWith(base))
        return false;
    const QString relative = filePath.mid(base.size());
    if (relative.isEmpty())
        return false;
    // A trailing "/" marks a directory (remote listings give folders so); else the disk tells.
    const bool isDirectory = relative.endsWith(QLatin1Char('/'))
        || Kiv::FileSystem::isDir(Kiv::Utility::noTrailingSlashPath(filePath));
    // The lists inside the tree belong to this object's folder; for another base (a remote listing)
    // only the lists of the whole folder apply.
    return classify(Kiv::Utility::noTrailingSlashPath(relative), isDirectory, excludeHidden, base == _localPath)
        != NotExcluded;
}
