/* A program that uses Tamsel only as an installed library: the header, the shared object and the
 * link flags from pkg-config or the CMake package. It runs the calls that need no network and prints
 * the library's version on its last line. Exit 0 when every answer is the documented one. */
#include <stdio.h>
#include <string.h>

#include <tamsel/tamsel.h>

static int gst_init_logged = 0;
static int launch_failure_logged = 0;

static void on_log(const char* text) {
  if (strcmp(text, "gst_init() called") == 0) gst_init_logged = 1;
  if (strcmp(text, "Pipeline launch failed") == 0) launch_failure_logged = 1;
}

static int check(int ok, const char* what) {
  if (!ok) fprintf(stderr, "consumer: %s\n", what);
  return ok ? 0 : 1;
}

int main(void) {
  int failures = 0;
  unsigned char rtp_stats[64];
  VideoStats stats;

  failures += check(sizeof(VideoStats) == 40, "VideoStats is not 40 bytes");
  failures += check(SetLoggingDelegate(on_log) == 1, "SetLoggingDelegate did not return 1");
  failures += check(Initialize(0, "", NULL, 0) == 1, "Initialize did not return 1");
  failures += check(gst_init_logged, "\"gst_init() called\" was not logged");
  failures += check(!IsPlaying(), "IsPlaying is true before any pipeline");
  failures += check(StartListening("no_such_element_xyz", NULL, NULL, NULL, NULL, NULL) == 0,
                    "StartListening launched a description that cannot be parsed");
  failures += check(launch_failure_logged, "\"Pipeline launch failed\" was not logged");
  failures += check(GetRtpStats(rtp_stats, (int32_t)sizeof rtp_stats) == 0, "GetRtpStats found a source");
  stats = GetVideoStats();
  failures += check(stats.key_frames == 0 && stats.delta_frames == 0, "frame counters are not 0");
  failures += check(StopListening() == 1, "StopListening did not return 1");
  failures += check(Deinitialize() == 1, "Deinitialize did not return 1");
  SetLoggingDelegate(NULL);

  printf("%s\n", GetDllVersion());
  return failures == 0 ? 0 : 1;
}
