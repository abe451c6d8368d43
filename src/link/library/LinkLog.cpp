#include "link/library/LinkLog.h"

#include "link/library/LinkSettings.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace gossway {

namespace {

std::mutex slotMutex;
LogCallback slot = nullptr;
std::atomic<int64_t> handleCounter{0};

void callLog(LogCallback callback, int64_t handle, const char *line)
{
    if (callback)
        callback(handle, line);
}

} // namespace

void setLogCallback(LogCallback callback)
{
    std::lock_guard lock(slotMutex);
    slot = callback;
}

void emit(int64_t handle, std::string_view line)
{
    LogCallback callback;
    {
        std::lock_guard lock(slotMutex);
        callback = slot;
    }
    if (!callback)
        return;
    std::unique_ptr<char[]> copy(new char[line.size() + 1]);
    std::memcpy(copy.get(), line.data(), line.size());
    copy[line.size()] = '\0';
    callLog(callback, handle, copy.get());
}

void eventf(int64_t handle, const char *format, ...)
{
    {
        std::lock_guard lock(slotMutex);
        if (!slot)
            return;
    }
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string line;
    if (n > 0) {
        line.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(line.data(), line.size(), format, args);
        line.resize(static_cast<size_t>(n));
    }
    va_end(args);
    emit(handle, line);
}

std::function<void(std::string_view)> engineLogger(int64_t handle)
{
    return [handle](std::string_view line) {
        if (!settings::engineVerbose())
            return;
        while (!line.empty() && line.back() == '\n')
            line.remove_suffix(1);
        emit(handle, "[engine] " + std::string(line));
    };
}

int64_t nextHandle() { return ++handleCounter; }

} // namespace gossway
