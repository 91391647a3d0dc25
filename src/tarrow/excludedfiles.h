#pragma once

#include "tarrowlib.h"

#include <QHash>
#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <optional>

/// The exclude list of one sync folder: which local paths the sync engine skips.
///
/// Patterns come from three places: the system list shipped in the library's resources
/// (`systemExcludeFileResource()`, always loaded), list files added with `addExcludeFilePath` (the
/// system file beside the program and the user's list) and patterns added in code, all of which apply
/// to the whole folder; and per-folder lists named ".sync-exclude.lst" inside the synced tree, read
/// when a path below their folder is tested, which apply to paths below that folder.
///
/// Pattern files are UTF-8, one glob per line ("*" and "?" do not cross "/", "[…]" is a set):
/// - empty lines are skipped; a line starting with "#" is a comment ("\#" starts a pattern with "#");
///   the line "\#*#" is skipped;
/// - a leading "]" marks the pattern "excluded but deletable": matching items may be deleted when they
///   keep a removed folder from going away;
/// - a trailing "/" makes the pattern match directories only;
/// - a pattern without "/" (other than the trailing one) matches the name of any item at any depth; a
///   pattern with "/" matches the path relative to the list's folder (a leading "/" is dropped);
/// - an item below an excluded directory is excluded too.
/// Besides the patterns, the client's own files (journals, ".sync-exclude.lst") are always excluded,
/// conflict copies are excluded unless `setExcludeConflictFiles(false)`, and with hidden files
/// ignored every path with a component starting with "." is excluded. Names compare with case unless
/// the file system folds case (`Kiv::Utility::fsCasePreserving`); the patterns of the built-in default list
/// always ignore case, as the files it names (desktop.ini, Thumbs.db, .DS_Store …) come from programs
/// and systems that do not keep one case for them.
class VANDRA_TARROW_EXPORT ExcludedFiles {
public:
    enum Type {
        NotExcluded = 0,
        Excluded,
        ExcludedAndDeletable,
        Hidden,
        ConflictFile,
        ClientFile,
    };

    /// `localPath` is the folder root the relative paths of `excludeType` are below.
    explicit ExcludedFiles(const QString &localPath = QStringLiteral("/"));
    ~ExcludedFiles();
    ExcludedFiles(const ExcludedFiles &) = delete;
    ExcludedFiles &operator=(const ExcludedFiles &) = delete;

    static QString systemExcludeFileResource();
    static QString folderExcludeFileName();

    /// Adds a list file applying to the whole folder; read at the next `reloadExcludeFiles`.
    void addExcludeFilePath(const QString &path);
    QStringList excludeFilePaths() const;
    /// Adds one pattern in the file syntax (for example "]*.tmp").
    void addManualExclude(const QString &pattern);
    void clearManualExcludes();
    void setExcludeConflictFiles(bool exclude);
    bool excludeConflictFiles() const { return _excludeConflictFiles; }

    /// Reads the system resource and every added file again and forgets the per-folder lists read so
    /// far. False when one of them cannot be read (the others still apply).
    bool reloadExcludeFiles();

    /// Whether `filePath` (absolute) is excluded within the folder `basePath`. A path outside
    /// `basePath`, or `basePath` itself, is not excluded. Looks at the disk to tell directories.
    bool isExcluded(const QString &filePath, const QString &basePath, bool excludeHidden) const;
    /// Classification of `relativePath` (below the folder root) without looking at the disk, but for
    /// the per-folder lists. Takes time linear in the path.
    Type excludeType(const QString &relativePath, bool isDirectory, bool excludeHidden = false) const;

    /// At most this many folders' lists are kept (also folders without a list); the cache starts
    /// over when it is full. Nothing is kept for a folder that does not exist.
    static constexpr int maxCachedFolderLists = 4096;
    int cachedFolderListCount() const { return static_cast<int>(_folderPatterns.size()); }
    /// At most this many verdicts of `excludeType` are kept; the cache starts over when it is full and
    /// is emptied whenever the patterns change. A verdict that depended on a missing folder is not kept.
    static constexpr int maxCachedVerdicts = 32768;
    int cachedVerdictCount() const { return static_cast<int>(_verdicts.size()); }
    /// Forgets the kept verdicts and folder lists; they are worked out again when asked for.
    void forgetKeptResults();

private:
    struct Pattern {
        QRegularExpression regex;
        bool deletable = false;
        bool directoryOnly = false;
        bool matchesPath = false;
        /// A pattern of printable ASCII without sets or escapes, and without "*" and "?" where it matches the
        /// path: matched without the expression (globMatches).
        QString simpleGlob;
        bool ignoreCase = false;
    };
    /// A simple pattern, its case rule, and what a subject must have for a closer look: its first and last
    /// character where the pattern has one there (lower case when it ignores case; 0 for a wildcard), and its
    /// least size.
    struct SimpleGlob {
        QString glob;
        bool ignoreCase = false;
        char16_t first = 0;
        char16_t last = 0;
        qsizetype minSize = 0;
    };

    /// The patterns of one list joined into one expression per kind (deletable or not, matching the
    /// path or the name, for directories only or for every item), so that an item is tested against
    /// a handful of expressions rather than every pattern.
    struct PatternSet {
        QRegularExpression combined[2][2][2]; // [deletable][matchesPath][directoryOnly]
        bool present[2][2][2] = {};
        /// Where both kinds are present, [matchesPath][directoryOnly]: the patterns that are not deletable
        /// as its first group, then the deletable ones; one match tells which kind matched.
        QRegularExpression merged[2][2];
        /// Per kind, its patterns when every one of them is simple: an ASCII subject is then matched
        /// against these instead of the expressions.
        QList<SimpleGlob> globs[2][2][2];
        bool simple[2][2][2] = {};
        bool isEmpty() const;
    };
    /// Whether an ASCII subject matches a simple pattern as the pattern's expression would.
    static bool globMatches(const SimpleGlob &glob, QStringView subject);
    static bool anyGlobMatches(const QList<SimpleGlob> &globs, QStringView subject);

    /// `ignoreCase`: whether the pattern ignores case (the file system's rule unless told otherwise).
    static bool parseLine(const QString &line, Pattern *pattern, bool ignoreCase);
    static bool readPatternFile(const QString &path, QList<Pattern> *patterns, bool ignoreCase);
    static bool readSharedPatternFile(const QString &path, QList<Pattern> *patterns);
    static PatternSet combine(const QList<Pattern> &patterns);
    /// A per-folder list that applies to an item: its patterns and where the part of the path below
    /// its folder begins.
    struct FolderList {
        PatternSet patterns;
        qsizetype offset = 0;
    };

public:
    /// What `excludeType` works out from a folder's path, once for all the items of that folder: a copy
    /// of every pattern that applies there.
    class FolderScope {
        friend class ExcludedFiles;
        PatternSet _combined;
        bool _excludeConflictFiles = true;
        QList<FolderList> _lists;
    };
    /// The scope of `relativeDir`, a folder that `excludeType` keeps; nothing when the folder does not exist.
    std::optional<FolderScope> folderScope(const QString &relativeDir) const;
    /// `excludeType` of `relativePath`, an item directly in the folder of `scope` (made with the same
    /// `excludeHidden`); the verdict is not kept, so a walk leaves no cache the size of the tree behind.
    /// Reads nothing but the scope: any thread may ask, also while the lists change.
    static Type excludeTypeIn(const FolderScope &scope, QStringView relativePath, bool isDirectory,
        bool excludeHidden = false);

private:
    static Type matchList(const PatternSet &patterns, QStringView relativePath, QStringView name, bool isDirectory);
    /// The list of the folder `relativeDir` (empty when it has none); nothing when the folder does
    /// not exist.
    std::optional<PatternSet> folderPatterns(const QString &relativeDir) const;
    static Type matchOne(const PatternSet &combined, bool excludeConflictFiles, QStringView relativePath,
        QStringView name, bool isDirectory, const QList<FolderList> &lists);
    Type classify(const QString &relativePath, bool isDirectory, bool excludeHidden, bool folderLists) const;
    Type classifyUncached(const QString &relativePath, bool isDirectory, bool excludeHidden, bool folderLists,
        bool *cacheable) const;
    void patternsChanged();
    /// The patterns of the whole folder, joined when first needed: a folder sets its lists up in several
    /// steps at start, long before anything is tested.
    const PatternSet &combined() const;

    QString _localPath;
    QStringList _excludeFiles;
    QStringList _manualExcludes;
    QList<Pattern> _manualPatterns; // _manualExcludes parsed with the case rule _manualIgnoreCase
    bool _manualIgnoreCase = false;
    QList<Pattern> _patterns;
    mutable PatternSet _combined; // of _patterns, when _combinedValid
    mutable bool _combinedValid = false;
    bool _excludeConflictFiles = true;
    mutable QHash<QString, PatternSet> _folderPatterns;
    mutable QHash<QString, Type> _verdicts; // key: flags character, then the relative path
};
