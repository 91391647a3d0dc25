/*
 * Moves a platform handle between owners so that its deleter runs once, in the destructor or when
 * another handle is assigned over it.
 */
#include "filehandle.h"

namespace Kiv::CfApiWrapper {

namespace {

void noRelease(void *)
{
}

} // namespace

FileHandle::FileHandle()
    : _deleter(noRelease)
    , _data(nullptr)
{
}

FileHandle::FileHandle(void *data, Deleter deleter)
    : _deleter(deleter)
    , _data(data)
{
}

FileHandle::FileHandle(FileHandle &&other) noexcept
    : _deleter(other._deleter)
    , _data(other._data)
{
    // Without this both objects would release the same handle.
    other._data = nullptr;
}

FileHandle &FileHandle::operator=(FileHandle &&other) noexcept
{
    if (this == &other)
        return *this;
    void *old = _data;
    // The old handle needs its own deleter, not the incoming one.
    const Deleter oldDeleter = _deleter;
    _data = other._data;
    other._data = nullptr;
    if (old && oldDeleter)
        oldDeleter(old);
    _deleter = other._deleter;
    return *this;
}

FileHandle::~FileHandle()
{
    if (_data && _deleter)
        _deleter(_data);
}

} // namespace Kiv::CfApiWrapper
