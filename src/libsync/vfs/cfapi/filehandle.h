#pragma once

namespace Kiv::CfApiWrapper {

/// Move-only owner of a platform handle, released with the function it came with.
class FileHandle {
public:
    using Deleter = void (*)(void *);

    FileHandle();
    FileHandle(void *data, Deleter deleter);
    FileHandle(FileHandle &&other) noexcept;
    FileHandle &operator=(FileHandle &&other) noexcept;
    FileHandle(const FileHandle &) = delete;
    FileHandle &operator=(const FileHandle &) = delete;
    ~FileHandle();

    void *get() const { return _data; }
    explicit operator bool() const { return _data != nullptr; }

private:
    Deleter _deleter;
    void *_data;
};

} // namespace Kiv::CfApiWrapper
