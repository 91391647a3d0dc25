#pragma once

#include "vandrasynclib.h"

#include <QByteArray>

#include <memory>

namespace Kiv {

/// A checksum computed over data added piece by piece, in order.
class VANDRASYNC_EXPORT StreamChecksum {
public:
    /// An unknown type gives an invalid checksum that ignores its data.
    explicit StreamChecksum(const QByteArray &type);
    ~StreamChecksum();
    StreamChecksum(const StreamChecksum &) = delete;
    StreamChecksum &operator=(const StreamChecksum &) = delete;

    bool isValid() const { return _valid; }
    void reset();
    void add(const char *data, qint64 size);
    /// "TYPE:hex digest" of what was added so far; empty when invalid.
    QByteArray header() const;

    /// Whether type (any letter case) is one of the known types.
    static bool isKnownType(const QByteArray &type);

private:
    struct Context;
    std::unique_ptr<Context> _context;
    QByteArray _type;
    bool _valid = false;
};

} // namespace Kiv
