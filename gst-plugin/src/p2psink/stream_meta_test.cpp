/*
 * Checks both ends of the caps handling: which caps the element's sink pad accepts, and which
 * metadata is built from caps. The tests write caps as text and parse them with caps_of, whose
 * result the test must release. The suite setup initializes GStreamer and registers the element
 * before the first test, which parsing caps and making the sink depend on. The last test compares
 * addresses, so it fails if the codec data is copied.
 */
#include "gst-plugin/src/p2psink/stream_meta.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "gst-plugin/src/p2psink/imp.h"

namespace sorvane {
namespace {

class StreamMetaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gst_init(nullptr, nullptr);
    ASSERT_TRUE(register_p2psink(nullptr));
  }
};

// The caller owns the returned caps. Text that does not parse is reported here but does not end
// the test.
GstCaps* caps_of(const char* text) {
  GstCaps* caps = gst_caps_from_string(text);
  EXPECT_NE(caps, nullptr) << text;
  return caps;
}

TEST_F(StreamMetaTest, SinkPadAcceptsOnlyWholeAccessUnitsWithOutOfBandParameterSets) {
  struct Case {
    const char* caps;
    bool accepted;
  };
  // "codec_data" and the size are not part of the pad's caps, so the entries that leave them out
  // are accepted as well. The refused ones differ from an accepted entry in the stream format, the
  // alignment or the media type.
  const Case cases[] = {
      {"video/x-h264, stream-format=avc, alignment=au, codec_data=(buffer)0164001f, width=640, height=360", true},
      {"video/x-h264, stream-format=avc, alignment=au", true},
      {"video/x-h265, stream-format=hvc1, alignment=au, codec_data=(buffer)01", true},
      {"video/x-h265, stream-format=hev1, alignment=au", true},
      {"video/x-h264, stream-format=byte-stream, alignment=au", false},
      {"video/x-h264, stream-format=avc3, alignment=au", false},
      {"video/x-h264, stream-format=avc, alignment=nal", false},
      {"video/x-h265, stream-format=byte-stream, alignment=au", false},
      {"video/x-h265, stream-format=hvc1, alignment=nal", false},
      {"video/x-vp8", false},
      {"video/x-raw, format=I420, width=640, height=360", false},
  };
  GstElement* sink = gst_element_factory_make("p2psink", nullptr);
  ASSERT_NE(sink, nullptr);
  // Returns a reference of its own, so the pad is released in addition to the sink.
  GstPad* pad = gst_element_get_static_pad(sink, "sink");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caps);
    GstCaps* caps = caps_of(c.caps);
    // Asks the pad without sending it a caps event, so the sink can stay in NULL and the cases do
    // not affect one another.
    EXPECT_EQ(gst_pad_query_accept_caps(pad, caps), c.accepted);
    gst_caps_unref(caps);
  }
  gst_object_unref(pad);
  gst_object_unref(sink);
}

TEST_F(StreamMetaTest, MetadataCarriesCodecSizeAndCodecData) {
  struct Case {
    const char* name;
    const char* caps;
    std::optional<p2p::VideoMeta> meta;
  };
  // The same bytes as the hexadecimal text in the table below: 0164001fff is these five bytes.
  const uint8_t avc_record[] = {0x01, 0x64, 0x00, 0x1f, 0xff};
  const uint8_t hevc_record[] = {0x01, 0x02, 0x20};
  // A case without a size leaves width and height at their defaults, which must equal the 0 the
  // function writes. "EMPTY" is GStreamer's text for caps without any structure.
  const Case cases[] = {
      {"h264 avc with codec data",
       "video/x-h264, stream-format=avc, alignment=au, width=640, height=360, codec_data=(buffer)0164001fff",
       p2p::VideoMeta{.codec = p2p::VideoCodec::H264, .width = 640, .height = 360, .codec_data = rt::Bytes::copy_from(avc_record)}},
      {"h265 hvc1 with codec data",
       "video/x-h265, stream-format=hvc1, alignment=au, width=1920, height=1080, codec_data=(buffer)010220",
       p2p::VideoMeta{.codec = p2p::VideoCodec::H265, .width = 1920, .height = 1080, .codec_data = rt::Bytes::copy_from(hevc_record)}},
      {"h265 hev1 without size or codec data", "video/x-h265, stream-format=hev1, alignment=au",
       p2p::VideoMeta{.codec = p2p::VideoCodec::H265}},
      {"raw video", "video/x-raw, format=I420, width=640, height=360", std::nullopt},
      {"empty caps", "EMPTY", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GstCaps* caps = caps_of(c.caps);
    EXPECT_EQ(video_meta_from_caps(caps), c.meta);
    gst_caps_unref(caps);
  }
}

TEST_F(StreamMetaTest, CodecDataIsViewedNotCopied) {
  GstCaps* caps = caps_of("video/x-h264, stream-format=avc, alignment=au, codec_data=(buffer)0164001fff");
  // The buffer is borrowed from the caps, so it may be used only until they are released below.
  GstBuffer* codec_data = gst_value_get_buffer(gst_structure_get_value(gst_caps_get_structure(caps, 0), "codec_data"));
  GstMapInfo info;
  ASSERT_TRUE(gst_buffer_map(codec_data, &info, GST_MAP_READ));
  // Kept past the unmap for a comparison of addresses only; the test does not read through it.
  const uint8_t* bytes = info.data;
  gst_buffer_unmap(codec_data, &info);

  auto meta = video_meta_from_caps(caps);
  // Dropped before the metadata is examined, so the view has to hold the buffer by itself.
  gst_caps_unref(caps);
  ASSERT_TRUE(meta.has_value());
  // The caps are gone; the view keeps the buffer and its bytes.
  EXPECT_EQ(meta->codec_data.data(), bytes);
  // The address alone would not show that the bytes behind it are still intact.
  EXPECT_EQ(meta->codec_data, rt::Bytes::copy_from(std::vector<uint8_t>{0x01, 0x64, 0x00, 0x1f, 0xff}));
}

}  // namespace
}  // namespace sorvane
