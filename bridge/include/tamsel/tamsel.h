/* Tamsel: a C interface that runs one GStreamer pipeline at a time and hands its decoded frames,
 * bus events, RTP/RTSP diagnostics and statistics to a host application through callbacks.
 *
 * Every text and every byte range passed to a callback belongs to Tamsel or GStreamer and is valid
 * only during the call; the host copies what it keeps. Callbacks run on GStreamer's streaming
 * threads and on Tamsel's main-loop thread, so they must be safe to call from any thread. */
#ifndef TAMSEL_TAMSEL_H
#define TAMSEL_TAMSEL_H

#include <stdbool.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(TAMSEL_BUILDING)
#    define TAMSEL_API __declspec(dllexport)
#  else
#    define TAMSEL_API __declspec(dllimport)
#  endif
#else
#  define TAMSEL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One log text: a bridge message or a forwarded GStreamer debug message. */
typedef void (*LoggingDelegate)(const char* text);
/* One decoded frame from the application sink: width and height from the sample's caps, the mapped
 * bytes and their count. The pixel format is the one the launch description negotiated. */
typedef void (*TextureCreationDelegate)(int32_t width, int32_t height, const uint8_t* data, uint64_t size);
/* An ERROR message on the pipeline bus: the posting element's name (may be null) and the error text. */
typedef void (*BusErrorDelegate)(const char* source_name, const char* message);
/* A PROGRESS message: source name (may be null), code, text and GstProgressType (0 start, 1 continue,
 * 2 complete, 3 canceled, 4 error). */
typedef void (*BusProgressDelegate)(const char* source_name, const char* code, const char* text, int32_t type);
/* A STATE_CHANGED message from any element of the pipeline or the pipeline itself; states are GstState
 * values (0 void-pending, 1 null, 2 ready, 3 paused, 4 playing). */
typedef void (*StateChangeDelegate)(const char* source_name, int32_t old_state, int32_t new_state,
                                    int32_t pending_state);
/* The session description that the hooked RTSP source received, as SDP text. */
typedef void (*SdpDumpDelegate)(const char* sdp);
/* An RTP header extension seen by the hooked depayloader: the 16 profile-defined bits, the length in
 * 32-bit words and the extension data (word_length * 4 bytes). */
typedef void (*RtpHeaderExtensionDumpDelegate)(uint16_t bits, uint32_t word_length, const uint8_t* data);
/* The first caps structure of the hooked parser's source pad, as GStreamer structure text. */
typedef void (*CapsDumpDelegate)(const char* caps);
/* Reserved: stored by SetQosDelegate and never invoked. QoS figures are read with GetVideoStats. */
typedef void (*QosDelegate)(void);

/* Video counters and the figures of the last QoS message: 40 bytes, fields in this order, no padding. */
typedef struct VideoStats {
  int32_t key_frames;    /* parser buffers without the delta-unit flag */
  int32_t delta_frames;  /* parser buffers with the delta-unit flag */
  uint64_t running_time; /* ns, running time of the last QoS message */
  int64_t jitter;        /* ns, jitter of the last QoS message */
  uint64_t processed;    /* buffers processed, from the last QoS message */
  uint64_t dropped;      /* buffers dropped, from the last QoS message */
} VideoStats;

/* The library's version text, "0.1.2"; static, never freed by the caller. */
TAMSEL_API const char* GetDllVersion(void);

/* Callback setters: each stores the pointer (null clears the slot) and returns 1. They may be called
 * at any time, also while a pipeline runs. */
TAMSEL_API int32_t SetLoggingDelegate(LoggingDelegate delegate);
TAMSEL_API int32_t SetTextureCreationDelegate(TextureCreationDelegate delegate);
TAMSEL_API int32_t SetBusErrorDelegate(BusErrorDelegate delegate);
TAMSEL_API int32_t SetBusProgressDelegate(BusProgressDelegate delegate);
TAMSEL_API int32_t SetRtpHeaderExtensionDumpDelegate(RtpHeaderExtensionDumpDelegate delegate);
TAMSEL_API int32_t SetSdpDumpDelegate(SdpDumpDelegate delegate);
TAMSEL_API int32_t SetStateChangeDelegate(StateChangeDelegate delegate);
TAMSEL_API int32_t SetQosDelegate(QosDelegate delegate);
TAMSEL_API int32_t SetCapsDumpDelegate(CapsDumpDelegate delegate);

/* Initialises GStreamer with the given debug threshold, forwards its debug messages to the logging
 * callback, and loads each entry of plugin_names that is not already a registered plug-in name from
 * plugin_directory immediately followed by the entry (no separator is inserted). Returns 1. */
TAMSEL_API int32_t Initialize(int32_t debug_level, const char* plugin_directory, const char* const* plugin_names,
                              int32_t plugin_count);
/* Does nothing (GStreamer stays initialised, callbacks stay registered) and returns 1. */
TAMSEL_API int32_t Deinitialize(void);

/* Stops the current pipeline, if any, then launches pipeline_description (null: the built-in default)
 * and hooks the named elements (a null name installs no hook). Returns 1 when the pipeline was
 * launched, 0 otherwise. */
TAMSEL_API int32_t StartListening(const char* pipeline_description, const char* rtspsrc_name,
                                  const char* rtpbin_name, const char* rtpdepay_name, const char* parser_name,
                                  const char* appsink_name);
/* Tears the current pipeline down, if any. Returns 1. May be called from a bus callback. */
TAMSEL_API int32_t StopListening(void);
/* True from the moment the pipeline itself reports the PLAYING state until an ERROR message or the
 * next teardown (StopListening, or the start of the next StartListening). */
TAMSEL_API bool IsPlaying(void);

/* Writes up to capacity bytes of the RTP statistics text of the most recently announced SSRC into
 * buffer, without a terminating NUL, and returns the count; 0 when there is no source yet. */
TAMSEL_API int32_t GetRtpStats(uint8_t* buffer, int32_t capacity);
/* A copy of the video statistics; fields are read one by one, not as one snapshot. */
TAMSEL_API VideoStats GetVideoStats(void);

#ifdef __cplusplus
}
#endif

#endif /* TAMSEL_TAMSEL_H */
