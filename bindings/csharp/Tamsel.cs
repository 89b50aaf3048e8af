// C# binding of Tamsel (tamsel/tamsel.h) for engine scripts: the exports through P/Invoke, texts as
// UTF-8, and every delegate the bridge may call kept reachable. Callbacks run on GStreamer's streaming
// threads and on the bridge's main-loop thread, never on the engine's main thread: a handler copies what
// it needs and hands it over. Under an ahead-of-time runtime each handler must be a static method marked
// [AOT.MonoPInvokeCallback(typeof(<its delegate type>))].
using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;
using System.Text;

namespace AOT
{
    // Marks a static method that native code calls through a delegate, so that an ahead-of-time compiler
    // (Mono full AOT, IL2CPP) generates the native-to-managed entry for it. The runtimes recognise the
    // attribute by its name; engines that do not ship it define it like this.
    [AttributeUsage(AttributeTargets.Method)]
    public sealed class MonoPInvokeCallbackAttribute : Attribute
    {
        public MonoPInvokeCallbackAttribute(Type delegateType) { DelegateType = delegateType; }
        public Type DelegateType { get; private set; }
    }
}

namespace Tamsel
{
    // Text arguments are pointers to NUL-terminated UTF-8 valid only during the call: read them with
    // Utf8.FromNative. Byte ranges (frame data, extension data) are likewise valid only during the call.
    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    public delegate void LoggingDelegate(IntPtr text);
    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    public delegate void TextureCreationDelegate(int width, int height, IntPtr data, ulong size);
    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    public delegate void BusErrorDelegate(IntPtr sourceName, IntPtr message);
    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    public delegate void BusProgressDelegate(IntPtr sourceName, IntPtr code, IntPtr text, int type);
    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    public delegate void StateChangeDelegate(IntPtr sourceName, int oldState, int newState, int pendingState);
    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    public delegate void SdpDumpDelegate(IntPtr sdp);
    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    public delegate void RtpHeaderExtensionDumpDelegate(ushort bits, uint wordLength, IntPtr data);
    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    public delegate void CapsDumpDelegate(IntPtr caps);
    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    public delegate void QosDelegate();

    // The bridge's 40-byte statistics record: two int32 counters, then four 64-bit QoS fields, in this
    // order and without padding (the 64-bit fields sit at offsets 8, 16, 24 and 32).
    [StructLayout(LayoutKind.Sequential, Pack = 8)]
    public struct VideoStats
    {
        public int KeyFrames;      // parser buffers without the delta-unit flag
        public int DeltaFrames;    // parser buffers with the delta-unit flag
        public ulong RunningTime;  // ns, running time of the last QoS message
        public long Jitter;        // ns, jitter of the last QoS message
        public ulong Processed;    // buffers processed, from the last QoS message
        public ulong Dropped;      // buffers dropped, from the last QoS message

        public const int NativeSize = 40;

        public override string ToString()
        {
            return string.Format("key_frames={0} delta_frames={1} running_time={2} jitter={3} processed={4} dropped={5}",
                KeyFrames, DeltaFrames, RunningTime, Jitter, Processed, Dropped);
        }
    }

    // UTF-8 both ways, by hand: Mono's marshaller has no UTF-8 string type on every profile engines use.
    public static class Utf8
    {
        // The NUL-terminated UTF-8 form of text, or null for null (marshalled as a null pointer).
        public static byte[] ToNative(string text)
        {
            if (text == null) return null;
            int length = Encoding.UTF8.GetByteCount(text);
            byte[] bytes = new byte[length + 1];
            Encoding.UTF8.GetBytes(text, 0, text.Length, bytes, 0);
            return bytes;
        }

        // The text at a NUL-terminated UTF-8 pointer, or null for a null pointer.
        public static string FromNative(IntPtr text)
        {
            if (text == IntPtr.Zero) return null;
            int length = 0;
            while (Marshal.ReadByte(text, length) != 0) length++;
            return FromNative(text, length);
        }

        // The text of length bytes of UTF-8 at data, without a terminator.
        public static string FromNative(IntPtr data, int length)
        {
            if (length == 0) return string.Empty;
            byte[] bytes = new byte[length];
            Marshal.Copy(data, bytes, 0, length);
            return Encoding.UTF8.GetString(bytes);
        }
    }

    // The exports as declared in tamsel.h, for callers that manage pointers and delegates themselves.
    // Bridge below is the safe way in.
    public static class Native
    {
        const string Library = "tamsel";

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr GetDllVersion();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int SetLoggingDelegate(LoggingDelegate callback);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int SetTextureCreationDelegate(TextureCreationDelegate callback);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int SetBusErrorDelegate(BusErrorDelegate callback);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int SetBusProgressDelegate(BusProgressDelegate callback);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int SetRtpHeaderExtensionDumpDelegate(RtpHeaderExtensionDumpDelegate callback);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int SetSdpDumpDelegate(SdpDumpDelegate callback);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int SetStateChangeDelegate(StateChangeDelegate callback);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int SetQosDelegate(QosDelegate callback);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int SetCapsDumpDelegate(CapsDumpDelegate callback);

        // pluginDirectory: NUL-terminated UTF-8; pluginNames: pointers to NUL-terminated UTF-8 texts.
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int Initialize(int debugLevel, byte[] pluginDirectory, IntPtr[] pluginNames, int pluginCount);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int Deinitialize();

        // Each argument NUL-terminated UTF-8 or null.
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int StartListening(byte[] pipelineDescription, byte[] rtspsrcName, byte[] rtpbinName,
                                                byte[] rtpdepayName, byte[] parserName, byte[] appsinkName);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int StopListening();
        // A one-byte C bool, not the four-byte Windows BOOL the marshaller assumes by default.
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool IsPlaying();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int GetRtpStats(byte[] buffer, int capacity);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern VideoStats GetVideoStats();
    }

    // Tamsel for engine scripts: strings in and out, and delegates that stay alive. Any thread.
    public static class Bridge
    {
        // Tamsel keeps a registered function pointer and may still call a replaced one once (a call that
        // loaded it before the replacement), so no delegate that was ever registered may be collected:
        // the thunk behind its pointer would be freed. Registering the same delegate again adds nothing.
        static readonly HashSet<Delegate> registered = new HashSet<Delegate>();
        static readonly object registeredLock = new object();

        static Bridge()
        {
            int size = Marshal.SizeOf(typeof(VideoStats));
            long dropped = Marshal.OffsetOf(typeof(VideoStats), "Dropped").ToInt64();
            if (size != VideoStats.NativeSize || dropped != 32)
            {
                throw new InvalidOperationException(string.Format(
                    "VideoStats marshals as {0} bytes with Dropped at {1}; Tamsel's record is 40 bytes with it at 32",
                    size, dropped));
            }
        }

        static T Keep<T>(T callback) where T : class
        {
            if (callback != null)
            {
                lock (registeredLock) registered.Add(callback as Delegate);
            }
            return callback;
        }

        public static string Version { get { return Utf8.FromNative(Native.GetDllVersion()); } }

        public static void SetLoggingDelegate(LoggingDelegate callback) { Native.SetLoggingDelegate(Keep(callback)); }
        public static void SetTextureCreationDelegate(TextureCreationDelegate callback) { Native.SetTextureCreationDelegate(Keep(callback)); }
        public static void SetBusErrorDelegate(BusErrorDelegate callback) { Native.SetBusErrorDelegate(Keep(callback)); }
        public static void SetBusProgressDelegate(BusProgressDelegate callback) { Native.SetBusProgressDelegate(Keep(callback)); }
        public static void SetStateChangeDelegate(StateChangeDelegate callback) { Native.SetStateChangeDelegate(Keep(callback)); }
        public static void SetSdpDumpDelegate(SdpDumpDelegate callback) { Native.SetSdpDumpDelegate(Keep(callback)); }
        public static void SetRtpHeaderExtensionDumpDelegate(RtpHeaderExtensionDumpDelegate callback) { Native.SetRtpHeaderExtensionDumpDelegate(Keep(callback)); }
        public static void SetCapsDumpDelegate(CapsDumpDelegate callback) { Native.SetCapsDumpDelegate(Keep(callback)); }
        public static void SetQosDelegate(QosDelegate callback) { Native.SetQosDelegate(Keep(callback)); }

        // pluginDirectory is glued to each name as given: end it with a separator.
        public static void Initialize(int debugLevel, string pluginDirectory, params string[] pluginNames)
        {
            pluginNames = pluginNames ?? new string[0];
            IntPtr[] names = new IntPtr[pluginNames.Length];
            try
            {
                for (int i = 0; i < names.Length; i++)
                {
                    byte[] bytes = Utf8.ToNative(pluginNames[i]);
                    if (bytes == null) continue;
                    names[i] = Marshal.AllocHGlobal(bytes.Length);
                    Marshal.Copy(bytes, 0, names[i], bytes.Length);
                }
                Native.Initialize(debugLevel, Utf8.ToNative(pluginDirectory ?? string.Empty), names, names.Length);
            }
            finally
            {
                foreach (IntPtr name in names)
                {
                    if (name != IntPtr.Zero) Marshal.FreeHGlobal(name);
                }
            }
        }

        public static void Deinitialize() { Native.Deinitialize(); }

        // True when the pipeline was launched. A null description launches the bridge's default one; a
        // null element name installs no hook (no frames without appsinkName).
        public static bool StartListening(string pipelineDescription, string rtspsrcName, string rtpbinName,
                                          string rtpdepayName, string parserName, string appsinkName)
        {
            return Native.StartListening(Utf8.ToNative(pipelineDescription), Utf8.ToNative(rtspsrcName),
                Utf8.ToNative(rtpbinName), Utf8.ToNative(rtpdepayName), Utf8.ToNative(parserName),
                Utf8.ToNative(appsinkName)) == 1;
        }

        public static void StopListening() { Native.StopListening(); }
        public static bool IsPlaying() { return Native.IsPlaying(); }
        public static VideoStats GetVideoStats() { return Native.GetVideoStats(); }

        // The RTP statistics text of the newest SSRC read into buffer; the count of bytes written (equal to
        // buffer.Length when the text was cut), 0 when there is no source yet.
        public static int GetRtpStats(byte[] buffer)
        {
            if (buffer == null) throw new ArgumentNullException("buffer");
            return Native.GetRtpStats(buffer, buffer.Length);
        }

        // The same as text, read into a buffer of capacity bytes.
        public static string GetRtpStats(int capacity)
        {
            byte[] buffer = new byte[capacity];
            int count = GetRtpStats(buffer);
            return Encoding.UTF8.GetString(buffer, 0, count);
        }
    }
}
