/*
 * Expands printf-style format strings against a list of FormatArg values. formatArgs scans the
 * text, parses each directive into a Directive (flags, width, precision, verb) and hands it, with
 * the next argument in order, to render. render chooses the output by verb and by which
 * alternative the argument's variant holds, and falls back to a marked plain form when they do not
 * fit. The plain forms come from appendPlain, which recurses through appendRecord for nested
 * records. Arguments left over after the last directive are not printed.
 */
#include "platform/format.h"

#include <cctype>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "platform/duration.h"

namespace pictavo {
namespace {

// One parsed directive; flags keeps the characters from "+-# 0" in the order they were written,
// and width keeps only digits.
struct Directive {
  std::string flags;
  std::string width;
  std::string precision;  // without the dot; empty when absent
  bool hasPrecision = false;
  char verb = 0;

  bool plus() const { return flags.find('+') != std::string::npos; }
  // Rebuilds a printf spec with a chosen conversion: flags "+0", width "8" and precision "3" with
  // 'f' give "%+08.3f".
  std::string printfFormat(char conversion) const {
    std::string s = "%" + flags + width;
    if (hasPrecision) s += "." + precision;
    s += conversion;
    return s;
  }
};

// Cuts a UTF-8 text after `limit` code points.
std::string truncateCodePoints(const std::string& text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes have the bit pattern 10xxxxxx; every other byte starts a code point. For
    // "héllo" with limit 2, 'h' and 'é' are counted, and at 'l' (index 3) the count is already 2,
    // so the result is "hé".
    bool leadByte = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (leadByte) {
      if (count == limit) return text.substr(0, i);
      ++count;
    }
  }
  // A text with at most `limit` code points comes back whole.
  return text;
}

// Declared ahead because records hold FormatArgs, which may be records again.
void appendPlain(std::string& out, const FormatArg& arg, bool withNames);

// Fields are separated by single spaces, and nested records inherit withNames: {X:1 Y:{A:2}}.
void appendRecord(std::string& out, const FormatRecord& record, bool withNames) {
  out += '{';
  bool first = true;
  for (const auto& [name, value] : record.fields) {
    if (!first) out += ' ';
    first = false;
    if (withNames) out += name + ":";
    appendPlain(out, value, withNames);
  }
  out += '}';
}

void appendPlain(std::string& out, const FormatArg& arg, bool withNames) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        // Booleans print as words, durations through durationText, records recursively, and the
        // numeric alternatives through fmt's default "{}".
        if constexpr (std::is_same_v<V, bool>) out += v ? "true" : "false";
        else if constexpr (std::is_same_v<V, std::string>) out += v;
        else if constexpr (std::is_same_v<V, std::chrono::nanoseconds>) out += durationText(v);
        else if constexpr (std::is_same_v<V, std::shared_ptr<const FormatRecord>>) appendRecord(out, *v, withNames);
        else out += fmt::format("{}", v);
      },
      arg.value());
}

std::string plainText(const FormatArg& arg, bool withNames) {
  std::string s;
  appendPlain(s, arg, withNames);
  return s;
}

// Width and '-' flag applied to an already rendered text.
std::string pad(const Directive& directive, std::string text) {
  // Without a width the text is unchanged; the '-' flag left-aligns, and otherwise the text is
  // right-aligned.
  if (directive.width.empty()) return text;
  return fmt::sprintf(directive.flags.find('-') != std::string::npos ? "%-*s" : "%*s", std::stoi(directive.width), text);
}

std::string render(const Directive& directive, const FormatArg& arg) {
  const auto& v = arg.value();
  switch (directive.verb) {
    case 'd':
      // %d accepts signed, unsigned and duration values, the last as a nanosecond count; a double
      // falls through to the mismatch form.
      if (auto* i = std::get_if<std::int64_t>(&v)) return fmt::sprintf(directive.printfFormat('d'), *i);
      if (auto* u = std::get_if<std::uint64_t>(&v)) return fmt::sprintf(directive.printfFormat('d'), *u);
      if (auto* d = std::get_if<std::chrono::nanoseconds>(&v))
        return fmt::sprintf(directive.printfFormat('d'), static_cast<std::int64_t>(d->count()));
      break;
    case 'x':
      if (auto* i = std::get_if<std::int64_t>(&v)) return fmt::sprintf(directive.printfFormat('x'), *i);
      if (auto* u = std::get_if<std::uint64_t>(&v)) return fmt::sprintf(directive.printfFormat('x'), *u);
      // %x on a string hex-encodes every byte as two lowercase digits ("AB" gives "4142"), then
      // applies only width and '-'.
      if (auto* s = std::get_if<std::string>(&v)) {
        std::string hex;
        for (unsigned char c : *s) hex += fmt::format("{:02x}", c);
        return pad(directive, hex);
      }
      break;
    case 'f':
      if (auto* d = std::get_if<double>(&v)) return fmt::sprintf(directive.printfFormat('f'), *d);
      // A signed integer is converted to double for %f; unsigned values take the mismatch form.
      if (auto* i = std::get_if<std::int64_t>(&v)) return fmt::sprintf(directive.printfFormat('f'), static_cast<double>(*i));
      break;
    case 's':
    case 'v':
    case 'w': {
      // Only %+v prints field names; %s and %w never do. "%.s" sets hasPrecision with no digits
      // and leaves the text whole, while "%.0s" cuts it to "".
      std::string text = plainText(arg, directive.verb == 'v' && directive.plus());
      if (directive.hasPrecision && !directive.precision.empty()) text = truncateCodePoints(text, std::stoul(directive.precision));
      return pad(directive, text);
    }
    case 'q': {
      // The text is quoted and escaped by fmt's debug format; only width and '-' are applied.
      return pad(directive, fmt::format("{:?}", plainText(arg, false)));
    }
    case 't':
      if (auto* b = std::get_if<bool>(&v)) return pad(directive, *b ? "true" : "false");
      break;
    default:
      break;
  }
  // A verb that does not fit the value: the plain form, marked as Go's printf would.
  return fmt::format("%!{}({})", directive.verb, plainText(arg, false));
}

}  // namespace

std::string formatArgs(std::string_view format, const std::vector<FormatArg>& args) {
  std::string out;
  // The extra 16 bytes per argument only size the first allocation.
  out.reserve(format.size() + 16 * args.size());
  // Index of the next unused argument; each directive with a verb consumes exactly one.
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // "%%" emits one percent sign and consumes no argument.
    if (i + 1 < format.size() && format[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    Directive directive;
    std::size_t j = i + 1;
    while (j < format.size() && std::string_view("+-# 0").find(format[j]) != std::string_view::npos) directive.flags += format[j++];
    while (j < format.size() && std::isdigit(static_cast<unsigned char>(format[j]))) directive.width += format[j++];
    // A dot with no digits after it still counts as a precision, with empty text.
    if (j < format.size() && format[j] == '.') {
      directive.hasPrecision = true;
      ++j;
      while (j < format.size() && std::isdigit(static_cast<unsigned char>(format[j]))) directive.precision += format[j++];
    }
    // A format that ends inside a directive stops there: "50%" gives "50%!(NOVERB)".
    if (j >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // Any character is taken as the verb; one that render does not know yields the mismatch form.
    directive.verb = format[j];
    i = j;
    // Parsing goes on, so each later directive also reports MISSING.
    if (next >= args.size()) {
      out += fmt::format("%!{}(MISSING)", directive.verb);
      continue;
    }
    out += render(directive, args[next++]);
  }
  return out;
}

}  // namespace pictavo
