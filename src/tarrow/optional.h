#pragma once

#include "result.h"

namespace Kiv {

namespace detail {
struct NoResultData { };
} // namespace detail

/// A value that may be absent.
template <typename T>
class Optional : public Result<T, detail::NoResultData> {
public:
    using Result<T, detail::NoResultData>::Result;
    Optional()
        : Result<T, detail::NoResultData>(detail::NoResultData{})
    {
    }
};

} // namespace Kiv
