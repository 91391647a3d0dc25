#pragma once

#include <QString>

#include <optional>
#include <utility>
#include <variant>

namespace Kiv {

/// Value or error. Fallible operations return it instead of throwing; the error is usually a QString.
template <typename T, typename Error = QString>
class Result {
public:
    Result(T value) // NOLINT(google-explicit-constructor): a value converts implicitly
        : _data(std::in_place_index<0>, std::move(value))
    {
    }
    Result(Error error) // NOLINT(google-explicit-constructor)
        : _data(std::in_place_index<1>, std::move(error))
    {
    }

    explicit operator bool() const { return isValid(); }
    bool isValid() const { return _data.index() == 0; }

    const T &get() const
    {
        Q_ASSERT(isValid());
        return std::get<0>(_data);
    }
    T &get()
    {
        Q_ASSERT(isValid());
        return std::get<0>(_data);
    }
    const T &operator*() const & { return get(); }
    T &operator*() & { return get(); }
    T operator*() && { return std::move(get()); }
    const T *operator->() const { return &get(); }
    T *operator->() { return &get(); }

    const Error &error() const
    {
        Q_ASSERT(!isValid());
        return std::get<1>(_data);
    }

private:
    std::variant<T, Error> _data;
};

/// Result of an operation that gives no value: success, or an error.
template <typename Error>
class Result<void, Error> {
public:
    Result() = default;
    Result(Error error) // NOLINT(google-explicit-constructor)
        : _error(std::move(error))
    {
    }

    explicit operator bool() const { return isValid(); }
    bool isValid() const { return !_error.has_value(); }
    const Error &error() const
    {
        Q_ASSERT(!isValid());
        return *_error;
    }

private:
    std::optional<Error> _error;
};

} // namespace Kiv
