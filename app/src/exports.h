#pragma once
// Data that the executable exports for the graphics drivers and the Direct3D 12 runtime, which look the
// names up in the executable at start-up. Defined once, in exports.cpp, linked into the executable only.
#include <cstdint>

#if defined(_WIN32)
#define QUENDA_EXPORT __declspec(dllexport)
#else
#define QUENDA_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {
// 1: NVIDIA switchable-graphics drivers run the process on the high-performance GPU.
QUENDA_EXPORT extern const std::uint32_t NvOptimusEnablement;
// 1: AMD switchable-graphics drivers run the process on the high-performance GPU.
QUENDA_EXPORT extern const std::uint32_t AmdPowerXpressRequestHighPerformance;
// 611: the version of the Direct3D 12 Agility SDK that the application carries.
QUENDA_EXPORT extern const std::uint32_t D3D12SDKVersion;
// ".\D3D12\": the Agility SDK's runtime folder, relative to the executable.
QUENDA_EXPORT extern const char* const D3D12SDKPath;
}
