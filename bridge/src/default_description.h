#pragma once
// The launch description that StartListening uses when the host passes none.

namespace tamsel {

#if defined(_WIN32)
// H.264 over RTP (payload type 100) on UDP port 60101, decoded and converted with Direct3D 11, downloaded
// to system memory as BGRA.
inline constexpr const char* DEFAULT_PIPELINE_DESCRIPTION =
    "udpsrc port=60101 ! application/x-rtp,payload=100 ! rtph264depay ! h264parse ! d3d11h264dec ! "
    "d3d11convert ! d3d11download ! video/x-raw,format=BGRA ! appsink name=sink";
#else
// The same stream where Direct3D 11 does not exist: software decoding and conversion to BGRA.
inline constexpr const char* DEFAULT_PIPELINE_DESCRIPTION =
    "udpsrc port=60101 ! application/x-rtp,payload=100 ! rtph264depay ! h264parse ! avdec_h264 ! "
    "videoconvert ! video/x-raw,format=BGRA ! appsink name=sink";
#endif

}  // namespace tamsel
