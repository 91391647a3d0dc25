#include "excludedfiles.h"

#include "filesystem.h"
#include "utility.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLoggingCategory>
#include <QMutex>
#include <QPair>

#include <algorithm>

#include <sys/stat.h>

Q_LOGGING_CATEGORY(lcExcluded, "corvane.tarrow.excludedfiles", QtInfoMsg)

namespace {

/// Every folder reads the same lists: their expressions are compiled once for the program and shared
/// (a copy of a QRegularExpression shares its compiled form). The cache starts over when it is full,
/// since lists inside synced trees may hold any patterns.
QRegularExpression sharedRegex(const QString &pattern, QRegularExpression::PatternOptions options, bool optimize)
{
    static QMutex mutex;
    static QHash<QPair<QString, int>, QRegularExpression> cache;
    constexpr qsizetype maxCached = 4096;
    const QPair<QString, int> key(pattern, static_cast<int>(options) | (optimize ? 1 << 30 : 0));
    {
        QMutexLocker lock(&mutex);
        const auto it = cache.constFind(key);
        if (it != cache.constEnd())
            return *it;
    }
    QRegularExpression regex(pattern, options);
    if (optimize)
        regex.optimize();
    QMutexLocker lock(&mutex);
    if (cache.size() >= maxCached)
        cache.clear();
    cache.insert(key, regex);
    return regex;
}

char16_t asciiLower(char16_t c)
{
    return c >= u'A' && c <= u'Z' ? char16_t(c + (u'a' - u'A')) : c;
}

QRegularExpression globToRegex(const QString &glob, bool ignoreCase)
{
    // wildcardToRegularExpression of Qt 6.4 lets "*" and "?" stop at "/", which is what the format says.
    QRegularExpression::PatternOptions options = QRegularExpression::NoPatternOption;
    if (ignoreCase)
        options |= QRegularExpression::CaseInsensitiveOption;
    return sharedRegex(QRegularExpression::wildcardToRegularExpression(glob), options, false);
}

/// Whether the expression of a glob is valid without compiling it: the conversion escapes every special
/// character but the sets, and the expression needs well-formed UTF-16. Compiling an expression also
/// translates it to machine code, which a list of patterns that are only read at start does not need yet.
bool convertsToValidRegex(QStringView glob)
{
    for (const QChar c : glob) {
        if (c == QLatin1Char('[') || c.isSurrogate())
            return false;
    }
    return true;
}

/// What identifies one version of a list file: a changed file differs in one of these. Empty when the
/// file cannot be trusted to be unchanged: it is missing, or written so recently that a rewrite of
/// the same size could still share its time stamp.
QByteArray listFileStamp(const QString &path)
{
    if (path.startsWith(QLatin1Char(':')))
        return QByteArrayLiteral("resource");
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return QByteArray();
    constexpr qint64 settledMs = 2000;
    const qint64 changedMs = qMax<qint64>(st.st_mtim.tv_sec, st.st_ctim.tv_sec) * 1000;
    if (changedMs > QDateTime::currentMSecsSinceEpoch() - settledMs)
        return QByteArray();
    const qint64 fields[] = {static_cast<qint64>(st.st_dev), static_cast<qint64>(st.st_ino),
        static_cast<qint64>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
    return QByteArray(reinterpret_cast<const char *>(fields), sizeof fields);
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
    const bool ignoreCase = Kiv::Utility::fsCasePreserving();
    if (ignoreCase != _manualIgnoreCase) {
        // Parsed with another case rule: reloadExcludeFiles parses them all again.
        _manualExcludes.append(pattern);
        reloadExcludeFiles();
        return;
    }
    _manualExcludes.append(pattern);
    Pattern parsed;
    if (parseLine(pattern, &parsed, ignoreCase)) {
        _manualPatterns.append(parsed);
        _patterns.append(parsed);
        patternsChanged();
    }
}

void ExcludedFiles::clearManualExcludes()
{
    _manualExcludes.clear();
    _manualPatterns.clear();
    reloadExcludeFiles();
}

void ExcludedFiles::setExcludeConflictFiles(bool exclude)
{
    if (_excludeConflictFiles == exclude)
        return;
    _excludeConflictFiles = exclude;
    _verdicts.clear();
}

void ExcludedFiles::patternsChanged()
{
    _combined = PatternSet();
    _combinedValid = false;
    _verdicts.clear();
}

const ExcludedFiles::PatternSet &ExcludedFiles::combined() const
{
    if (!_combinedValid) {
        _combined = combine(_patterns);
        _combinedValid = true;
    }
    return _combined;
}

bool ExcludedFiles::PatternSet::isEmpty() const
{
    for (const auto &byPath : present) {
        for (const auto &byKind : byPath) {
            if (byKind[0] || byKind[1])
                return false;
        }
    }
    return true;
}

ExcludedFiles::PatternSet ExcludedFiles::combine(const QList<Pattern> &patterns)
{
    QStringList sources[2][2][2];
    for (const Pattern &pattern : patterns) {
        // Lists of different case rules share one expression: each pattern carries its own rule.
        const bool ignoreCase = pattern.regex.patternOptions().testFlag(QRegularExpression::CaseInsensitiveOption);
        sources[pattern.deletable][pattern.matchesPath][pattern.directoryOnly].append(
            ignoreCase ? QStringLiteral("(?i:") + pattern.regex.pattern() + QLatin1Char(')') : pattern.regex.pattern());
    }
    PatternSet set;
    for (auto &byPath : set.simple) {
        for (auto &byKind : byPath)
            byKind[0] = byKind[1] = true;
    }
    for (const Pattern &pattern : patterns) {
        if (pattern.simpleGlob.isEmpty()) {
            set.simple[pattern.deletable][pattern.matchesPath][pattern.directoryOnly] = false;
            continue;
        }
        SimpleGlob glob;
        glob.glob = pattern.simpleGlob;
        glob.ignoreCase = pattern.ignoreCase;
        const auto at = [&glob](qsizetype i) {
            const char16_t c = glob.glob.at(i).unicode();
            if (c == u'*' || c == u'?')
                return char16_t(0);
            return glob.ignoreCase ? asciiLower(c) : c;
        };
        glob.first = at(0);
        glob.last = at(glob.glob.size() - 1);
        glob.minSize = glob.glob.size() - glob.glob.count(QLatin1Char('*'));
        set.globs[pattern.deletable][pattern.matchesPath][pattern.directoryOnly].append(glob);
    }
    const auto options = QRegularExpression::NoPatternOption;
    for (int deletable = 0; deletable < 2; ++deletable) {
        for (int path = 0; path < 2; ++path) {
            for (int directoryOnly = 0; directoryOnly < 2; ++directoryOnly) {
                const QStringList &list = sources[deletable][path][directoryOnly];
                if (list.isEmpty())
                    continue;
                // Each pattern is anchored on its own, so an alternation matches exactly when one of them does.
                set.combined[deletable][path][directoryOnly] = sharedRegex(QStringLiteral("(?:")
                        + list.join(QStringLiteral(")|(?:")) + QLatin1Char(')'),
                    options, true);
                set.present[deletable][path][directoryOnly] = true;
            }
        }
    }
    // Every pattern is anchored at the start: where one that is not deletable matches, the first group does.
    for (int path = 0; path < 2; ++path) {
        for (int directoryOnly = 0; directoryOnly < 2; ++directoryOnly) {
            if (!set.present[0][path][directoryOnly] || !set.present[1][path][directoryOnly])
                continue;
            set.merged[path][directoryOnly] = sharedRegex(QStringLiteral("((?:")
                    + sources[0][path][directoryOnly].join(QStringLiteral(")|(?:")) + QStringLiteral("))|(?:")
                    + sources[1][path][directoryOnly].join(QStringLiteral(")|(?:")) + QLatin1Char(')'),
                options, true);
        }
    }
    return set;
}

bool ExcludedFiles::parseLine(const QString &rawLine, Pattern *pattern, bool ignoreCase)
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
    pattern->regex = globToRegex(line, ignoreCase);
    pattern->ignoreCase = ignoreCase;
    // Sets and escapes are left to the expression, and so is anything beyond ASCII, whose case rules are the
    // expression library's; so are wildcards in a path, which stop at "/".
    const bool simple = std::all_of(line.cbegin(), line.cend(), [pattern](QChar c) {
        return c.unicode() >= 0x20 && c.unicode() < 0x7f && c != QLatin1Char('[') && c != QLatin1Char(']')
            && c != QLatin1Char('\\') && !(pattern->matchesPath && (c == QLatin1Char('*') || c == QLatin1Char('?')));
    });
    if (simple)
        pattern->simpleGlob = line;
    if (!convertsToValidRegex(line) && !pattern->regex.isValid()) {
        qCWarning(lcExcluded) << "Ignoring the invalid exclude pattern" << rawLine;
        return false;
    }
    return true;
}

bool ExcludedFiles::readPatternFile(const QString &path, QList<Pattern> *patterns, bool ignoreCase)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcExcluded) << "Cannot read the exclude list" << path << ":" << file.errorString();
        return false;
    }
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        Pattern pattern;
        if (parseLine(line, &pattern, ignoreCase))
            patterns->append(pattern);
    }
    return true;
}

bool ExcludedFiles::readSharedPatternFile(const QString &path, QList<Pattern> *patterns)
{
    // Every folder reads the same lists, at start and before each run: each version of a file is
    // parsed once for the program.
    struct Parsed {
        QByteArray stamp;
        QList<Pattern> patterns;
    };
    static QMutex mutex;
    static QHash<QString, Parsed> parsed;

    // Patterns compile with the file system's case rule, which tests switch; the default list ignores case.
    const bool ignoreCase = path == systemExcludeFileResource() || Kiv::Utility::fsCasePreserving();
    QByteArray stamp = listFileStamp(path);
    if (!stamp.isEmpty())
        stamp += ignoreCase ? 'i' : 's';
    if (!stamp.isEmpty()) {
        QMutexLocker lock(&mutex);
        const auto it = parsed.constFind(path);
        if (it != parsed.constEnd() && it->stamp == stamp) {
            patterns->append(it->patterns);
            return true;
        }
    }
    QList<Pattern> read;
    if (!readPatternFile(path, &read, ignoreCase))
        return false;
    patterns->append(read);
    if (!stamp.isEmpty()) {
        QMutexLocker lock(&mutex);
        parsed.insert(path, Parsed{stamp, read});
    }
    return true;
}

void ExcludedFiles::forgetKeptResults()
{
    _folderPatterns = {};
    _verdicts = {};
}

bool ExcludedFiles::reloadExcludeFiles()
{
    _folderPatterns.clear();
    _verdicts.clear();
    QList<Pattern> patterns;
    bool ok = readSharedPatternFile(systemExcludeFileResource(), &patterns);
    for (const QString &path : std::as_const(_excludeFiles)) {
        if (!readSharedPatternFile(path, &patterns))
            ok = false;
    }
    const bool ignoreCase = Kiv::Utility::fsCasePreserving();
    if (ignoreCase != _manualIgnoreCase) {
        _manualPatterns.clear();
        for (const QString &line : std::as_const(_manualExcludes)) {
            Pattern pattern;
            if (parseLine(line, &pattern, ignoreCase))
                _manualPatterns.append(pattern);
        }
        _manualIgnoreCase = ignoreCase;
    }
    patterns.append(_manualPatterns);
    _patterns = patterns;
    patternsChanged();
    return ok;
}

std::optional<ExcludedFiles::PatternSet> ExcludedFiles::folderPatterns(const QString &relativeDir) const
{
    const auto it = _folderPatterns.constFind(relativeDir);
    if (it != _folderPatterns.constEnd())
        return *it;
    const QString dir = _localPath + (relativeDir.isEmpty() ? QString() : relativeDir + QLatin1Char('/'));
    // A path that does not exist holds no lists and is not remembered: queries for made-up paths
    // leave nothing behind.
    if (!Kiv::FileSystem::isDir(dir))
        return std::nullopt;
    QList<Pattern> patterns;
    const QString path = dir + folderExcludeFileName();
    if (QFileInfo(path).isFile())
        readPatternFile(path, &patterns, Kiv::Utility::fsCasePreserving());
    if (_folderPatterns.size() >= maxCachedFolderLists)
        _folderPatterns.clear();
    const PatternSet set = combine(patterns);
    _folderPatterns.insert(relativeDir, set);
    return set;
}

bool ExcludedFiles::globMatches(const SimpleGlob &glob, QStringView subject)
{
    const qsizetype size = subject.size();
    if (size < glob.minSize)
        return false;
    const auto same = [&glob](char16_t p, char16_t c) { return p == c || (glob.ignoreCase && p == asciiLower(c)); };
    if ((glob.first && !same(glob.first, subject[0].unicode()))
        || (glob.last && !same(glob.last, subject[size - 1].unicode())))
        return false;
    // "*" runs over any characters and "?" stands for one: only a name is matched with them, and a name
    // holds no "/" for them to stop at. On a mismatch the last "*" takes one character more; an earlier
    // one never needs to.
    const QStringView pattern = glob.glob;
    qsizetype g = 0;
    qsizetype n = 0;
    qsizetype afterStar = -1;
    qsizetype starTook = 0;
    while (n < size) {
        if (g < pattern.size()) {
            const char16_t p = pattern[g].unicode();
            if (p == u'*') {
                afterStar = ++g;
                starTook = n;
                continue;
            }
            const char16_t c = subject[n].unicode();
            if (p == u'?' || p == c || (glob.ignoreCase && asciiLower(p) == asciiLower(c))) {
                ++g;
                ++n;
                continue;
            }
        }
        if (afterStar < 0)
            return false;
        g = afterStar;
        n = ++starTook;
    }
    while (g < pattern.size() && pattern[g] == QLatin1Char('*'))
        ++g;
    return g == pattern.size();
}

bool ExcludedFiles::anyGlobMatches(const QList<SimpleGlob> &globs, QStringView subject)
{
    for (const SimpleGlob &glob : globs) {
        if (globMatches(glob, subject))
            return true;
    }
    return false;
}

ExcludedFiles::Type ExcludedFiles::matchList(const PatternSet &patterns, QStringView relativePath, QStringView name,
    bool isDirectory)
{
    // A pattern that is not deletable wins over a deletable one, wherever either is.
    bool deletable = false;
    // An ASCII subject is matched by the simple patterns of a kind where that kind has only those.
    int asciiName = -1;
    int asciiPath = -1;
    for (int path = 0; path < 2; ++path) {
        for (int directoryOnly = 0; directoryOnly < 2; ++directoryOnly) {
            if (directoryOnly && !isDirectory)
                continue;
            const QStringView subject = path ? relativePath : name;
            const bool kept = patterns.present[0][path][directoryOnly];
            const bool deletes = patterns.present[1][path][directoryOnly];
            if (!kept && !deletes)
                continue;
            if ((!kept || patterns.simple[0][path][directoryOnly])
                && (!deletes || patterns.simple[1][path][directoryOnly])) {
                int &ascii = path ? asciiPath : asciiName;
                if (ascii < 0)
                    ascii = QtPrivate::isAscii(subject) ? 1 : 0;
                if (ascii) {
                    if (kept && anyGlobMatches(patterns.globs[0][path][directoryOnly], subject))
                        return Excluded;
                    deletable = deletable
                        || (deletes && anyGlobMatches(patterns.globs[1][path][directoryOnly], subject));
                    continue;
                }
            }
            if (kept && deletes) {
                const QRegularExpressionMatch match = patterns.merged[path][directoryOnly].match(subject);
                if (match.hasCaptured(1))
                    return Excluded;
                deletable = deletable || match.hasMatch();
            } else if (kept) {
                if (patterns.combined[0][path][directoryOnly].match(subject).hasMatch())
                    return Excluded;
            } else if (deletes && !deletable) {
                deletable = patterns.combined[1][path][directoryOnly].match(subject).hasMatch();
            }
        }
    }
    return deletable ? ExcludedAndDeletable : NotExcluded;
}

ExcludedFiles::Type ExcludedFiles::matchOne(const PatternSet &combined, bool excludeConflictFiles,
    QStringView relativePath, QStringView name, bool isDirectory, const QList<FolderList> &lists)
{
    // A view as a string, without a copy: it lives while these calls run.
    const QString nameText = QString::fromRawData(name.data(), name.size());
    if (!isDirectory && Kiv::FileSystem::isExcludeFile(nameText))
        return ClientFile;
    if (excludeConflictFiles && Kiv::Utility::isConflictFile(nameText))
        return ConflictFile;

    Type result = matchList(combined, relativePath, name, isDirectory);
    if (result == Excluded)
        return result;
    // Lists inside the tree: the one of the root and of every folder above the item.
    for (const FolderList &list : lists) {
        const Type local = matchList(list.patterns, relativePath.mid(list.offset), name, isDirectory);
        if (local == Excluded)
            return Excluded;
        if (local == ExcludedAndDeletable)
            result = ExcludedAndDeletable;
    }
    return result;
}

ExcludedFiles::Type ExcludedFiles::excludeType(const QString &relativePath, bool isDirectory, bool excludeHidden) const
{
    return classify(relativePath, isDirectory, excludeHidden, true);
}

namespace {
/// The key of a verdict in the cache: the flags as one character, then the relative path.
QString verdictKey(QStringView relativePath, bool isDirectory, bool excludeHidden, bool folderLists)
{
    QString key;
    key.reserve(relativePath.size() + 1);
    key.append(QChar(u'0' + (isDirectory ? 1 : 0) + (excludeHidden ? 2 : 0) + (folderLists ? 4 : 0)));
    key.append(relativePath);
    return key;
}
} // namespace

ExcludedFiles::Type ExcludedFiles::classify(const QString &relativePath, bool isDirectory, bool excludeHidden,
    bool folderLists) const
{
    const QString key = verdictKey(relativePath, isDirectory, excludeHidden, folderLists);
    const auto cached = _verdicts.constFind(key);
    if (cached != _verdicts.constEnd())
        return cached.value();
    bool cacheable = true;
    const Type type = classifyUncached(relativePath, isDirectory, excludeHidden, folderLists, &cacheable);
    if (cacheable) {
        if (_verdicts.size() >= maxCachedVerdicts)
            _verdicts.clear();
        _verdicts.insert(key, type);
    }
    return type;
}

// One walk down the path: each folder on the way is tested once, and the lists found on the way are
// carried along, so the time grows with the length of the path only.
ExcludedFiles::Type ExcludedFiles::classifyUncached(const QString &relativePath, bool isDirectory, bool excludeHidden,
    bool folderLists, bool *cacheable) const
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
    const QString path = parts.join(QLatin1Char('/'));
    // A folder above that is known to be kept needs no second look: only the last name is matched, with
    // the lists of the folders on the way.
    bool parentKept = false;
    if (parts.size() > 1) {
        const auto parent = _verdicts.constFind(
            verdictKey(QStringView(path).left(path.size() - parts.last().size() - 1), true, excludeHidden,
                folderLists));
        parentKept = parent != _verdicts.constEnd() && *parent == NotExcluded;
    }

    QList<FolderList> lists;
    bool listsBelow = folderLists;
    auto collectList = [&](const QString &relativeDir, qsizetype offset) {
        const auto patterns = folderPatterns(relativeDir);
        if (!patterns) {
            listsBelow = false; // nothing below a folder that does not exist
            *cacheable = false; // it may be made, with a list, later
        } else if (!patterns->isEmpty())
            lists.append({*patterns, offset});
    };
    if (listsBelow)
        collectList(QString(), 0);

    // An item below an excluded directory is excluded too, also when the caller does not walk the tree.
    qsizetype start = 0;
    for (int i = 0; i < parts.size(); ++i) {
        const qsizetype end = start + parts.at(i).size();
        const QStringView prefix = QStringView(path).left(end);
        const bool last = i == parts.size() - 1;
        if (last || !parentKept) {
            const Type type = matchOne(combined(), _excludeConflictFiles, prefix,
                QStringView(path).mid(start, parts.at(i).size()), last ? isDirectory : true, lists);
            if (type != NotExcluded)
                return type;
        }
        if (!last && listsBelow)
            collectList(prefix.toString(), end + 1);
        start = end + 1;
    }
    return NotExcluded;
}

std::optional<ExcludedFiles::FolderScope> ExcludedFiles::folderScope(const QString &relativeDir) const
{
    // The lists of the root and of every folder down to relativeDir, as classifyUncached collects them.
    FolderScope scope;
    scope._combined = combined();
    scope._excludeConflictFiles = _excludeConflictFiles;
    const auto collect = [&](const QString &dir, qsizetype offset) {
        const auto patterns = folderPatterns(dir);
        if (patterns && !patterns->isEmpty())
            scope._lists.append({*patterns, offset});
        return patterns.has_value();
    };
    if (!collect(QString(), 0))
        return std::nullopt;
    if (relativeDir.isEmpty())
        return scope;
    qsizetype end = 0;
    do {
        end = relativeDir.indexOf(QLatin1Char('/'), end + 1);
        const QString dir = end < 0 ? relativeDir : relativeDir.left(end);
        if (!collect(dir, dir.size() + 1))
            return std::nullopt;
    } while (end >= 0);
    return scope;
}

ExcludedFiles::Type ExcludedFiles::excludeTypeIn(const FolderScope &scope, QStringView relativePath, bool isDirectory,
    bool excludeHidden)
{
    const QStringView name = relativePath.mid(relativePath.lastIndexOf(QLatin1Char('/')) + 1);
    if (name.isEmpty())
        return NotExcluded;
    if (excludeHidden && name.startsWith(QLatin1Char('.')))
        return Hidden;
    return matchOne(scope._combined, scope._excludeConflictFiles, relativePath, name, isDirectory, scope._lists);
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
