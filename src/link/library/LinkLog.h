#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace gossway {

// The process-wide log slot that the application's callback fills.
using LogCallback = void (*)(int64_t handle, const char *line);
void setLogCallback(LogCallback callback);

// Hands one line to the callback (a copy valid during the call); dropped when
// no callback is set. Never called under the slot's lock.
void emit(int64_t handle, std::string_view line);
void eventf(int64_t handle, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The logging function an engine gets: with the engine switch on, each line
// (trailing line feeds removed) goes out as "[engine] …" under the handle.
std::function<void(std::string_view)> engineLogger(int64_t handle);

// Tunnels and bridge servers draw their handles from one counter: 1, 2, …
int64_t nextHandle();

} // namespace gossway
