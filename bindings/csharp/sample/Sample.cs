// Runs one live pipeline through Tamsel from C#: counts the frames that reach the texture callback,
// then prints the statistics. Needs libtamsel.so (tamsel.dll) where the runtime's loader finds it.
//   mono Sample.exe [SECONDS] [PIPELINE_DESCRIPTION]
using System;
using System.Threading;
using AOT;
using Tamsel;

static class Sample
{
    // An H.264 stream encoded, sent through an RTP bin into itself, depayloaded, parsed, decoded and
    // converted to BGRA: frames, parser counters and RTP source statistics without any network.
    const string DefaultDescription =
        "videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=30/1 ! " +
        "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=15 ! rtph264pay pt=100 ! " +
        "application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=100 ! rtpbin name=rtpbin " +
        "rtpbin. ! rtph264depay ! h264parse name=parser ! avdec_h264 ! videoconvert ! " +
        "video/x-raw,format=BGRA ! appsink name=sink";
    const int FramesWanted = 30;

    static long frames;
    static int lastWidth;
    static int lastHeight;
    static long lastSize;
    static readonly ManualResetEvent enoughFrames = new ManualResetEvent(false);

    [MonoPInvokeCallback(typeof(TextureCreationDelegate))]
    static void OnTexture(int width, int height, IntPtr data, ulong size)
    {
        lastWidth = width;
        lastHeight = height;
        Interlocked.Exchange(ref lastSize, (long)size);
        if (Interlocked.Increment(ref frames) >= FramesWanted) enoughFrames.Set();
    }

    [MonoPInvokeCallback(typeof(LoggingDelegate))]
    static void OnLog(IntPtr text)
    {
        Console.WriteLine("log: " + Utf8.FromNative(text));
    }

    [MonoPInvokeCallback(typeof(BusErrorDelegate))]
    static void OnBusError(IntPtr sourceName, IntPtr message)
    {
        Console.WriteLine("bus error from " + (Utf8.FromNative(sourceName) ?? "(none)") + ": " + Utf8.FromNative(message));
        enoughFrames.Set();
    }

    static int Main(string[] args)
    {
        double seconds = args.Length > 0 ? double.Parse(args[0], System.Globalization.CultureInfo.InvariantCulture) : 20;
        string description = args.Length > 1 ? args[1] : DefaultDescription;

        Console.WriteLine("tamsel " + Bridge.Version);
        Bridge.SetLoggingDelegate(OnLog);
        Bridge.SetBusErrorDelegate(OnBusError);
        Bridge.SetTextureCreationDelegate(OnTexture);
        Bridge.Initialize(1, "");

        if (!Bridge.StartListening(description, null, "rtpbin", null, "parser", "sink"))
        {
            Console.WriteLine("StartListening failed");
            return 1;
        }
        enoughFrames.WaitOne(TimeSpan.FromSeconds(seconds));
        bool playing = Bridge.IsPlaying();
        VideoStats stats = Bridge.GetVideoStats();
        string rtp = Bridge.GetRtpStats(4096);
        Bridge.StopListening();
        Bridge.Deinitialize();

        Console.WriteLine("frames: " + Interlocked.Read(ref frames));
        Console.WriteLine(string.Format("last frame: {0}x{1}, {2} bytes", lastWidth, lastHeight, Interlocked.Read(ref lastSize)));
        Console.WriteLine("playing: " + playing);
        Console.WriteLine("video stats: " + stats);
        Console.WriteLine("rtp stats: " + (rtp.Length > 0 ? rtp : "(no source)"));
        return Interlocked.Read(ref frames) > 0 ? 0 : 1;
    }
}
