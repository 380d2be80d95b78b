/*
 * Converts between price text and integer micros, formats amounts in a currency's minor unit, and
 * turns a request count into a cost estimate. parseMoney and moneyDecimalText are the text form
 * kept in settings, and each reads what the other writes. moneyText does the only rounding, when
 * an amount is shown. estimateCost and countAndEstimateText find a kind's price through
 * Prices::of.
 */
#include "backend/pricing.h"

#include <array>
#include <climits>

#include <fmt/format.h>

#include "platform/format.h"

namespace pictavo {
namespace {

Error invalidPrice(std::string_view text, const char* why) {
  // Only the first 40 bytes of the text are quoted, so a long pasted value keeps the message
  // short.
  return Error(format("invalid price \"%s\": %s", std::string(text.substr(0, 40)), why));
}

std::int64_t power10(int digits) {
  // Exact in int64 for the 0 to 6 digits it is called with here.
  std::int64_t p = 1;
  for (int i = 0; i < digits; ++i) p *= 10;
  return p;
}

}  // namespace

// Scans once, keeping the integer part and up to six fraction digits apart. "5." and ".5" are
// accepted; a lone "." is not. Example: "0.035" gives units 0, fraction 35 and fractionDigits 3,
// so 35 * 10^3 = 35000 micros.
Result<std::int64_t> parseMoney(std::string_view text) {
  if (text.empty()) return std::unexpected(invalidPrice(text, "empty"));
  std::int64_t units = 0;
  std::int64_t fraction = 0;
  int fractionDigits = 0;
  bool dot = false;
  bool digits = false;
  for (char c : text) {
    if (c == '.') {
      if (dot) return std::unexpected(invalidPrice(text, "not a number"));
      dot = true;
    } else if (c >= '0' && c <= '9') {
      digits = true;
      if (dot) {
        if (++fractionDigits > 6) return std::unexpected(invalidPrice(text, "more than six decimals"));
        fraction = fraction * 10 + (c - '0');
      } else {
        units = units * 10 + (c - '0');
        // Checked after each digit, so a long run of digits is refused before units can overflow.
        if (units > kMaxMoneyUnits) return std::unexpected(invalidPrice(text, "too large"));
      }
    } else {
      return std::unexpected(invalidPrice(text, c == '-' ? "negative" : "not a number"));
    }
  }
  if (!digits) return std::unexpected(invalidPrice(text, "not a number"));
  std::int64_t micros = units * kMicrosPerUnit + fraction * power10(6 - fractionDigits);
  // Units equal to the limit pass the loop's check, so a fraction on top of them is caught here:
  // "1000000000.5" is too large.
  if (micros > kMaxMoneyUnits * kMicrosPerUnit) return std::unexpected(invalidPrice(text, "too large"));
  return micros;
}

std::string moneyDecimalText(std::int64_t micros) {
  std::string text = std::to_string(micros / kMicrosPerUnit);
  // The part below one unit: for 40000 it is 40000, printed "040000" and trimmed to "04", giving
  // "0.04".
  std::int64_t fraction = micros % kMicrosPerUnit;
  if (fraction == 0) return text;
  std::string decimals = fmt::format("{:06d}", fraction);
  while (!decimals.empty() && decimals.back() == '0') decimals.pop_back();
  return text + "." + decimals;
}

int currencyDigits(std::string_view currency) {
  // Linear searches over two short fixed lists; anything not listed, "" included, gets 2.
  static constexpr std::array<std::string_view, 16> kNone = {"BIF", "CLP", "DJF", "GNF", "ISK", "JPY", "KMF", "KRW",
                                                             "PYG", "RWF", "UGX", "UYI", "VND", "VUV", "XAF", "XOF"};
  static constexpr std::array<std::string_view, 7> kThree = {"BHD", "IQD", "JOD", "KWD", "LYD", "OMR", "TND"};
  for (auto code : kNone)
    if (code == currency) return 0;
  for (auto code : kThree)
    if (code == currency) return 3;
  return 2;
}

std::string moneyText(std::int64_t micros, std::string_view currency) {
  const int digits = currencyDigits(currency);
  const std::int64_t step = power10(6 - digits);  // micros per minor unit
  // Adds half a minor unit before dividing, which rounds half up for non-negative amounts. In USD
  // step is 10000, so 1925000 gives (1925000 + 5000) / 10000 = 193 minor units, shown as "1.93".
  const std::int64_t minor = (micros + step / 2) / step;
  const std::int64_t perUnit = power10(digits);
  std::string text = std::to_string(minor / perUnit);
  // The remainder is zero-padded to the currency's digits, so 5 minor units of KWD print as
  // "0.005".
  if (digits > 0) text += "." + fmt::format("{:0{}d}", minor % perUnit, digits);
  return currency.empty() ? text : text + " " + std::string(currency);
}

const char* requestKindName(RequestKind kind) {
  switch (kind) {
    case RequestKind::TextToImage: return "text_to_image";
    case RequestKind::Transform: return "transform";
    case RequestKind::Video: return "video";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

std::optional<std::int64_t> Prices::of(RequestKind kind) const {
  switch (kind) {
    case RequestKind::TextToImage: return TextToImage;
    case RequestKind::Transform: return Transform;
    case RequestKind::Video: return Video;
  }
  return std::nullopt;
}

std::optional<std::int64_t> estimateCost(const Prices& prices, RequestKind kind, std::int64_t count) {
  auto price = prices.of(kind);
  // A negative count, like an unpriced kind, gives no estimate. A price of 0 skips the overflow
  // test and costs 0 at any count.
  if (!price || count < 0) return std::nullopt;
  // A price is at most a billion units and a run far below a billion requests: no overflow, but
  // saturate all the same rather than wrap.
  if (*price != 0 && count > INT64_MAX / *price) return INT64_MAX;
  return *price * count;
}

std::string countAndEstimateText(const Prices& prices, RequestKind kind, std::int64_t count) {
  // Exactly 1 takes the singular; 0 and every other count take the plural.
  std::string text = format("%d %s", count, count == 1 ? "generation" : "generations");
  if (auto cost = estimateCost(prices, kind, count)) text += " ≈ " + moneyText(*cost, prices.Currency);
  return text;
}

}  // namespace pictavo
