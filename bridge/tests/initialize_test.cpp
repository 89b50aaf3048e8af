// Initialize: debug forwarding with its prefix filter, and loading plug-in files by name.
#include <gtest/gtest.h>

#include <algorithm>

#include "test_support.h"

namespace tamsel_test {
namespace {

GST_DEBUG_CATEGORY_STATIC(test_category);

// Texts the recorder got, other than the bridge's own start-up line.
std::vector<std::string> texts_besides_init() {
  std::vector<std::string> out;
  for (const std::string& text : LogRecorder::instance().texts()) {
    if (text != "gst_init() called") out.push_back(text);
  }
  return out;
}

bool factory_exists(const char* name) {
  GstElementFactory* factory = gst_element_factory_find(name);
  if (factory == nullptr) return false;
  gst_object_unref(factory);
  return true;
}

// Runs first in its process: the threshold and the forwarder must be in place before gst_init logs.
TEST(BridgeInitialize, ForwardsWhatGStreamerLogsWhileStartingAndFiltersFourPrefixes) {
  LogRecorder::instance().install();
  EXPECT_EQ(Initialize(GST_LEVEL_INFO, "", nullptr, 0), 1);
  const auto texts = LogRecorder::instance().texts();
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& text) {
    return text.starts_with("Initializing GStreamer Core Library");
  })) << "no start-up message forwarded";
  EXPECT_NE(std::find(texts.begin(), texts.end(), "gst_init() called"), texts.end());

  // Quiet again: from now on only this test's own category logs.
  EXPECT_EQ(Initialize(GST_LEVEL_NONE, "", nullptr, 0), 1);
  GST_DEBUG_CATEGORY_INIT(test_category, "tamseltest", 0, "bridge tests");
  gst_debug_set_threshold_for_name("tamseltest", GST_LEVEL_INFO);
  struct Case {
    const char* text;
    bool forwarded;
  };
  const Case cases[] = {
      {"Dropping buffer 1", false},      {"dropping buffer 2", true},      {"decreasing latency 3", false},
      {"Decreasing latency 4", true},    {"Frame is late 5", false},       {"Frame late 6", true},
      {"Guessing framerate 7", false},   {"guessing framerate 8", true},   {"Not Dropping 9", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    LogRecorder::instance().clear();
    GST_CAT_INFO(test_category, "%s", c.text);
    EXPECT_EQ(LogRecorder::instance().contains(c.text), c.forwarded);
  }

  // Without a logging delegate nothing is forwarded and nothing fails.
  SetLoggingDelegate(nullptr);
  LogRecorder::instance().clear();
  GST_CAT_INFO(test_category, "unheard");
  EXPECT_EQ(Initialize(GST_LEVEL_NONE, "", nullptr, 0), 1);
  EXPECT_TRUE(LogRecorder::instance().texts().empty());
  LogRecorder::instance().install();
}

TEST(BridgeInitialize, LoadsPluginFilesByNameSkippingRegisteredPlugins) {
  LogRecorder::instance().install();
  EXPECT_EQ(Initialize(GST_LEVEL_NONE, "", nullptr, 0), 1);
  ASSERT_FALSE(factory_exists("tamseltestbin"));
  // The directory as a host would pass it, deliberately without its trailing separator.
  const std::string directory = TAMSEL_TEST_PLUGIN_DIR;
  const std::string glued = directory + TAMSEL_TEST_PLUGIN_FILE;

  struct Case {
    const char* name;
    std::string plugin_directory;
    std::vector<const char*> entries;
    int32_t count;
    // Substrings of the error texts expected, in order; no other text may be logged.
    std::vector<std::string> errors;
    bool loaded_afterwards;
  };
  const std::string slash_file = std::string("/") + TAMSEL_TEST_PLUGIN_FILE;
  const std::vector<Case> cases = {
      {"no entries", directory, {}, 0, {}, false},
      {"negative count", directory, {}, -3, {}, false},
      {"registered name: no file is touched", "/nonexistent/tamsel/", {"coreelements", "staticelements"}, 2, {}, false},
      {"null entry is skipped", directory, {nullptr}, 1, {}, false},
      {"glued path fails, a later entry still loads", directory, {TAMSEL_TEST_PLUGIN_FILE, slash_file.c_str()}, 2,
       {glued}, true},
      {"count smaller than the array", "/nonexistent/tamsel/", {"first", "second"}, 1, {"/nonexistent/tamsel/first"},
       true},
      {"loaded plug-in is now registered by name", "/nonexistent/tamsel/", {"tamseltest"}, 1, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogRecorder::instance().clear();
    EXPECT_EQ(Initialize(GST_LEVEL_NONE, c.plugin_directory.c_str(), c.entries.empty() ? nullptr : c.entries.data(),
                         c.count),
              1);
    const auto logged = texts_besides_init();
    ASSERT_EQ(logged.size(), c.errors.size()) << (logged.empty() ? "" : logged[0]);
    for (size_t i = 0; i < logged.size(); ++i) {
      EXPECT_NE(logged[i].find(c.errors[i]), std::string::npos) << logged[i];
    }
    EXPECT_EQ(factory_exists("tamseltestbin"), c.loaded_afterwards);
  }
  EXPECT_EQ(GetDllVersion(), std::string("0.1.2"));
}

}  // namespace
}  // namespace tamsel_test
