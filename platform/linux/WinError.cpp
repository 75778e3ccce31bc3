// The per-thread last error, and the layer's table of texts for the
// system's error numbers (the errno table is in ../WinError.cpp).
#include "platform/WinError.h"

#include "platform/ErrorTexts.h"

namespace platform {

namespace {

thread_local uint32_t tLastError = 0;

} // namespace

uint32_t getLastError() { return tLastError; }
void setLastError(uint32_t code) { tLastError = code; }

std::optional<std::string> systemErrorText(uint32_t code) { return layerSystemErrorText(code); }

std::optional<std::string> httpErrorText(uint32_t code) { return layerHttpErrorText(code); }

} // namespace platform
