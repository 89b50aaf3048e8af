// The exported data; exports.h declares them exported, which these definitions inherit.
#include "app/src/exports.h"

extern "C" {
const std::uint32_t NvOptimusEnablement = 1;
const std::uint32_t AmdPowerXpressRequestHighPerformance = 1;
const std::uint32_t D3D12SDKVersion = 611;
const char* const D3D12SDKPath = ".\\D3D12\\";
}
