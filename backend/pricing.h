#pragma once
// What a run is estimated to cost. The service's answers carry no charge, so every figure here is an
// estimate from the prices the user set. Money is whole millionths of the currency's unit ("micros"):
// a price of 0.035 per request is exact, sums never drift as floating point would, and a figure is
// rounded to the currency's minor unit only when it is shown.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace pictavo {

inline constexpr std::int64_t kMicrosPerUnit = 1'000'000;
// The largest price or amount a setting may hold, in units (a billion): sums of it stay far from overflow.
inline constexpr std::int64_t kMaxMoneyUnits = 1'000'000'000;

// "0.04", "1", "12.5", "0.035" -> micros. Refused: a sign, more than six decimals, anything but
// digits and one dot, more than kMaxMoneyUnits. Errors: "invalid price \"...\": <why>".
Result<std::int64_t> parseMoney(std::string_view text);
// The shortest decimal text that parseMoney reads back: 40000 -> "0.04", 1000000 -> "1".
std::string moneyDecimalText(std::int64_t micros);

// Digits after the point in the currency's minor unit (ISO 4217): 0 for JPY or KRW, 3 for KWD, 2
// for the rest, unknown codes included.
int currencyDigits(std::string_view currency);
// Rounded half up to the minor unit, with the code: "1.92 USD", "300 JPY".
std::string moneyText(std::int64_t micros, std::string_view currency);

enum class RequestKind { TextToImage, Transform, Video };
// The settings' names: "text_to_image", "transform", "video".
const char* requestKindName(RequestKind kind);

struct Prices {
  std::string Currency;  // an ISO 4217 code such as "USD"; "" when no price is set
  std::optional<std::int64_t> TextToImage, Transform, Video;  // micros per request
  std::optional<std::int64_t> of(RequestKind kind) const;
  bool operator==(const Prices&) const = default;
};

// `count` requests of `kind`, or nothing when that kind has no price.
std::optional<std::int64_t> estimateCost(const Prices& prices, RequestKind kind, std::int64_t count);

// "48 generations", or "48 generations ≈ 1.92 USD" when priced (English: the command line's words).
std::string countAndEstimateText(const Prices& prices, RequestKind kind, std::int64_t count);

}  // namespace pictavo
