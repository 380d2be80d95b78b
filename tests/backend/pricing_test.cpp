/*
 * Checks the money helpers. parseMoney reads decimal price text into whole millionths of a
 * currency unit (micros) and refuses bad text with one exact message. moneyDecimalText writes
 * micros back as the shortest decimal. The estimate functions multiply a per-kind price in micros
 * by a count and show the total in the currency's minor unit.
 */
#include "backend/pricing.h"

#include <gtest/gtest.h>

namespace pictavo {
namespace {

TEST(Pricing, ReadsDecimalPricesExactly) {
  struct Case {
    const char* text;
    std::int64_t micros;
  };
  // "0.000001" is one micro, the finest step, and "1000000000" is the largest accepted price,
  // 10^15 micros. Leading zeros and a missing integer part are accepted.
  const Case good[] = {{"0.04", 40000}, {"1", 1000000}, {"12.5", 12500000}, {"0.035", 35000}, {".5", 500000},
                       {"0.000001", 1}, {"1000000000", 1000000000LL * 1000000}, {"007", 7000000}};
  for (const auto& c : good) {
    auto got = parseMoney(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().text();
    EXPECT_EQ(*got, c.micros) << c.text;
    // Every accepted value must survive being written out and read back.
    EXPECT_EQ(parseMoney(moneyDecimalText(*got)), *got) << c.text;
  }
  EXPECT_EQ(moneyDecimalText(40000), "0.04");
  EXPECT_EQ(moneyDecimalText(12500000), "12.5");
  struct Bad {
    const char* text;
    const char* error;
  };
  // "1000000001" is one past the largest price. The 23-digit text is beyond a 64-bit integer and
  // still reads as too large.
  const Bad bad[] = {{"", "invalid price \"\": empty"},
                     {"-1", "invalid price \"-1\": negative"},
                     {"1.2.3", "invalid price \"1.2.3\": not a number"},
                     {"0.0000001", "invalid price \"0.0000001\": more than six decimals"},
                     {"1e3", "invalid price \"1e3\": not a number"},
                     {".", "invalid price \".\": not a number"},
                     {"1000000001", "invalid price \"1000000001\": too large"},
                     {"99999999999999999999999", "invalid price \"99999999999999999999999\": too large"}};
  for (const auto& c : bad) {
    auto got = parseMoney(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().text(), c.error);
  }
}

TEST(Pricing, EstimatesInWholeMicrosAndShowsTheCurrencysMinorUnit) {
  // Prices in micros: text-to-image costs 0.04 and transform costs 0.035, while video has no
  // price.
  Prices prices{"USD", 40000, 35000, std::nullopt};
  // 48 x 0.04 = 1.92 exactly; in binary floating point 0.04 * 48 is 1.9200000000000002.
  EXPECT_EQ(estimateCost(prices, RequestKind::TextToImage, 48), 1920000);
  EXPECT_EQ(countAndEstimateText(prices, RequestKind::TextToImage, 48), "48 generations ≈ 1.92 USD");
  // 0.035 x 3 = 0.105, shown rounded half up.
  EXPECT_EQ(countAndEstimateText(prices, RequestKind::Transform, 3), "3 generations ≈ 0.11 USD");
  EXPECT_EQ(countAndEstimateText(prices, RequestKind::Video, 1), "1 generation");
  EXPECT_EQ(estimateCost(prices, RequestKind::Video, 5), std::nullopt);
  // Ten million requests at 0.035 add up without drift.
  EXPECT_EQ(estimateCost(prices, RequestKind::Transform, 10'000'000), 350'000LL * 1'000'000);
  struct Case {
    std::int64_t micros;
    const char* currency;
    const char* text;
  };
  // Rounding is half up to each currency's minor unit: 1994999 is 1.994999 EUR, shown as 1.99, and
  // 1995000 is 1.995, shown as 2.00. JPY shows no decimals and KWD shows three.
  const Case shown[] = {{1920000, "USD", "1.92 USD"}, {1994999, "EUR", "1.99 EUR"}, {1995000, "EUR", "2.00 EUR"},
                        {300400000, "JPY", "300 JPY"}, {1234500, "KWD", "1.235 KWD"}, {5, "USD", "0.00 USD"},
                        {0, "GBP", "0.00 GBP"}};
  for (const auto& c : shown) EXPECT_EQ(moneyText(c.micros, c.currency), c.text);
}

}  // namespace
}  // namespace pictavo
