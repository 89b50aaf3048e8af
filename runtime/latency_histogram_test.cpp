#include "runtime/latency_histogram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

namespace rt {
namespace {

// The exact quantile the histogram approximates: the sample at rank floor(q * n) of the sorted ones.
int64_t exact_quantile(std::vector<int64_t> samples, double quantile) {
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, static_cast<size_t>(quantile * static_cast<double>(samples.size())))];
}

TEST(LatencyHistogram, QuantilesStayWithinTheBucketWidthOfTheExactOnes) {
  std::mt19937_64 random(7);
  struct Case {
    const char* name;
    std::vector<int64_t> samples;
  };
  std::vector<int64_t> spread, heavy_tail, tiny;
  for (int i = 0; i < 100000; ++i) spread.push_back(std::uniform_int_distribution<int64_t>(50'000, 40'000'000)(random));
  for (int i = 0; i < 20000; ++i)
    heavy_tail.push_back(static_cast<int64_t>(std::exponential_distribution<double>(1.0 / 2e6)(random)));
  heavy_tail.push_back(9'000'000'000);
  for (int i = 0; i < 1000; ++i) tiny.push_back(std::uniform_int_distribution<int64_t>(0, 127'999)(random));
  for (const Case& c : {Case{"spread", spread}, Case{"heavy tail", heavy_tail}, Case{"below 128 us", tiny}}) {
    SCOPED_TRACE(c.name);
    LatencyHistogram histogram;
    for (int64_t sample : c.samples) histogram.add(sample);
    EXPECT_EQ(histogram.count(), c.samples.size());
    EXPECT_EQ(histogram.max_ns(), *std::max_element(c.samples.begin(), c.samples.end()));
    for (double quantile : {0.0, 0.5, 0.99, 1.0}) {
      const int64_t exact = exact_quantile(c.samples, quantile);
      // Half a bucket (1/128 of the value) plus the microsecond the buckets are counted in.
      EXPECT_LE(std::llabs(histogram.quantile_ns(quantile) - exact), exact / 128 + 1000)
          << "quantile " << quantile << ", exact " << exact;
    }
  }
}

TEST(LatencyHistogram, EmptyAndNegativeSamples) {
  LatencyHistogram histogram;
  EXPECT_EQ(histogram.quantile_ns(0.5), 0);
  histogram.add(-5);
  EXPECT_EQ(histogram.count(), 1u);
  EXPECT_EQ(histogram.max_ns(), 0);
  EXPECT_EQ(histogram.quantile_ns(0.99), 0);
}

}  // namespace
}  // namespace rt
